// Test fixtures over the host: rasters of any pixel type built from a vector of values and a
// validity vector, with a chosen native block size, and readers that decode pixel blocks
// and rasters into plain vectors. The fixtures write through GDAL directly, not through the
// host's own write path, so a test of the host compares against an independent route.
//
//   auto r = dalk::test::MakeMemRaster(PT_SHORT, 3, 2, {1, 2, 3, 4, 5, 6}, {1, 1, 0, 1, 1, 1});
//   // r.raster is a 3 x 2 signed 16-bit raster whose cell (2, 0) is NoData.
#pragma once

#include "platform/host/host.h"

#include <optional>
#include <string>
#include <vector>

namespace dalk::test {

struct TestRaster {
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster> raster;
};

struct RasterOptions {
    LONG bandCount = 1;                 // values hold band after band
    LONG blockWidth = 0;                // native block; 0 = the format's default
    LONG blockHeight = 0;
    std::optional<double> noData;       // default: the type's NoData when some cell is invalid
    double left = 0.0;
    double top = 0.0;                   // 0 = the raster's height (cells of size 1 from the origin)
    double cellSize = 1.0;
    ComPtr<ISpatialReference> spatialReference;

    RasterOptions& Bands(LONG n) { bandCount = n; return *this; }
    RasterOptions& Blocks(LONG w, LONG h) { blockWidth = w; blockHeight = h; return *this; }
    RasterOptions& NoData(double v) { noData = v; return *this; }
    RasterOptions& Cell(double size) { cellSize = size; return *this; }
    RasterOptions& Origin(double leftEdge, double topEdge) { left = leftEdge; top = topEdge; return *this; }
    RasterOptions& Srs(ComPtr<ISpatialReference> sr) { spatialReference = std::move(sr); return *this; }
};

// valid: one entry per cell of all bands (0 = NoData), or empty for all valid. Fails the
// calling test (and returns empty pointers) when the host refuses.
TestRaster MakeMemRaster(rstPixelType type, LONG width, LONG height, const std::vector<double>& values,
                         const std::vector<uint8_t>& valid = {}, const RasterOptions& options = {});
TestRaster MakeGeoTiff(const std::string& path, rstPixelType type, LONG width, LONG height,
                       const std::vector<double>& values, const std::vector<uint8_t>& valid = {},
                       const RasterOptions& options = {});

// The NoData value the fixtures give a type when none is asked for.
double DefaultNoData(rstPixelType type);

struct Cells {
    std::vector<double> values;   // row by row
    std::vector<uint8_t> valid;   // 1 = valid
};
// One plane of a block, decoded through IPixelBlock3 and its MSB-first mask.
Cells BlockCells(IPixelBlock* block, LONG plane = 0);
// A band read straight from GDAL: NoData cells invalid (the reference for host reads).
Cells GdalBand(IUnknown* datasetOrRaster, int band = 1);

// A fresh, empty folder under the system's temporary folder, removed at process exit.
std::string TempFolder();
// The scratch files of `kind` ("band", "zones", ...) that process `pid` has in the system's
// temporary folder (the library names them "dalk_KIND_PID_N...").
size_t ScratchFiles(const std::string& kind, long pid);
// The names in a folder, hidden ones too, sorted.
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace dalk::test
