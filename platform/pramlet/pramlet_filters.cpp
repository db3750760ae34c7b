// The utility library's pixel-filter attachment and the field and naming helpers that the
// attribute-table filter calls.
#include "platform/pramlet/pramlet.h"

#include "platform/com/variant.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/bstring.h"

// A null filter detaches the current one. Otherwise the filter is queried for IPixelFilter before
// putref_PixelFilter runs, so an object without that interface returns its error and leaves the
// raster's present filter in place.
HRESULT GEOUTIL_SetRasterTableFilter(IRaster* raster, IUnknown* filter) {
    if (!raster) return E_POINTER;
    ComPtr<IRasterPixelFilter> holder;
    HRESULT hr = raster->QueryInterface(uuidof<IRasterPixelFilter>(), holder.AsVoid());
    if (FAILED(hr)) return hr;
    if (!filter) return holder->putref_PixelFilter(nullptr);
    ComPtr<IPixelFilter> pixelFilter;
    if (FAILED(hr = filter->QueryInterface(uuidof<IPixelFilter>(), pixelFilter.AsVoid()))) return hr;
    return holder->putref_PixelFilter(pixelFilter.Get());
}

// The index counts from zero: with three bands, 2 gives S_OK and 3 gives E_INVALIDARG. A failing
// get_Count is returned as it is.
HRESULT GEOUTIL_CheckBandIndex(IRasterBandCollection* bands, LONG index) {
    if (!bands) return E_POINTER;
    LONG count = 0;
    HRESULT hr = bands->get_Count(&count);
    if (FAILED(hr)) return hr;
    return index < count ? S_OK : E_INVALIDARG;
}

HRESULT GEOUTIL_GetFieldBasicTypes(IField* field, bool* isIntegerField, bool* isStringField) {
    if (!field || !isIntegerField || !isStringField) return E_POINTER;
    *isIntegerField = *isStringField = false;
    // Both flags are already false here, so a failing get_Type leaves them false. They also stay
    // false with S_OK for a type in neither group, so callers must not read "not integer" as
    // "string".
    LONG type = 0;
    HRESULT hr = field->get_Type(&type);
    if (FAILED(hr)) return hr;
    *isIntegerField = type == dalkFieldTypeSmallInteger || type == dalkFieldTypeInteger ||
                      type == dalkFieldTypeOID || type == dalkFieldTypeBigInteger;
    *isStringField = type == dalkFieldTypeString;
    return S_OK;
}

bool GEOUTIL_IsJoinedField(ITable*, IField*) { return false; }

// False covers three cases: a null raster, an object without IRasterProps, and a NoData variant
// that is VT_EMPTY or VT_NULL. The getter's result is not looked at; the variant's type decides.
bool GEOUTIL_ProduceNoData(IUnknown* raster) {
    ComPtr<IRasterProps> props;
    if (!raster || FAILED(raster->QueryInterface(uuidof<IRasterProps>(), props.AsVoid()))) return false;
    dalk::VariantHolder noData;
    props->get_NoDataValue(&noData);
    return noData.vt != VT_EMPTY && noData.vt != VT_NULL;
}

HRESULT GEOUTIL_GetDataMessageName(IUnknown* data, std::wstring& name) {
    name.clear();
    if (!data) return E_POINTER;
    ComPtr<IDataset> dataset;
    // An object that is not a dataset itself may still be a raster over one, so the name is then
    // sought through IRaster2 and its raster dataset.
    if (FAILED(data->QueryInterface(uuidof<IDataset>(), dataset.AsVoid()))) {
        ComPtr<IRaster2> raster;
        ComPtr<IRasterDataset> rasterDataset;
        if (SUCCEEDED(data->QueryInterface(uuidof<IRaster2>(), raster.AsVoid())) &&
            SUCCEEDED(raster->get_RasterDataset(&rasterDataset)) && rasterDataset)
            rasterDataset->QueryInterface(uuidof<IDataset>(), dataset.AsVoid());
    }
    // The fallback drops its own error codes, so this pointer test is what catches a failure in
    // any of its steps. The name was cleared on entry and stays empty.
    if (!dataset) return E_NOINTERFACE;
    BString text;
    HRESULT hr = dataset->get_Name(&text);
    if (SUCCEEDED(hr)) name = text.c_str();
    return hr;
}
