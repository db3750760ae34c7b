/*
 * Turns geodatasets into rasters through a conversion operation that is built once per call from
 * the environment and all inputs of that call. The calls that name a format send each non-empty
 * input through ConvertInput, which decides whether a composite saves itself or the operation
 * converts it. ConvertOneDefault and ConvertArray put an option on the operation instead and use
 * its Convert. Result pointers are checked and cleared before any work starts.
 */
#include "filters/raster_convert_helper.h"

#include "filters/raster_sub.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/pramlet/conversion_op.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <array>

namespace dalk {

DALK_CLASS_FACTORY(kClsidRasterConvertHelper, ClassFactory<RasterConvertHelper>);

namespace {

constexpr DWORD kClassContext = 23;
using host::detail::FromBstr;
using host::detail::Guard;

// One input into its raster: composite rasters into the native format save themselves;
// composites holding sub-rasters cannot go to another format.
HRESULT ConvertInput(IConversionOpPrivate* op, const std::wstring& format, IGeoDataset* input, IRaster** out) {
    *out = nullptr;
    // An input that does not answer IRasterSub is a plain geodataset and goes straight to the
    // operation, whatever the format.
    ComPtr<IRasterSub> composite;
    if (FAILED(QueryTo(input, &composite)) || !composite) return op->ConvertFormat(input, out);
    if (GEOUTIL_IsDalkRasterFormat(format)) {
        // The operation is the environment the composite evaluates its operands under.
        ComPtr<IRasterAnalysisEnvironment> environment;
        // The operation is queried for its environment interface, so the composite is saved under
        // the settings the operation holds, not under the environment the caller passed in.
        if (FAILED(QueryTo(op, &environment)) || !environment) return E_FAIL;
        ComPtr<IUnknown> saved;
        HRESULT hr = composite->SaveToOutput(environment.Get(), &saved);
        if (FAILED(hr)) return hr;
        if (!saved) return E_FAIL;
        return QueryTo(saved.Get(), out);
    }
    // Starts as false, so the composite is refused only when it reports sub-rasters.
    VARIANT_BOOL hasSubRasters = VARIANT_FALSE;
    composite->get_HasSubRasters(&hasSubRasters);
    if (hasSubRasters == VARIANT_TRUE) return E_FAIL;
    return op->ConvertFormat(input, out);
}

// The checks and conversion shared by ConvertOne, ConvertTwo and ConvertThree.
template <size_t N>
HRESULT ConvertInputs(const std::array<IGeoDataset*, N>& inputs, BSTR format, IRasterAnalysisEnvironment* environment,
                      const std::array<IRaster**, N>& outs) {
    // All pointers are tested before any is written, so a call that returns E_POINTER has touched
    // none of them. The clearing that follows is needed by the cleanup below, which reads every
    // slot, including those the loop never reached.
    for (IRaster** out : outs)
        if (!out) return E_POINTER;
    for (IRaster** out : outs) *out = nullptr;
    // One null or empty input refuses the whole call, before an operation is built. The array call
    // treats empty inputs differently and keeps their places.
    for (IGeoDataset* input : inputs)
        if (!input || GEOUTIL_IsEmptyRaster(input)) return E_FAIL;
    return Guard([&]() -> HRESULT {
        const std::wstring text = FromBstr(format);
        ComPtr<IConversionOpPrivate> op;
        HRESULT hr;
        // N picks the builder at compile time. The operation sees all inputs together, so they are
        // converted under one shared set of conditions rather than one by one.
        if constexpr (N == 1) hr = GRID_ExtSetConversionOp1(environment, text, &op, inputs[0]);
        else if constexpr (N == 2) hr = GRID_ExtSetConversionOp2(environment, text, &op, inputs[0], inputs[1]);
        else hr = GRID_ExtSetConversionOp3(environment, text, &op, inputs[0], inputs[1], inputs[2]);
        if (FAILED(hr)) return hr;
        for (size_t i = 0; i < N; ++i) {
            // With N = 3 and a failure at i = 1, outs[0] holds a raster and is released and
            // nulled, while outs[2] is still null from the clearing above and is skipped.
            if (FAILED(hr = ConvertInput(op.Get(), text, inputs[i], outs[i]))) {
                // Nothing is handed out from a call that failed.
                for (IRaster** out : outs)
                    if (*out) (*out)->Release(), *out = nullptr;
                return hr;
            }
        }
        return S_OK;
    });
}

// The callers test the array for null as well as the HRESULT, and answer E_OUTOFMEMORY when
// creation succeeds without an object.
HRESULT NewArray(ComPtr<IArray>& array) {
    return YbCreateInstance(host::table::CLSID_Array, nullptr, kClassContext, uuidof<IArray>(), array.AsVoid());
}

}  // namespace

// Each cast selects the base whose method table the caller will use; both interfaces derive from
// IUnknown, so the pointers are not interchangeable.
HRESULT RasterConvertHelper::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IRasterConvertHelper>()) return AnswerInterface(static_cast<IRasterConvertHelper*>(this), ppv);
    if (riid == uuidof<IRasterConvertHelperPrivate>())
        return AnswerInterface(static_cast<IRasterConvertHelperPrivate*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT RasterConvertHelper::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidRasterConvertHelper); }

HRESULT RasterConvertHelper::ConvertOne(IGeoDataset* input, BSTR format, IRasterAnalysisEnvironment* environment,
                                        IRaster** raster) {
    return ConvertInputs<1>({input}, format, environment, {raster});
}

HRESULT RasterConvertHelper::ConvertTwo(IGeoDataset* input1, IGeoDataset* input2, BSTR format,
                                        IRasterAnalysisEnvironment* environment, IRaster** raster1, IRaster** raster2) {
    return ConvertInputs<2>({input1, input2}, format, environment, {raster1, raster2});
}

HRESULT RasterConvertHelper::ConvertThree(IGeoDataset* input1, IGeoDataset* input2, IGeoDataset* input3, BSTR format,
                                          IRasterAnalysisEnvironment* environment, IRaster** raster1,
                                          IRaster** raster2, IRaster** raster3) {
    return ConvertInputs<3>({input1, input2, input3}, format, environment, {raster1, raster2, raster3});
}

HRESULT RasterConvertHelper::ConvertOneDefault(IGeoDataset* input, LONG option, IRasterAnalysisEnvironment* environment,
                                               IRaster** raster) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    if (!input || GEOUTIL_IsEmptyRaster(input)) return E_FAIL;
    return Guard([&]() -> HRESULT {
        ComPtr<IConversionOpPrivate> op;
        HRESULT hr = GRID_SetConversionOp1(environment, &op, input);
        if (FAILED(hr)) return hr;
        // Convert takes no option, so the option has to be on the operation before it runs.
        if (FAILED(hr = op->put_Option(option))) return hr;
        return op->Convert(input, raster);
    });
}

// The result matches the input index for index. Unlike ConvertArray, one element that cannot be
// converted fails the whole call.
HRESULT RasterConvertHelper::ConvertArrayToFormat(IArray* inputs, BSTR format, IRasterAnalysisEnvironment* environment,
                                                  IArray** rasters) {
    if (!rasters) return E_POINTER;
    *rasters = nullptr;
    if (!inputs) return E_FAIL;
    return Guard([&]() -> HRESULT {
        const std::wstring text = FromBstr(format);
        ComPtr<IConversionOpPrivate> op;
        HRESULT hr = GRID_ExtSetConversionOpArray(environment, text, &op, inputs);
        if (FAILED(hr)) return hr;
        // Held locally until the end, so an early return releases the array and the caller's
        // pointer stays null.
        ComPtr<IArray> result;
        if (FAILED(hr = NewArray(result))) return hr;
        if (!result) return E_OUTOFMEMORY;
        LONG count = 0;
        inputs->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IUnknown> element;
            inputs->get_Element(i, &element);
            ComPtr<IRaster> raster;
            if (GEOUTIL_IsEmptyRaster(element.Get())) {
                // An empty input keeps its place as an empty raster.
                if (FAILED(YbCreateInstance(host::CLSID_Raster, nullptr, kClassContext, uuidof<IRaster>(), raster.AsVoid())) ||
                    !raster)
                    return E_OUTOFMEMORY;
            } else {
                ComPtr<IGeoDataset> input;
                if (FAILED(QueryTo(element.Get(), &input)) || !input) return E_FAIL;
                if (FAILED(ConvertInput(op.Get(), text, input.Get(), &raster)) || !raster) return E_FAIL;
            }
            if (FAILED(hr = result->Add(raster.Get()))) return hr;
        }
        return QueryTo(result.Get(), rasters);
    });
}

// Elements that cannot be converted do not stop the call. With three inputs of which the second is
// no geodataset, the result has three places, null at index 1, and the call returns S_FALSE.
// SUCCEEDED accepts S_FALSE, so a caller that needs every raster has to compare with S_OK.
HRESULT RasterConvertHelper::ConvertArray(IArray* inputs, LONG option, IRasterAnalysisEnvironment* environment,
                                          IArray** rasters) {
    if (!rasters) return E_POINTER;
    *rasters = nullptr;
    if (!inputs) return E_FAIL;
    return Guard([&]() -> HRESULT {
        ComPtr<IConversionOpPrivate> op;
        HRESULT hr = GRID_SetConversionOpArray(environment, &op, inputs);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = op->put_Option(option))) return hr;
        ComPtr<IArray> result;
        if (FAILED(hr = NewArray(result))) return hr;
        if (!result) return E_OUTOFMEMORY;
        LONG count = 0;
        inputs->get_Count(&count);
        bool allConverted = true;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IUnknown> element;
            inputs->get_Element(i, &element);
            ComPtr<IGeoDataset> input;
            ComPtr<IRaster> raster;
            // Whether a raster came out decides the outcome of the element, so a failed query and
            // a failed conversion are treated alike.
            if (element && SUCCEEDED(QueryTo(element.Get(), &input)) && input) op->Convert(input.Get(), &raster);
            if (!raster) allConverted = false;
            if (FAILED(hr = result->Add(raster.Get()))) return hr;
        }
        // A failure here takes precedence over the S_FALSE below.
        if (FAILED(hr = QueryTo(result.Get(), rasters))) return hr;
        // The caller learns that some places hold no raster.
        return allConverted ? S_OK : S_FALSE;
    });
}

}  // namespace dalk
