// Ordinary kriging with a spherical semivariogram and every sample, solved densely: the
// reference the kriging tests check krigeCC's cells against.
#pragma once

#include "tests/support/feature_files.h"

#include <gdal.h>

#include <array>
#include <cstdio>
#include <string>
#include <cmath>
#include <utility>
#include <vector>

namespace dalk::test {

struct Pt {
    double x, y, z;
};

inline double Spherical(double h, double range, double sill, double nugget) {
    if (h <= 0) return 0;
    const double r = h / range;
    return nugget + sill * (r < 1 ? 1.5 * r - 0.5 * r * r * r : 1);
}

// Ordinary kriging with every sample: [G 1; 1' 0][w; mu] = [g0; 1] by Gaussian elimination
// with partial pivoting; the estimate w'z and the variance w'g0 + mu.
inline std::array<double, 2> Reference(const std::vector<Pt>& pts, double x, double y, double range, double sill,
                                double nugget) {
    const size_t n = pts.size(), m = n + 1;
    std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0.0));
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j)
            a[i][j] = Spherical(std::hypot(pts[i].x - pts[j].x, pts[i].y - pts[j].y), range, sill, nugget);
        a[i][n] = a[n][i] = 1;
        a[i][m] = Spherical(std::hypot(pts[i].x - x, pts[i].y - y), range, sill, nugget);
    }
    a[n][m] = 1;
    for (size_t c = 0; c < m; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < m; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        for (size_t r = 0; r < m; ++r) {
            if (r == c) continue;
            const double f = a[r][c] / a[c][c];
            for (size_t k = c; k <= m; ++k) a[r][k] -= f * a[c][k];
        }
    }
    double estimate = 0, variance = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = a[i][m] / a[i][i];
        estimate += w * pts[i].z;
        variance += w * Spherical(std::hypot(pts[i].x - x, pts[i].y - y), range, sill, nugget);
    }
    variance += a[n][m] / a[n][n];
    return {estimate, variance};
}

// Fourteen scattered samples over 0..24 x 0..14 of a smooth surface.
inline std::vector<Pt> ScatteredSamples() {
    std::vector<Pt> pts;
    for (int i = 0; i < 14; ++i) {
        const double x = (i * 37) % 23 + 0.3 * i, y = (i * 11) % 13 + 0.2 * i;
        pts.push_back({x, y, std::sin(x / 5) * 3 + 0.2 * y});
    }
    return pts;
}

// A point shapefile of the samples with their value in Z (and their index in FID).
inline bool WriteSamples(const std::string& path, const std::vector<Pt>& pts, bool withFid, std::string* reason) {
    std::vector<FeatureRow> rows;
    for (size_t i = 0; i < pts.size(); ++i) {
        char geometry[96], z[40];
        std::snprintf(geometry, sizeof geometry, "POINT (%.17g %.17g)", pts[i].x, pts[i].y);
        std::snprintf(z, sizeof z, "%.17g", pts[i].z);
        rows.push_back({geometry, {z}});
        if (withFid) rows.back().values.push_back(std::to_string(i));
    }
    std::vector<FeatureField> fields = {{"Z", OFTReal}};
    if (withFid) fields.push_back({"FID", OFTInteger});
    return WriteFeatureFile(path, wkbPoint, fields, rows, 0, reason);
}

// The first band of a raster file and its transform; empty when it cannot be read.
inline std::vector<double> FirstBandCells(const std::string& path, double* transform, int* width = nullptr,
                                          int* height = nullptr) {
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return {};
    GDALGetGeoTransform(ds, transform);
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    if (width) *width = w;
    if (height) *height = h;
    std::vector<double> cells(static_cast<size_t>(w) * h);
    const bool read = GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, w, h, cells.data(), w, h, GDT_Float64, 0,
                                   0) == CE_None;
    GDALClose(ds);
    return read ? cells : std::vector<double>{};
}

}  // namespace dalk::test
