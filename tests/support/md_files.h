// Small multidimensional files made with GDAL's multidimensional API for tests: a float32
// variable "tas" over (time, y, x) or (time, depth, y, x), a NoData fill value, x/y indexing
// variables of cell centres, a time variable in "days since 2000-01-01".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class GDALDriver;

namespace dalk::test {

// The driver that creates multidimensional files with the path's extension (by its listed
// extensions, else by a name equal to the extension); null when none does.
GDALDriver* MultidimensionalCreator(const std::string& path);

struct MdFileShape {
    std::string path;            // ".nc" netCDF, ".zarr" Zarr
    int times = 3, depths = 0;   // depths > 0 adds a depth dimension after time
    int rows = 20, columns = 30;
    bool geographic = false;     // EPSG:4326 lon/lat, else EPSG:32633
    bool southUp = true;         // y values increase along the y dimension, as netCDF files usually store
    double left = 500000.0, top = 4000000.0, cell = 30.0;
    std::string calendar;        // the time variable's calendar attribute (none when empty)
    std::vector<double> timeValues{0, 31, 59};
    float noData = -9999.0f;
};

// The cells in the file's own order (time, [depth,] y, x): integral values with some NoData.
struct MdFile {
    MdFileShape shape;
    std::vector<float> cells;
    // Slice s (row-major over the non-spatial dimensions) seen north-up: row 0 at the top.
    std::vector<float> NorthUp(int slice) const;
    std::string Variable() const;  // PREFIX:"path":tas
};

// Writes the file; fails the current test (and returns what it made) when GDAL refuses.
MdFile MakeMdFile(const MdFileShape& shape);

}  // namespace dalk::test
