// The bands of a counted raster. The legacy counters read the first band of what a name
// opens, so every further band of a file is handed to them as a small single-band
// description of that band (no cells are copied).
#include "grid/counting_ops.h"

#include "platform/com/utf16.h"
#include "platform/host/raster.h"
#include "platform/pramlet/pramlet.h"
#include "server/class_map.h"

#include <gdal_utils.h>
#include <cpl_error.h>
#include <cpl_string.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace dalk::analysis::counting {

namespace {

constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);
constexpr LONG kMsgCannotOpen = 10160;

// Band `number` (1-based) of the file as a description of its own; GDAL's reason on failure.
HRESULT DescribeBand(const std::string& path, int number, std::string& written, std::wstring& reason) {
    written = ScratchPath("band", ".vrt");
    CPLErrorReset();
    GDALDatasetH source = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!source) {
        reason = Utf8ToWide(CPLGetLastErrorMsg());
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
        reason = Utf8ToWide(CPLGetLastErrorMsg());
        std::error_code error;
        std::filesystem::remove(written, error);
        written.clear();
        return E_FAIL;
    }
    return S_OK;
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

HRESULT BandInputs(IUnknown* object, std::vector<CountInput>& inputs, std::vector<std::string>& scratch) {
    inputs.clear();
    CountInput first;
    HRESULT hr = RasterInput(object, first);
    if (FAILED(hr)) return hr;
    ComPtr<IRaster> raster;
    ComPtr<IRasterBandCollection> bands;
    LONG count = 0;
    if (FAILED(hr = GEOUTIL_GetRaster(object, &raster, 0)) || !raster || FAILED(hr = QueryTo(raster.Get(), &bands)) ||
        FAILED(hr = bands->get_Count(&count)))
        return FAILED(hr) ? hr : E_INVALIDARG;
    if (count <= 0) return S_OK;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster2> raster2;
    if (SUCCEEDED(QueryTo(raster.Get(), &raster2))) raster2->get_RasterDataset(&dataset);
    const bool stack = dataset && GEOUTIL_IsDalkStack(dataset.Get());
    const std::string path = first.legacyName;
    inputs.push_back(std::move(first));
    for (LONG b = 1; b < count; ++b) {
        CountInput input;
        if (stack) {
            // A stack's member grids are its path with "c" and the band number.
            hr = PathInput(Utf8ToWide(path) + L"c" + std::to_wstring(b + 1), input);
        } else {
            std::string written;
            std::wstring reason;
            if (FAILED(hr = DescribeBand(path, static_cast<int>(b + 1), written, reason)))
                return VUErrorMgr::SetGpmMessageString(kState, kMsgCannotOpen, kClsidDalkGrid,
                                                       Utf8ToWide(path) + L": " + reason);
            scratch.push_back(written);
            hr = PathInput(Utf8ToWide(written), input);
            // The messages name the band of the input, not the description.
            input.dataName = Utf8ToWide(path) + L" (band " + std::to_wstring(b + 1) + L")";
        }
        if (FAILED(hr)) return hr;
        inputs.push_back(std::move(input));
    }
    return S_OK;
}

void DeleteScratch(std::vector<std::string>& scratch) {
    for (const std::string& path : scratch) {
        std::error_code error;
        std::filesystem::remove(path, error);
        // What GDAL and the value tables write beside a grid.
        for (const char* beside : {".aux.xml", ".vat.dbf", ".vat.cpg", ".vat.dbf.aux.xml"})
            std::filesystem::remove(path + beside, error);
    }
    scratch.clear();
}

}  // namespace dalk::analysis::counting
