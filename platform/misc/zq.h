// The projection engine's geographic-to-geocentric conversion, used by the earth sphere
// model and the geocentric points of a pixel block.
#pragma once

// Latitude and longitude in radians and an ellipsoidal height on the spheroid of semi-major
// axis a and eccentricity squared e2, to earth-centred x, y, z in the unit of a. Closed
// form: N = a / sqrt(1 - e2 sin^2 lat); x = (N + h) cos lat cos lon,
// y = (N + h) cos lat sin lon, z = (N (1 - e2) + h) sin lat.
void zq_curv_to_cart(double a, double e2, double latitude, double longitude, double height, double* x, double* y,
                     double* z) noexcept;
