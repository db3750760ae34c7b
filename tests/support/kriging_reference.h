// Ordinary kriging with a spherical semivariogram and every sample, solved densely: the
// reference the kriging tests check krigeCC's cells against.
#pragma once

#include <array>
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

}  // namespace dalk::test
