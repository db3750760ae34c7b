#include "platform/pramlet/grid_bands.h"

#include "platform/host/dataset.h"
#include "platform/host/raster.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cwchar>

namespace {

// The 1-based number in a band's "Band_N" name; 0 when it has none.
LONG BandNumber(IRasterBand* band) {
    BSTR name = nullptr;
    LONG number = 0;
    if (SUCCEEDED(band->get_Name(&name)) && name && std::wcsncmp(name, L"Band_", 5) == 0) {
        wchar_t* end = nullptr;
        const long value = std::wcstol(name + 5, &end, 10);
        if (end && *end == 0 && value > 0 && value < 100000) number = static_cast<LONG>(value);
    }
    SysFreeString(name);
    return number;
}

}  // namespace

HRESULT GRID_BandToGrid(IRasterBand* band, IGrid** grid) {
    if (!band || !grid) return E_POINTER;
    *grid = nullptr;
    if (SUCCEEDED(band->QueryInterface(uuidof<IGrid>(), reinterpret_cast<void**>(grid))) && *grid) return S_OK;
    ComPtr<IRasterDataset> dataset;
    if (FAILED(band->get_RasterDataset(&dataset)) || !dataset) return E_INVALIDARG;
    BSTR complete = nullptr;
    HRESULT hr = dataset->get_CompleteName(&complete);
    std::wstring path = complete ? complete : L"";
    SysFreeString(complete);
    if (FAILED(hr) || path.empty()) return E_INVALIDARG;
    const LONG count = GEOUTIL_GetBandCount(dataset.Get());
    const LONG number = count <= 1 ? 1 : BandNumber(band);
    if (number < 1) return E_INVALIDARG;
    if (number > 1) {
        // A stack's member grids are its path with "c" and the band number.
        if (!GEOUTIL_IsDalkStack(dataset.Get())) return E_INVALIDARG;
        path += L"c" + std::to_wstring(number);
    }
    ComPtr<IGrid> made;
    if (FAILED(hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), made.AsVoid()))) return hr;
    if (!made) return E_FAIL;
    ::BString text(path.c_str());
    if (FAILED(hr = made->BindPath(text.Get(), VARIANT_FALSE, nullptr))) return hr;
    *grid = made.Detach();
    return S_OK;
}
