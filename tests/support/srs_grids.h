// Small georeferenced grids for the projection tests: a float GeoTIFF written with GDAL
// in a given spatial reference (or none), the WKT of an EPSG code, and the spatial
// reference a file carries.
#pragma once

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <string>
#include <vector>

namespace dalk::test {

inline std::string WktOfEpsg(int code) {
    OGRSpatialReference srs;
    if (srs.importFromEPSG(code) != OGRERR_NONE) return {};
    char* text = nullptr;
    srs.exportToWkt(&text);
    std::string wkt = text ? text : "";
    CPLFree(text);
    return wkt;
}

// columns x rows cells of 10 map units from (left, top); cell (c, r) = first + c + 10 r.
inline void WriteSrsGrid(const std::string& path, const std::string& wkt, double first = 1, int columns = 3,
                         int rows = 2, double left = 500000, double top = 4000000) {
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    ASSERT_NE(driver, nullptr);
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), columns, rows, 1, GDT_Float32, nullptr);
    ASSERT_NE(dataset, nullptr) << path;
    double transform[6] = {left, 10, 0, top, 0, -10};
    GDALSetGeoTransform(dataset, transform);
    if (!wkt.empty()) {
        ASSERT_EQ(GDALSetProjection(dataset, wkt.c_str()), CE_None);
    }
    std::vector<float> cells;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) cells.push_back(static_cast<float>(first + c + 10 * r));
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, columns, rows, cells.data(), columns, rows,
                           GDT_Float32, 0, 0),
              CE_None);
    GDALClose(dataset);
}

// The WKT a raster file carries, empty when it has none or cannot be opened.
inline std::string WktOfFile(const std::string& path) {
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!dataset) return {};
    const char* wkt = GDALGetProjectionRef(dataset);
    std::string out = wkt ? wkt : "";
    GDALClose(dataset);
    return out;
}

// True when both texts describe one spatial reference (GDAL's own comparison).
inline bool SameSrs(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    OGRSpatialReference first, second;
    if (first.importFromWkt(a.c_str()) != OGRERR_NONE || second.importFromWkt(b.c_str()) != OGRERR_NONE) return false;
    return first.IsSame(&second) != 0;
}

}  // namespace dalk::test
