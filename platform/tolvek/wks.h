// The framework's plain geometry records: a point, a point with Z, and an envelope in map
// units. Shared by the host's geometry interfaces and the sparse raster.
#pragma once

#include <cmath>

struct WKSPoint {
    double X = 0.0;
    double Y = 0.0;
};

struct WKSPointZ {
    double X = 0.0;
    double Y = 0.0;
    double Z = 0.0;
    // The p-norm of the point as a vector (p = 2: its length); p <= 0 gives the largest
    // absolute coordinate.
    double Norm(int p) const {
        const double ax = std::fabs(X), ay = std::fabs(Y), az = std::fabs(Z);
        if (p == 2) return std::sqrt(X * X + Y * Y + Z * Z);
        if (p == 1) return ax + ay + az;
        if (p <= 0) return std::fmax(ax, std::fmax(ay, az));
        return std::pow(std::pow(ax, p) + std::pow(ay, p) + std::pow(az, p), 1.0 / p);
    }
};

struct WKSEnvelope {
    double XMin = 0.0;
    double YMin = 0.0;
    double XMax = 0.0;
    double YMax = 0.0;
    double Width() const { return XMax - XMin; }
    double Height() const { return YMax - YMin; }
};
