/*
 * Exposes the operation base through two COM interfaces on a part that has no identity or
 * reference count of its own. Find hands out the interface pointers, while QueryInterface, AddRef
 * and Release go to the controlling object. Most methods forward to the RasterOpBase method of the
 * same name, many inside Guard, turning LONG switches into bool on the way. ToRaster differs: it
 * delegates to a separate dataset converter loaded with the settings of the stored environment.
 */
#include "platform/pramlet/raster_op_base_part.h"

#include "platform/host/object.h"

namespace dalk {

using host::detail::Guard;

// S_FALSE means "not one of mine" and leaves the output unwritten. It passes SUCCEEDED, so a
// caller must compare with S_OK before using the pointer. The casts matter because the two
// interfaces are separate bases with their own addresses inside the object.
HRESULT RasterOpBasePart::Find(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IRasterOpBase>()) *ppv = static_cast<IRasterOpBase*>(this);
    else if (riid == uuidof<IRasterOpBaseSPS>()) *ppv = static_cast<IRasterOpBaseSPS*>(this);
    else return S_FALSE;
    // This goes to the controlling object, so a pointer to the part keeps the whole object alive.
    AddRef();
    return S_OK;
}

HRESULT RasterOpBasePart::CreateEnvironment() {
    // The RasterOpBase qualifier is needed here and in the other forwarders: the unqualified name
    // would find this override and call itself without end.
    return Guard([&] { return RasterOpBase::CreateEnvironment(); });
}
HRESULT RasterOpBasePart::putref_Environment(IRasterAnalysisEnvironment* environment) {
    return RasterOpBase::putref_Environment(environment);
}
HRESULT RasterOpBasePart::get_Environment(IRasterAnalysisEnvironment** environment) {
    return RasterOpBase::get_Environment(environment);
}
HRESULT RasterOpBasePart::SetConversionOp1(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                           IUnknown* input, LONG projectCellSizes, BSTR name) {
    // Any non-zero value counts as true, so both 1 and the COM true value -1 switch projection on.
    // Comparing with 1 would lose the latter.
    return Guard([&] { return RasterOpBase::SetConversionOp1(environment, op, input, projectCellSizes != 0, name); });
}
HRESULT RasterOpBasePart::SetConversionOp2(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                           IUnknown* input1, IUnknown* input2, LONG projectCellSizes, BSTR name) {
    return Guard([&] {
        return RasterOpBase::SetConversionOp2(environment, op, input1, input2, projectCellSizes != 0, name);
    });
}
HRESULT RasterOpBasePart::SetConversionOpArray(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                               IArray* inputs, LONG projectCellSizes, BSTR name) {
    return Guard(
        [&] { return RasterOpBase::SetConversionOpArray(environment, op, inputs, projectCellSizes != 0, name); });
}
HRESULT RasterOpBasePart::ConvertToRaster(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags,
                                          LONG band, LONG reserved) {
    return Guard([&] { return RasterOpBase::ConvertToRaster(op, input, raster, flags, band, reserved); });
}
HRESULT RasterOpBasePart::ConvertToRaster_1st(IConversionOpPrivate* op, IUnknown* input, IRaster** raster,
                                              LONG flags, LONG reserved) {
    return Guard([&] { return RasterOpBase::ConvertToRaster_1st(op, input, raster, flags, reserved); });
}
HRESULT RasterOpBasePart::ToRaster1(IRasterAnalysisEnvironment* environment, IGeoDataset* input, IRaster** raster,
                                    IRasterAnalysisEnvironment* second, LONG flags, BSTR name, LONG a, LONG band,
                                    LONG b) {
    return Guard([&] { return RasterOpBase::ToRaster1(environment, input, raster, second, flags, name, a, band, b); });
}
HRESULT RasterOpBasePart::AddOutputName(IDatasetName* name) { return RasterOpBase::AddOutputName(name); }
HRESULT RasterOpBasePart::ProcessOutputNames(REFGUID id, const LONG* flags, IArray** names) {
    return Guard([&] { return RasterOpBase::ProcessOutputNames(id, flags, names); });
}

HRESULT RasterOpBasePart::ToRaster(IUnknown* operation, IGeoDataset* dataset, IRaster** raster, LONG reserved,
                                   LONG band) {
    // Cleared before the checks, so a null dataset still leaves the caller a null raster.
    if (raster) *raster = nullptr;
    if (!dataset || !raster) return E_POINTER;
    return Guard([&]() -> HRESULT {
        // The converter under a copy of the part's settings: one conversion rule for both.
        ComPtr<IRasterOpBaseSPS> converter = host::table::CreateDatasetConverter();
        ComPtr<IRasterAnalysisSettings> settings;
        if (!converter) return E_OUTOFMEMORY;
        // The converter takes its environment through IRasterAnalysisSettings, so one lacking that
        // interface fails here, before any conversion.
        HRESULT hr = QueryTo(converter.Get(), &settings);
        // The settings are copied on every call into a converter made for that call. A change made
        // through putref_Environment or CreateEnvironment therefore takes effect at the next
        // ToRaster, and nothing carries over between calls.
        if (FAILED(hr) || FAILED(hr = settings->CopySettings(m_environment.Get()))) return hr;
        return converter->ToRaster(operation, dataset, raster, reserved, band);
    });
}

}  // namespace dalk
