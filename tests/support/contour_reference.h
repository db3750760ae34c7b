// The reference for traced contour lines: how far vertices lie from the line GDAL's contour
// generator draws at a level on a raster file.
#pragma once

#include <ogr_api.h>

#include <string>
#include <utility>
#include <vector>

namespace dalk::test {

// The distance of (x, y) from a line string.
double DistanceToLine(double x, double y, OGRGeometryH line);

// The largest distance of the vertices (x, y) from the nearest of GDAL's lines at `level` on
// band 1 of the file; infinity when GDAL draws none.
double OffGdalContour(const std::string& raster, double level, const std::vector<std::pair<double, double>>& xy);

}  // namespace dalk::test
