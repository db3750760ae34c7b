/*
 * Reads rasters and tables through GDAL's C API and burns features onto an existing raster's grid.
 * ReadGridCells supplies the size and transform that GdalRasterizeLike takes as its target, and
 * both give doubles row by row with NaN for NoData, so the two results line up index by index. A
 * source that cannot be opened gives an empty result and leaves it to the caller to fail the test.
 */
#include "tests/support/rasterize_reference.h"

#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_api.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace dalk::test {

GridCells ReadGridCells(const std::string& path) {
    GridCells grid;
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!dataset) return grid;
    grid.columns = GDALGetRasterXSize(dataset);
    grid.rows = GDALGetRasterYSize(dataset);
    GDALGetGeoTransform(dataset, grid.transform);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
    grid.values.resize(size_t(grid.columns) * size_t(grid.rows));
    // opened reports that the cells were read, not just that the file opened; after a failed read
    // the size and transform are still filled in.
    grid.opened = GDALRasterIO(band, GF_Read, 0, 0, grid.columns, grid.rows, grid.values.data(), grid.columns,
                               grid.rows, GDT_Float64, 0, 0) == CE_None;
    for (double& v : grid.values)
        if (hasNoData && v == noData) v = std::numeric_limits<double>::quiet_NaN();
    GDALClose(dataset);
    return grid;
}

std::vector<double> GdalRasterizeLike(const std::string& features, const std::string& field, const std::string& where,
                                      const GridCells& like) {
    GDALAllRegister();
    std::vector<double> out;
    GDALDatasetH source = GDALOpenEx(features.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (!source) return out;
    const double* t = like.transform;
    // The order is xmin, ymin, xmax, ymax, for a north-up grid without rotation. Origin (500000,
    // 4000000) with 30-unit cells, 30 columns and 20 rows gives 500000, 3999400, 500900, 4000000.
    const double bounds[4] = {t[0], t[3] + t[5] * like.rows, t[0] + t[1] * like.columns, t[3]};
    char buffer[4][64];
    // Seventeen significant digits bring a double back unchanged from text, so the extent does not
    // drift off the grid.
    for (int k = 0; k < 4; ++k) std::snprintf(buffer[k], 64, "%.17g", bounds[k]);
    const std::string columns = std::to_string(like.columns), rows = std::to_string(like.rows);
    // The list only points into buffer, columns, rows, field and where, which must stay alive
    // until the options are built. Filling with the NoData value makes cells that no feature burns
    // recognisable afterwards.
    std::vector<const char*> args = {"-of", "MEM", "-a", field.c_str(), "-te", buffer[0], buffer[1], buffer[2], buffer[3],
                                     "-ts", columns.c_str(), rows.c_str(), "-ot", "Float64", "-a_nodata", "-1e300",
                                     "-init", "-1e300"};
    if (!where.empty()) {
        args.push_back("-where");
        args.push_back(where.c_str());
    }
    // GDAL expects the argument list to end with a null pointer.
    args.push_back(nullptr);
    GDALRasterizeOptions* options = GDALRasterizeOptionsNew(const_cast<char**>(args.data()), nullptr);
    int usageError = 0;
    GDALDatasetH burnt = GDALRasterize("", nullptr, source, options, &usageError);
    GDALRasterizeOptionsFree(options);
    if (burnt) {
        out.resize(size_t(like.columns) * size_t(like.rows));
        if (GDALRasterIO(GDALGetRasterBand(burnt, 1), GF_Read, 0, 0, like.columns, like.rows, out.data(), like.columns,
                         like.rows, GDT_Float64, 0, 0) != CE_None)
            out.clear();
        for (double& v : out)
            if (v == -1e300) v = std::numeric_limits<double>::quiet_NaN();
        GDALClose(burnt);
    }
    GDALClose(source);
    return out;
}

std::vector<std::vector<std::pair<std::string, std::string>>> ReadTableRows(const std::string& path) {
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    GDALAllRegister();
    GDALDatasetH table = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (!table) return rows;
    OGRLayerH layer = GDALDatasetGetLayer(table, 0);
    OGRFeatureH feature;
    OGR_L_ResetReading(layer);
    // Each returned feature belongs to the caller and is destroyed after its values are copied
    // into strings.
    while ((feature = OGR_L_GetNextFeature(layer)) != nullptr) {
        std::vector<std::pair<std::string, std::string>> row;
        OGRFeatureDefnH defn = OGR_F_GetDefnRef(feature);
        for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i)
            row.emplace_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i)), OGR_F_GetFieldAsString(feature, i));
        rows.push_back(std::move(row));
        OGR_F_Destroy(feature);
    }
    GDALClose(table);
    return rows;
}

}  // namespace dalk::test
