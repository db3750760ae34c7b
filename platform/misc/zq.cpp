#include "platform/misc/zq.h"

#include <cmath>

void zq_curv_to_cart(double a, double e2, double latitude, double longitude, double height, double* x, double* y,
                     double* z) noexcept {
    const double sinLat = std::sin(latitude);
    const double cosLat = std::cos(latitude);
    // Both of each angle at once: the compiler makes one sincos of each pair.
    const double sinLon = std::sin(longitude);
    const double cosLon = std::cos(longitude);
    const double n = a / std::sqrt(1.0 - e2 * sinLat * sinLat);
    if (x) *x = (n + height) * cosLat * cosLon;
    if (y) *y = (n + height) * cosLat * sinLon;
    if (z) *z = (n * (1.0 - e2) + height) * sinLat;
}
