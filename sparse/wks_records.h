// The host's plain geometry records that the sparse raster keeps and takes: an envelope
// (XMin, YMin, XMax, YMax in map units) and a point (X, Y). The host model declares none
// yet; when it does, this header should include its declaration instead.
#pragma once

struct WKSEnvelope {
    double XMin = 0.0;
    double YMin = 0.0;
    double XMax = 0.0;
    double YMax = 0.0;
    double Width() const { return XMax - XMin; }
    double Height() const { return YMax - YMin; }
};

struct WKSPoint {
    double X = 0.0;
    double Y = 0.0;
};
