// pixelBlock2GeocentricPoints: every valid cell of a pixel block of an elevation raster as
// an earth-centred point. Cell centres are placed in the raster's system, brought to
// geographic coordinates when it is projected (spread over threads of the call's own for
// blocks of more than 4096 valid cells), and converted with value * height factor as height
// through the spheroid of a VuGP::Sphere. For visibility-type functions; nothing in the
// library calls it.
#pragma once

#include "filters/sphere.h"
#include "platform/host/host.h"

#include <cstdint>
#include <vector>

struct PointXYZ {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    uint8_t valid = 0;  // 1 for every point written
};

// Blocks with more valid cells than this project on several threads.
inline constexpr int64_t kGeocentricSerialLimit = 4096;

// Writes output[row][column] for each valid cell of plane 0 (origin: the block's first
// column and row in the raster) and leaves every other point as it was. One mask, the
// block's plane-0 mask, picks the cells of both passes.
//
// S_OK; S_FALSE when some cell centres could not be inverse-projected (those points are
// left as they were). Nothing is written on a failure: E_POINTER for a null argument,
// E_INVALIDARG for output smaller than the block or a plane-0 pixel type outside 0 to 10,
// the failure of a block or raster read or of the inverse projection. A thread that cannot
// start raises std::system_error after the threads already started have been joined.
HRESULT pixelBlock2GeocentricPoints(IPnt* origin, IPixelBlock* block, IRasterProps* rasterProps,
                                    const VuGP::Sphere& sphere, double heightFactor,
                                    std::vector<std::vector<PointXYZ>>& output, int32_t threadCount);

// C entry point for hosts that load the library with dlopen: the sphere comes from sr and
// the points go to out, height rows of width points.
extern "C" HRESULT dalkGeocentricPoints(IPnt* origin, IPixelBlock* block, IRasterProps* rasterProps,
                                        ISpatialReference* sr, double heightFactor, PointXYZ* out, LONG width,
                                        LONG height, int32_t threadCount);
