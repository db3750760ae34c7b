#include "platform/pramlet/grid_bands.h"

#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/raster.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_utils.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {

constexpr LONG kMsgCannotOpen = 10160;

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

std::string ScratchPath(const char* kind, const char* extension) {
    static std::atomic<uint64_t> next{0};
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    for (;;) {
        const std::filesystem::path path = folder / ("dalk_" + std::string(kind) + "_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(next++) + extension);
        std::error_code error;
        if (!std::filesystem::exists(path, error)) return path.string();
    }
}

HRESULT DescribeBand(const std::string& path, int number, std::string& written, std::wstring& reason) {
    written = ScratchPath("band", ".vrt");
    CPLErrorReset();
    GDALDatasetH source = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!source) {
        reason = dalk::Utf8ToWide(CPLGetLastErrorMsg());
        written.clear();
        return E_FAIL;
    }
    CPLStringList arguments;
    arguments.AddString("-of");
    arguments.AddString("VRT");
    arguments.AddString("-b");
    arguments.AddString(std::to_string(number).c_str());
    GDALTranslateOptions* options = GDALTranslateOptionsNew(arguments.List(), nullptr);
    int usageError = FALSE;
    GDALDatasetH made = options ? GDALTranslate(written.c_str(), source, options, &usageError) : nullptr;
    GDALTranslateOptionsFree(options);
    bool closed = true;
    if (made) {
        // The description is written on closing; a failure there shows only as GDAL's error.
        CPLErrorReset();
        GDALClose(made);
        closed = CPLGetLastErrorType() < CE_Failure;
    }
    GDALClose(source);
    if (!made || !closed) {
        reason = dalk::Utf8ToWide(CPLGetLastErrorMsg());
        DeleteScratchFile(written);
        written.clear();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT BandPath(const std::wstring& path, bool stack, LONG number, std::wstring& bandPath, std::string& description,
                 std::wstring& reason) {
    description.clear();
    if (number <= 1) {
        bandPath = path;
        return S_OK;
    }
    std::error_code error;
    // A stack's member grids are its path with "c" and the band number; a stack of listed
    // grids has none, and its own band N holds the cells of member N.
    const std::wstring member = path + L"c" + std::to_wstring(number);
    if (stack && std::filesystem::exists(dalk::WideToUtf8(member), error)) {
        bandPath = member;
        return S_OK;
    }
    const std::filesystem::path absolute = std::filesystem::absolute(dalk::WideToUtf8(path), error);
    if (error) {
        reason = dalk::Utf8ToWide(error.message());
        return E_FAIL;
    }
    HRESULT hr = DescribeBand(absolute.string(), static_cast<int>(number), description, reason);
    if (FAILED(hr)) return hr;
    bandPath = dalk::Utf8ToWide(description);
    return S_OK;
}

bool IsDescriptionDriver(GDALDriverH driver) {
    const char* extension = driver ? GDALGetMetadataItem(driver, GDAL_DMD_EXTENSION, nullptr) : nullptr;
    return extension && EQUAL(extension, "vrt");
}

void DeleteScratchFile(const std::string& path) {
    if (path.empty()) return;
    std::error_code error;
    std::filesystem::remove(path, error);
    // What GDAL and the value tables write beside a raster.
    for (const char* beside : {".aux.xml", ".vat.dbf", ".vat.cpg", ".vat.dbf.aux.xml"})
        std::filesystem::remove(path + beside, error);
}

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
    // The description of a later band of a file; the grid bound to it deletes it.
    std::string description;
    std::wstring bandPath, reason;
    // A band no path can name is one this cannot wrap: refused as an argument.
    if (FAILED(BandPath(path, GEOUTIL_IsDalkStack(dataset.Get()), number, bandPath, description, reason)))
        return VUErrorMgr::SetGpmMessageString(E_INVALIDARG, kMsgCannotOpen, dalk::kClsidDalkGrid, path + L": " + reason);
    ComPtr<IGrid> made;
    hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), made.AsVoid());
    if (SUCCEEDED(hr) && !made) hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        ::BString text(bandPath.c_str());
        hr = made->BindPath(text.Get(), description.empty() ? VARIANT_FALSE : VARIANT_TRUE, nullptr);
    }
    if (FAILED(hr)) {
        // A grid that failed to bind does not own the description.
        made.Reset();
        DeleteScratchFile(description);
        return hr;
    }
    *grid = made.Detach();
    return S_OK;
}
