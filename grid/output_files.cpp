#include "grid/output_files.h"

#include "platform/com/utf16.h"

#include <cpl_string.h>
#include <gdal.h>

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
    CPLPushErrorHandler(CPLQuietErrorHandler);
    if (GDALDatasetH dataset = GDALOpenEx(narrow.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr,
                                          nullptr)) {
        if (char** list = GDALGetFileList(dataset)) {
            for (char** f = list; *f; ++f) files.emplace_back(*f);
            CSLDestroy(list);
        }
        GDALClose(dataset);
    }
    CPLPopErrorHandler();
    files.push_back(narrow);
    // Its value attribute table goes with it (GDAL does not list it).
    files.push_back(narrow + ".vat.dbf");
    for (const std::string& file : files) std::filesystem::remove(file, ec);
}

}  // namespace dalk::analysis
