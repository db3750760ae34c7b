// The host's null pixel filter and selection-persistence setting, and their registration.
#include "platform/host/pixel_filter.h"

#include "platform/com/class_registry.h"
#include "platform/com/variant.h"
#include "platform/host/cell_convert.h"
#include "platform/host/object.h"

#include <complex>
#include <mutex>
#include <type_traits>

namespace dalk::host {
namespace {

// Turns a pixel block into a raster of ones and zeros that shows where data is missing or present,
// and answers a fixed selection setting. Filter reads each plane's validity mask, overwrites the
// cells in place and then marks them all valid; the kind set beforehand decides which cells become
// 1. Both classes are created through SimpleFactory, registered once by
// RegisterPixelFilterClasses, which also runs during static initialisation.
class NullPixelFilter final : public detail::Object<IPixelFilter, INullPixelFilter> {
public:
    // One cell with its centre at (0, 0): each result depends on its own cell alone, so no
    // neighbours are needed.
    HRESULT GetSize(LONG* columns, LONG* rows) override {
        if (!columns || !rows) return E_POINTER;
        *columns = *rows = 1;
        return S_OK;
    }
    HRESULT GetCenterPosition(LONG* column, LONG* row) override {
        if (!column || !row) return E_POINTER;
        *column = *row = 0;
        return S_OK;
    }
    HRESULT get_Kind(LONG* kind) override { if (!kind) return E_POINTER; *kind = m_kind; return S_OK; }
    // Kind 1 writes 1 where there is NoData, kind 2 where the cell is valid; any other value is
    // refused and the current kind stays.
    HRESULT put_Kind(LONG kind) override {
        if (kind != 1 && kind != 2) return E_INVALIDARG;
        m_kind = kind;
        return S_OK;
    }
    // Planes are converted one after another, so a failure at a later plane leaves the earlier
    // ones already rewritten.
    HRESULT Filter(IPixelBlock* block) override {
        if (!block) return E_POINTER;
        return detail::Guard([&]() -> HRESULT {
            ComPtr<IPixelBlock3> b3;
            if (FAILED(block->QueryInterface(uuidof<IPixelBlock3>(), b3.AsVoid()))) return E_INVALIDARG;
            LONG planes = 0, width = 0, height = 0;
            b3->get_PlaneCount(&planes);
            b3->get_Width(&width);
            b3->get_Height(&height);
            const int64_t cells = int64_t(width) * height;
            for (LONG p = 0; p < planes; ++p) {
                VARIANT data, mask;
                VariantInit(&data);
                VariantInit(&mask);
                HRESULT hr = b3->get_PixelDataByRef(p, &data);
                if (SUCCEEDED(hr)) hr = b3->get_NoDataMaskByRef(p, &mask);
                SAFEARRAY* cellArray = PlaneArrayOf(data);
                SAFEARRAY* maskArray = PlaneArrayOf(mask);
                // A call that succeeds without handing out an array is reported as E_INVALIDARG.
                if (FAILED(hr) || !cellArray || !maskArray) return FAILED(hr) ? hr : E_INVALIDARG;
                rstPixelType type = PT_UNKNOWN;
                b3->get_PixelType(p, &type);
                auto* bits = static_cast<uint8_t*>(maskArray->pvData);
                const bool oneWhereNoData = m_kind == 1;
                DispatchCellType(type, [&](auto tag) {
                    using T = typename decltype(tag)::type;
                    auto* out = static_cast<T*>(cellArray->pvData);
                    for (int64_t i = 0; i < cells; ++i) {
                        // Cell 10 is in byte 10 >> 3 = 1 at shift 7 - 2 = 5, the third bit from
                        // the top.
                        const bool valid = (bits[i >> 3] >> (7 - (i & 7))) & 1;
                        const bool one = oneWhereNoData ? !valid : valid;
                        if constexpr (std::is_arithmetic_v<T>) out[i] = one ? T(1) : T(0);
                        else out[i] = T(one ? 1 : 0);
                    }
                });
                // The mask may be reset only after the cell loop, which still reads it. Former
                // NoData cells now hold a real 0 or 1, so they count as valid.
                const int64_t bytes = (cells + 7) / 8;
                for (int64_t i = 0; i < bytes; ++i) bits[i] = 0xFF;
                // With 10 cells the last byte becomes the low byte of 0xFF << 6, 0xC0, keeping
                // padding bits 0.
                if (cells % 8) bits[bytes - 1] = static_cast<uint8_t>(0xFF << (8 - cells % 8));
            }
            return S_OK;
        });
    }

private:
    LONG m_kind = 1;
};

class SelectionPersistSetting final : public detail::Object<ISelectionPersistSetting> {
public:
    HRESULT get_SaveSelectionIds(VARIANT_BOOL* save) override {
        if (!save) return E_POINTER;
        *save = VARIANT_TRUE;
        return S_OK;
    }
};

template <class T>
class SimpleFactory final : public detail::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        // Cleared first, so the pointer is null even when aggregation is refused.
        if (ppv) *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return detail::Guard([&] { return detail::CreateAs<T>(riid, ppv); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

template <class T>
void RegisterSimple(const CLSID& clsid) {
    auto* factory = new SimpleFactory<T>();
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(clsid, factory, &cookie);
    // Gives up the creation reference; from here the factory lives only by references others hold.
    factory->Release();
}

}  // namespace

// May be called at any time and from several threads; calls after the first do nothing.
void RegisterPixelFilterClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSimple<NullPixelFilter>(CLSID_NullPixelFilter);
        RegisterSimple<SelectionPersistSetting>(CLSID_SelectionPersistSetting);
    });
}

namespace {
// The comma expression is there for its call, which registers the classes as this file's statics
// are initialised.
[[maybe_unused]] const bool s_registered = (RegisterPixelFilterClasses(), true);
}  // namespace

}  // namespace dalk::host
