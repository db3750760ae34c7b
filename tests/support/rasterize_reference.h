// GDAL's own readings for the features-to-raster tests: a raster's grid and cells, and the
// cells gdal_rasterize burns (through GDAL's API) on the same grid.
#pragma once

#include <string>
#include <vector>

namespace dalk::test {

struct GridCells {
    bool opened = false;
    int columns = 0, rows = 0;
    double transform[6] = {};
    std::vector<double> values;  // row by row; NaN where the raster holds NoData
};

GridCells ReadGridCells(const std::string& path);

// gdal_rasterize of `field` (the features `where` selects, empty: all) onto the grid of
// `like`: NaN where no feature burnt.
std::vector<double> GdalRasterizeLike(const std::string& features, const std::string& field, const std::string& where,
                                      const GridCells& like);

// The rows of a dBASE table: each field's value as text, by field name.
std::vector<std::vector<std::pair<std::string, std::string>>> ReadTableRows(const std::string& path);

}  // namespace dalk::test
