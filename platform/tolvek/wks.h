// The framework's plain geometry records: a point, a point with Z, and an envelope in map
// units. Shared by the host's geometry interfaces and the sparse raster.
#pragma once

struct WKSPoint {
    double X = 0.0;
    double Y = 0.0;
};

struct WKSPointZ {
    double X = 0.0;
    double Y = 0.0;
    double Z = 0.0;
};

struct WKSEnvelope {
    double XMin = 0.0;
    double YMin = 0.0;
    double XMax = 0.0;
    double YMax = 0.0;
    double Width() const { return XMax - XMin; }
    double Height() const { return YMax - YMin; }
};
