#include "platform/misc/zq.h"

#include <cmath>

void zq_curv_to_cart(double a, double e2, double latitude, double longitude, double height, double* x, double* y,
                     double* z) noexcept {
    const double sinLat = std::sin(latitude);
    const double cosLat = std::cos(latitude);
    const double n = a / std::sqrt(1.0 - e2 * sinLat * sinLat);
    if (x) *x = (n + height) * cosLat * std::cos(longitude);
    if (y) *y = (n + height) * cosLat * std::sin(longitude);
    if (z) *z = (n * (1.0 - e2) + height) * sinLat;
}
