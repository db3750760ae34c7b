/*
 * Looks up what belongs to a raster band: its statistics, its value attribute table, its name and
 * the mutex name of its folder. Statistics come from the band itself and are built through its
 * dataset when absent. The table and the mutex name both start from the dataset's path, which
 * BandDatasetPath derives from the band.
 */
#include "platform/pramlet/band_statistics.h"

#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/info_mutex.h"
#include "platform/pramlet/pramlet.h"

#include <filesystem>

HRESULT GEOUTIL_GetBandStatistics(IRasterBand* band, IRasterStatistics** statistics) {
    if (!band || !statistics) return E_POINTER;
    *statistics = nullptr;
    ComPtr<IRasterStatistics> stats;
    // Compared with S_OK, so a success code such as S_FALSE also leads to the build.
    if (band->get_Statistics(&stats) != S_OK || !stats) {
        ComPtr<IRasterDataset> dataset;
        ComPtr<IRasterDatasetEdit> edit;
        HRESULT hr = band->get_RasterDataset(&dataset);
        if (FAILED(hr)) return hr;
        if (!dataset || FAILED(dataset.As(edit))) return E_FAIL;
        if (FAILED(hr = edit->BuildStatistics(0))) return hr;
        // Drops whatever the first read may have left, so the check after the second read sees
        // only its result.
        stats.Reset();
        band->get_Statistics(&stats);
    }
    if (!stats) return E_FAIL;
    *statistics = stats.Detach();
    return S_OK;
}

HRESULT GEOUTIL_GetRasterStatistics(IRasterBandCollection* bands, LONG index, IRasterStatistics** statistics) {
    if (!bands || !statistics) return E_POINTER;
    *statistics = nullptr;
    LONG count = 0;
    HRESULT hr = bands->get_Count(&count);
    if (FAILED(hr)) return hr;
    // Zero-based: a collection of 3 bands accepts 0 to 2.
    if (index < 0 || index >= count) return E_INVALIDARG;
    ComPtr<IRasterBand> band;
    if (FAILED(hr = bands->Item(index, &band))) return hr;
    return GEOUTIL_GetBandStatistics(band.Get(), statistics);
}

namespace {

// Dereferences the band unchecked; callers test it for null first.
HRESULT BandDatasetPath(IRasterBand* band, std::wstring& path) {
    ComPtr<IRasterDataset> raster;
    ComPtr<IDataset> dataset;
    HRESULT hr = band->get_RasterDataset(&raster);
    if (FAILED(hr)) return hr;
    if (!raster || FAILED(raster.As(dataset))) return E_FAIL;
    return GEOUTIL_GetDatasetFullPathShort(dataset.Get(), path);
}

}  // namespace

HRESULT GRID_OpenGridVATByInfo(IRasterBand* band, ITable** table) {
    if (!band || !table) return E_POINTER;
    *table = nullptr;
    std::wstring path;
    HRESULT hr = BandDatasetPath(band, path);
    if (FAILED(hr)) return hr;
    // The suffix follows the whole file name, extension included: "/d/elev.tif" gives
    // "/d/elev.tif.vat.dbf".
    const std::string vat = dalk::WideToUtf8(path) + ".vat.dbf";
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined also counts as
    // having no table.
    if (!std::filesystem::is_regular_file(vat, error)) return S_FALSE;
    return dalk::host::table::OpenTableFile(vat, table, true);
}

std::wstring GEOUTIL_GetBandName(IRasterBand* band) {
    BSTR name = nullptr;
    if (!band || FAILED(band->get_Name(&name))) return {};
    // The text is copied by its stored length before the BSTR is freed; a null name becomes an
    // empty string.
    std::wstring text = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
    SysFreeString(name);
    return text;
}

HRESULT GEOUTIL_GetInfoTableDirForMutex(IRasterBand* band, std::wstring& name) {
    if (!band) return E_POINTER;
    std::wstring path;
    HRESULT hr = BandDatasetPath(band, path);
    if (FAILED(hr)) return hr;
    const std::wstring folder = std::filesystem::path(path).parent_path().wstring();
    return GEOUTIL_GetWorkspaceForMutex(folder.c_str(), name, nullptr);
}
