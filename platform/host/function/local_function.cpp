/*
 * Serves a raster function and its arguments object as two COM classes. The arguments object turns
 * an array of rasters into the host's own argument list and hands out that list's interfaces, so
 * the function sees only the list. Setting the operation comes first, since it decides the path:
 * identity, arithmetic and mask clip go to a host function held as a delegate, while sum, minimum,
 * maximum and mean are computed here. Type and cell requests then follow that choice. A static
 * initializer registers both classes at load.
 */
#include "platform/host/function/local_function.h"

#include "platform/com/class_registry.h"
#include "platform/com/variant.h"
#include "platform/host/cell_convert.h"
#include "platform/host/object.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace dalk::host {

namespace {

using detail::Guard;
using detail::Object;

// Unscoped and based on LONG, so the codes compare directly with the value put_Operation receives.
// Codes 40 to 43 have no LocalOp counterpart.
enum : LONG {
    kIdentity = 0,
    kPlus = 1,
    kMinus = 2,
    kTimes = 3,
    kDivide = 4,
    kSum = 40,
    kMinimum = 41,
    kMaximum = 42,
    kMean = 43,
    kMaskClip = 63,
};

// Relies on the four fold codes being contiguous; a new one must stay between kSum and kMean or
// widen this test.
bool IsFold(LONG op) { return op >= kSum && op <= kMean; }

// ---- arguments --------------------------------------------------------------------------------
// The host's function raster dataset reads its arguments through its own arguments object;
// this one builds that object from the rasters it is given and answers its interfaces.
class LocalFunctionArgumentsObject final : public Object<ILocalFunctionArguments> {
public:
    // The pointer returned for these two interfaces belongs to the inner list, so a caller that
    // holds it keeps the old list after putref_Rasters installs a new one. Before the first
    // successful putref_Rasters there is no list and the request falls through to the base.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && m_inner && (riid == uuidof<IRasterFunctionArguments>() || riid == uuidof<IArray>()))
            return m_inner->QueryInterface(riid, ppv);
        return Object::QueryInterface(riid, ppv);
    }
    HRESULT put_Operation(LONG operation) override {
        m_operation = operation;
        return S_OK;
    }
    // Fills a new list and installs it only at the end, so a failure on any element leaves the
    // previous list in place.
    HRESULT putref_Rasters(IArray* rasters) override {
        if (!rasters) return E_POINTER;
        return Guard([&]() -> HRESULT {
            ComPtr<IRasterFunctionArguments> inner = CreateFunctionArguments();
            if (!inner) return E_OUTOFMEMORY;
            LONG count = 0;
            rasters->get_Count(&count);
            for (LONG i = 0; i < count; ++i) {
                ComPtr<IUnknown> element;
                HRESULT hr = rasters->get_Element(i, &element);
                if (FAILED(hr)) return hr;
                ComPtr<IRasterInfo> info;
                ComPtr<IRaster> raster;
                // An element that also answers IRaster is kept even if it answers IRasterInfo.
                // Skipping closes the gap: raster A, a description, raster B become arguments 0
                // and 1.
                if (element && SUCCEEDED(QueryTo(element.Get(), &info)) && info && FAILED(QueryTo(element.Get(), &raster)))
                    continue;  // the output's description, not an argument
                if (FAILED(hr = inner->putref_Raster(element.Get()))) return hr;
            }
            m_inner = inner;
            return S_OK;
        });
    }
    HRESULT put_Percentile(double percentile) override {
        m_percentile = percentile;
        return S_OK;
    }
    HRESULT put_InterpolationType(LONG type) override {
        m_interpolation = type;
        return S_OK;
    }

private:
    ComPtr<IRasterFunctionArguments> m_inner;
    LONG m_operation = -1;
    double m_percentile = 90.0;
    LONG m_interpolation = 1;
};

// ---- the function ----------------------------------------------------------------------------
class LocalFunctionObject final : public Object<ILocalFunction, ILocalFunctionInit, IRasterFunction> {
public:
    // Accepts any code. The old delegate is dropped first, so going from 1 to 40 cannot leave the
    // addition in charge; an unserved code ends with no delegate and is refused later by
    // GetPixelType.
    HRESULT put_Operation(LONG operation) override {
        m_operation = operation;
        m_delegate.Reset();
        switch (operation) {
        case kIdentity: m_delegate = CreateLocalFunction(LocalOp::Identity); break;
        case kPlus: m_delegate = CreateLocalFunction(LocalOp::Plus); break;
        case kMinus: m_delegate = CreateLocalFunction(LocalOp::Minus); break;
        case kTimes: m_delegate = CreateLocalFunction(LocalOp::Times); break;
        case kDivide: m_delegate = CreateLocalFunction(LocalOp::Divide); break;
        case kMaskClip: m_delegate = CreateLocalFunction(LocalOp::MaskClip); break;
        default: break;
        }
        return S_OK;
    }
    HRESULT get_Operation(LONG* operation) override {
        if (!operation) return E_POINTER;
        *operation = m_operation;
        return S_OK;
    }
    HRESULT get_IsBoolean(VARIANT_BOOL* isBoolean) override {
        if (!isBoolean) return E_POINTER;
        *isBoolean = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Initialize(LONG) override { return S_OK; }

    HRESULT get_Name(BSTR* name) override {
        if (m_delegate) return m_delegate->get_Name(name);
        const wchar_t* text = m_operation == kSum       ? L"Sum"
                              : m_operation == kMinimum ? L"Minimum"
                              : m_operation == kMaximum ? L"Maximum"
                              : m_operation == kMean    ? L"Mean"
                                                        : L"Unknown";
        return detail::ReturnBstr(text, name);
    }
    HRESULT GetPixelType(IUnknown* arguments, rstPixelType* type) override {
        if (!type) return E_POINTER;
        if (m_delegate) {
            HRESULT hr = m_delegate->GetPixelType(arguments, type);
            // The host functions report unsuitable arguments as E_INVALIDARG; callers of this
            // class expect its own code instead. Other results pass unchanged.
            return hr == E_INVALIDARG ? kInvalidFunctionArguments : hr;
        }
        if (!IsFold(m_operation)) return kInvalidFunctionArguments;
        ComPtr<IRasterFunctionArguments> args;
        if (!arguments || FAILED(QueryTo(arguments, &args)) || !args) return kInvalidFunctionArguments;
        LONG count = 0;
        args->get_Count(&count);
        bool anyRaster = false;
        for (LONG i = 0; i < count; ++i) {
            dalk::VariantHolder argument;
            if (SUCCEEDED(args->get_Argument(i, &argument)) && argument.vt == VT_UNKNOWN) anyRaster = true;
        }
        // Constants alone are refused, because the dataset takes its raster info from the first
        // raster argument. A fold yields double whatever the input types are.
        if (!anyRaster) return kInvalidFunctionArguments;
        *type = PT_DOUBLE;
        return S_OK;
    }
    HRESULT Read(IUnknown* arguments, IPnt* topLeft, IPixelBlock* block) override {
        if (!topLeft || !block) return E_POINTER;
        if (m_delegate) return m_delegate->Read(arguments, topLeft, block);
        return Guard([&] { return Fold(arguments, topLeft, block); });
    }

private:
    // Sum, minimum, maximum or mean of every valid value of a cell over every band of
    // every argument; NoData where any of them is NoData.
    HRESULT Fold(IUnknown* arguments, IPnt* topLeft, IPixelBlock* block) {
        ComPtr<IRasterFunctionArguments> args;
        ComPtr<IPixelBlock3> out;
        if (FAILED(QueryTo(arguments, &args)) || FAILED(QueryTo(block, &out))) return E_INVALIDARG;
        LONG width = 0, height = 0, planes = 0;
        out->get_Width(&width);
        out->get_Height(&height);
        out->get_PlaneCount(&planes);
        // Widened before multiplying, so the product is not computed in 32-bit LONG.
        const size_t cells = size_t(width) * size_t(height);
        // The start value must not affect the result: 0 for sum and mean, plus infinity for
        // minimum, minus infinity for maximum. A first value of 7 then gives min(inf, 7) = 7.
        double start = 0.0;
        if (m_operation == kMinimum) start = std::numeric_limits<double>::infinity();
        if (m_operation == kMaximum) start = -std::numeric_limits<double>::infinity();
        std::vector<double> acc(cells, start);
        // Flags are only ever cleared, so one NoData input settles the cell whatever accumulates
        // in it afterwards.
        std::vector<uint8_t> valid(cells, 1);
        // Counts constants and bands once for the whole block, not per cell. That suffices as the
        // mean's divisor because a cell lacking any term is NoData anyway. Three bands holding 2,
        // 4 and 6 with a constant 8 give 20 / 4 = 5.
        double terms = 0;
        auto fold = [&](size_t i, double v) {
            switch (m_operation) {
            case kMinimum: acc[i] = std::min(acc[i], v); break;
            case kMaximum: acc[i] = std::max(acc[i], v); break;
            default: acc[i] += v; break;
            }
        };
        LONG count = 0;
        args->get_Count(&count);
        // Inputs are read at the output block's size and top-left, so index i means the same cell
        // in every array.
        ComPtr<IPnt> size = CreatePnt(width, height);
        for (LONG a = 0; a < count; ++a) {
            dalk::VariantHolder argument;
            HRESULT hr = args->get_Argument(a, &argument);
            if (FAILED(hr)) return hr;
            if (argument.vt == VT_R8) {
                for (size_t i = 0; i < cells; ++i) fold(i, argument.dblVal);
                terms += 1;
                continue;
            }
            ComPtr<IRaster> raster;
            if (argument.vt != VT_UNKNOWN || FAILED(QueryTo(argument.punkVal, &raster))) return E_INVALIDARG;
            ComPtr<IPixelBlock> read;
            if (FAILED(hr = raster->CreatePixelBlock(size.Get(), &read)) || FAILED(hr = raster->Read(topLeft, read.Get())))
                return hr;
            ComPtr<IPixelBlock3> in;
            if (FAILED(hr = QueryTo(read.Get(), &in))) return hr;
            LONG inPlanes = 0;
            in->get_PlaneCount(&inPlanes);
            for (LONG p = 0; p < inPlanes; ++p) {
                rstPixelType type = PT_UNKNOWN;
                in->get_PixelType(p, &type);
                dalk::VariantHolder data, mask;
                if (FAILED(hr = in->get_PixelDataByRef(p, &data)) || FAILED(hr = in->get_NoDataMaskByRef(p, &mask)))
                    return hr;
                SAFEARRAY* d = PlaneArrayOf(data);
                SAFEARRAY* m = PlaneArrayOf(mask);
                if (!d || !m) return E_FAIL;
                const auto* values = static_cast<const uint8_t*>(d->pvData);
                const auto* bits = static_cast<const uint8_t*>(m->pvData);
                const size_t bytes = size_t(PixelTypeBytes(type));
                for (size_t i = 0; i < cells; ++i) {
                    // A set bit means valid, with the highest bit first and no padding between
                    // rows. Cell 10 is byte 1, bit 0x20.
                    if (!(bits[i >> 3] & (0x80u >> (i & 7)))) {
                        valid[i] = 0;
                        continue;
                    }
                    fold(i, CellAsDouble(values + i * bytes, type));
                }
                terms += 1;
            }
        }
        // Each output plane receives the same result, converted to its own pixel type and written
        // directly into the block's arrays.
        for (LONG p = 0; p < planes; ++p) {
            rstPixelType type = PT_UNKNOWN;
            out->get_PixelType(p, &type);
            dalk::VariantHolder data, mask;
            HRESULT hr;
            if (FAILED(hr = out->get_PixelDataByRef(p, &data)) || FAILED(hr = out->get_NoDataMaskByRef(p, &mask))) return hr;
            SAFEARRAY* d = PlaneArrayOf(data);
            SAFEARRAY* m = PlaneArrayOf(mask);
            if (!d || !m) return E_FAIL;
            auto* values = static_cast<uint8_t*>(d->pvData);
            auto* bits = static_cast<uint8_t*>(m->pvData);
            const size_t bytes = size_t(PixelTypeBytes(type));
            for (size_t i = 0; i < cells; ++i) {
                // Divides into a local, leaving the totals intact for the next plane.
                const double v = m_operation == kMean && terms > 0 ? acc[i] / terms : acc[i];
                // The flag is tested first, so an untouched infinity is never stored for a NoData
                // cell. A value StoreDouble refuses also becomes NoData, with 0 beneath it.
                const bool ok = valid[i] && StoreDouble(v, values + i * bytes, type);
                if (!ok) StoreDouble(0.0, values + i * bytes, type);
                const uint8_t bit = static_cast<uint8_t>(0x80u >> (i & 7));
                // The bit is written both ways, so the mask's earlier contents do not matter.
                if (ok) bits[i >> 3] |= bit;
                else bits[i >> 3] &= static_cast<uint8_t>(~bit);
            }
        }
        return S_OK;
    }

    // -1 matches no served code, so a function with no operation set is refused by GetPixelType.
    LONG m_operation = -1;
    // Null for the folds and for unserved codes.
    ComPtr<IRasterFunction> m_delegate;
};

template <class T>
void RegisterClass(const CLSID& clsid) {
    auto* factory = new detail::Factory<T>();
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(clsid, factory, &cookie);
    factory->Release();
}

}  // namespace

// The once flag is local to the function, so a call from another static initializer works even
// before this file's own has run.
void RegisterLocalFunctionClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterClass<LocalFunctionObject>(CLSID_LocalFunction);
        RegisterClass<LocalFunctionArgumentsObject>(CLSID_LocalFunctionArguments);
    });
}

namespace {
// The comma expression turns the void call into an initializer, which makes registration run at
// load; the value itself is not read.
[[maybe_unused]] const bool s_registered = (RegisterLocalFunctionClasses(), true);
}

}  // namespace dalk::host
