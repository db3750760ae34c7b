/*
 * Scores a set of vertices against the contour lines GDAL draws at one level. OffGdalContour has
 * GDAL write the lines into an in-memory layer, takes the worst DistanceToLine result for each
 * line, and keeps the smallest of these.
 */
#include "tests/support/contour_reference.h"

#include <gdal_alg.h>
#include <ogr_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dalk::test {

double DistanceToLine(double x, double y, OGRGeometryH line) {
    double best = INFINITY;
    for (int k = 0; k + 1 < OGR_G_GetPointCount(line); ++k) {
        const double ax = OGR_G_GetX(line, k), ay = OGR_G_GetY(line, k);
        const double dx = OGR_G_GetX(line, k + 1) - ax, dy = OGR_G_GetY(line, k + 1) - ay;
        const double len = dx * dx + dy * dy;
        // Clamping keeps the foot point on the segment: for (13, 4) against (0, 0)-(10, 0), t is
        // 1.3, becomes 1, and the distance is 5. A zero-length segment would divide by zero, so it
        // counts as its start point.
        const double t = len > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / len, 0.0, 1.0) : 0;
        best = std::min(best, std::hypot(x - ax - t * dx, y - ay - t * dy));
    }
    return best;
}

double OffGdalContour(const std::string& raster, double level, const std::vector<std::pair<double, double>>& xy) {
    GDALAllRegister();
    GDALDatasetH dem = GDALOpen(raster.c_str(), GA_ReadOnly);
    if (!dem) return INFINITY;
    GDALDatasetH memory = GDALCreate(GDALGetDriverByName("Memory"), "", 0, 0, 0, GDT_Unknown, nullptr);
    OGRLayerH layer = GDALDatasetCreateLayer(memory, "c", nullptr, wkbLineString, nullptr);
    char text[64];
    // Seventeen significant digits carry a double through text unchanged.
    std::snprintf(text, sizeof text, "FIXED_LEVELS=%.17g", level);
    char* options[] = {text, nullptr};
    double best = INFINITY;
    if (GDALContourGenerateEx(GDALGetRasterBand(dem, 1), layer, options, nullptr, nullptr) == CE_None) {
        OGR_L_ResetReading(layer);
        for (OGRFeatureH f; (f = OGR_L_GetNextFeature(layer)) != nullptr; OGR_F_Destroy(f)) {
            double off = 0;
            // The maximum is taken per line, so the vertices must all lie near the same line to
            // score well.
            for (auto [x, y] : xy) off = std::max(off, DistanceToLine(x, y, OGR_F_GetGeometryRef(f)));
            best = std::min(best, off);
        }
    }
    GDALClose(memory);
    GDALClose(dem);
    return best;
}

}  // namespace dalk::test
