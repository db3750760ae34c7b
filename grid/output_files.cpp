/*
 * Deletes the files of temporary outputs, best effort: removal errors go into an error code that
 * is not checked. One routine lets GDAL name the files that make up a raster and removes them once
 * the dataset is closed. The other chooses by file extension, and for a text output it also cleans
 * up schema.ini through the Windows profile calls. An empty path does nothing in either.
 */
#include "grid/output_files.h"

#include "platform/com/utf16.h"
#include "platform/win/profile.h"
#include "platform/legacy/velkor/features/feature_sink.h"
#include "platform/pramlet/grid_bands.h"

#include <cpl_string.h>
#include <gdal.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace dalk::analysis {

void DeleteRasterFiles(const std::wstring& path) {
    if (path.empty()) return;
    const std::string narrow = WideToUtf8(path);
    std::error_code ec;
    if (!std::filesystem::exists(narrow, ec)) return;
    std::vector<std::string> files;
    bool description = false;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    if (GDALDatasetH dataset = GDALOpenEx(narrow.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr,
                                          nullptr)) {
        // A description lists the rasters it refers to among its files: they are not its own.
        description = IsDescriptionDriver(GDALGetDatasetDriver(dataset));
        if (char** list = description ? nullptr : GDALGetFileList(dataset)) {
            for (char** f = list; *f; ++f) files.emplace_back(*f);
            CSLDestroy(list);
        }
        // The dataset is closed before the removals below, since Windows can refuse to delete a
        // file that is still open.
        GDALClose(dataset);
    }
    CPLPopErrorHandler();
    if (description) {
        DeleteScratchFile(narrow);
        return;
    }
    // Added even when GDAL listed it already or could not open it: removing a file that is gone is
    // no error.
    files.push_back(narrow);
    // Its value attribute table goes with it (GDAL does not list it).
    files.push_back(narrow + ".vat.dbf");
    for (const std::string& file : files) std::filesystem::remove(file, ec);
}

void DeleteTempFile(const std::wstring& path) {
    if (path.empty()) return;
    const std::filesystem::path file(WideToUtf8(path));
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::error_code ec;
    if (extension == ".shp") {
        features::RemoveShapefile(file.string());
        return;
    }
    std::filesystem::remove(file, ec);
    if (extension != ".txt") return;
    // The suffix follows the whole name: out.txt has out.txt.prj.
    std::filesystem::remove(file.string() + ".prj", ec);
    const std::filesystem::path ini = file.parent_path() / "schema.ini";
    if (!std::filesystem::is_regular_file(ini, ec)) return;
    const std::wstring iniPath = Utf8ToWide(ini.string());
    const std::wstring section = Utf8ToWide(file.filename().string());
    wchar_t keys[4] = {};
    // A null key asks for the section's key names, and 0 means there are none; four characters
    // suffice to tell.
    if (GetPrivateProfileStringW(section.c_str(), nullptr, L"", keys, 4, iniPath.c_str()) == 0) return;
    WritePrivateProfileStringW(section.c_str(), nullptr, nullptr, iniPath.c_str());
    // A null section asks for the section names: 0 means the file has none left and can go.
    wchar_t sections[4] = {};
    if (GetPrivateProfileStringW(nullptr, nullptr, L"", sections, 4, iniPath.c_str()) == 0)
        std::filesystem::remove(ini, ec);
}

}  // namespace dalk::analysis
