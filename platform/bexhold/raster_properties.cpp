// AlterRasterProperties: what a saved function raster keeps of the stored raster it shows.
#include "platform/bexhold/bexhold.h"

#include "platform/com/variant.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/host.h"
#include "platform/host/raster_impl.h"
#include "platform/tolvek/bstring.h"

#include <string>

namespace {

// A raster made of the bands 1..n of one stored raster, in order (an input converted onto
// the analysis frame keeps its bands' values): that raster's first band, else null.
ComPtr<IUnknown> StoredBands(IUnknown* object) {
    ComPtr<IRasterBandCollection> bands;
    LONG count = 0;
    if (FAILED(QueryTo(object, &bands)) || !bands || FAILED(bands->get_Count(&count)) || count < 1) return nullptr;
    ComPtr<IUnknown> first;
    void* stored = nullptr;
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IRasterBand> band;
        if (FAILED(bands->Item(b, &band)) || !band) return nullptr;
        bool same = false;
        dalk::host::WithGdalBand(band.Get(), [&](void* gdal, int number) {
            same = number == b + 1 && (b == 0 || gdal == stored);
            stored = gdal;
            return S_OK;
        });
        if (!same) return nullptr;
        if (b == 0) first = ComPtr<IUnknown>(band.Get());
    }
    return first;
}

// The stored raster whose cells `object` shows unchanged: the object itself when the host
// stores it; through an identity or mask-clip function, that function's first raster.
ComPtr<IUnknown> StoredSource(IUnknown* object, int depth) {
    if (!object || depth > 64) return nullptr;
    if (dalk::host::CoreOf(object)) return ComPtr<IUnknown>(object);
    ComPtr<IFunctionRasterDataset> frd;
    ComPtr<IRasterDataset> dataset;
    if (FAILED(QueryTo(object, &frd)) || !frd) {
        // A raster of a function raster dataset: ask its dataset.
        ComPtr<IRaster2> raster2;
        if (FAILED(QueryTo(object, &raster2)) || !raster2 || FAILED(raster2->get_RasterDataset(&dataset)) ||
            !dataset || dataset.Get() == static_cast<IUnknown*>(object) || FAILED(QueryTo(dataset.Get(), &frd)) || !frd)
            return StoredBands(object);
    }
    ComPtr<IUnknown> functionObject;
    ComPtr<IRasterFunction> function;
    if (FAILED(frd->get_Function(&functionObject)) || FAILED(QueryTo(functionObject.Get(), &function)) || !function)
        return nullptr;
    BString name;
    function->get_Name(name.GetAddress());
    const std::wstring text(name.Get() ? name.Get() : L"");
    if (text != L"Identity" && text != L"MaskClip") return nullptr;
    ComPtr<IUnknown> argumentsObject;
    ComPtr<IRasterFunctionArguments> arguments;
    if (FAILED(frd->get_Arguments(&argumentsObject)) || FAILED(QueryTo(argumentsObject.Get(), &arguments)) || !arguments)
        return nullptr;
    dalk::VariantHolder first;
    if (FAILED(arguments->get_Argument(0, &first)) || first.vt != VT_UNKNOWN || !first.punkVal) return nullptr;
    return StoredSource(first.punkVal, depth + 1);
}

}  // namespace

HRESULT AlterRasterProperties(IRaster* input, IRasterDataset* target) {
    if (!input || !target) return E_POINTER;
    try {
        ComPtr<IUnknown> source = StoredSource(input, 0);
        if (!source) return S_FALSE;
        return dalk::host::CopyRasterProperties(source.Get(), target);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
