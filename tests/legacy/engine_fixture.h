// Fixtures for the engine tests: small grids written with GDAL directly, read back
// cell by cell, a nearest-cell sampler by coordinates that serves as the reference, and
// recording hooks in the grid I/O message and progress slots.
#pragma once

#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/legacy_log.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/eval/runner.h"
#include "platform/legacy/velkor/velkor.h"
#include "tests/support/host_rasters.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dalk::enginetest {

// Cells and placement of a test raster with square cells. left and top are the outer corner of the
// first cell, and rows run downward from top. The same object is written to disk and sampled as
// the reference, so a change made after WriteGrid would separate the two.
struct Grid {
    double left = 0, top = 0, cell = 1;
    int32_t columns = 0, rows = 0;
    bool isFloat = false;
    std::vector<double> values;    // row by row
    std::vector<uint8_t> valid;    // empty: all valid
    std::string wkt;               // spatial reference; empty: none

    bool Valid(size_t index) const { return valid.empty() || valid[index] != 0; }
    // The cell under (x, y), as a reader by coordinates must find it.
    std::optional<double> At(double x, double y) const {
        // floor, not a cast, is needed just outside the left or top edge: -0.5 must become -1 and
        // be refused, while a cast would turn it into column 0.
        const double column = std::floor((x - left) / cell);
        const double row = std::floor((top - y) / cell);
        // The range is tested on the doubles, before the casts below, since converting a negative
        // double to size_t is undefined. The right and bottom edges are exclusive: x = left +
        // columns * cell gives none.
        if (column < 0 || row < 0 || column >= columns || row >= rows) return std::nullopt;
        const size_t index = static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
        if (!Valid(index)) return std::nullopt;
        return values[index];
    }
};

// A grid whose cells follow f(column, row); cells where invalid(column, row) are NoData.
inline Grid MakeGrid(int32_t columns, int32_t rows, bool isFloat, const std::function<double(int32_t, int32_t)>& f,
                     const std::function<bool(int32_t, int32_t)>& invalid = {}) {
    Grid grid;
    grid.columns = columns;
    grid.rows = rows;
    grid.isFloat = isFloat;
    // With left 0 and cell 1, this puts the lower-left corner at (0, 0). Tests that need another
    // placement change the fields before writing.
    grid.top = rows;
    for (int32_t row = 0; row < rows; ++row)
        for (int32_t column = 0; column < columns; ++column) {
            grid.values.push_back(f(column, row));
            // An empty std::function converts to false, so a grid made without the invalid
            // argument has all cells marked valid.
            grid.valid.push_back(invalid && invalid(column, row) ? 0 : 1);
        }
    return grid;
}

// The assertions return only from this helper, so after a failure the calling test goes on without
// the file.
inline void WriteGrid(const std::string& path, const Grid& grid, const char* driverName = "GTiff") {
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName(driverName);
    ASSERT_NE(driver, nullptr);
    GDALDatasetH dataset =
        GDALCreate(driver, path.c_str(), grid.columns, grid.rows, 1, grid.isFloat ? GDT_Float32 : GDT_Int32, nullptr);
    ASSERT_NE(dataset, nullptr) << path;
    // The row step is negative because y falls from the top row downward.
    double transform[6] = {grid.left, grid.cell, 0, grid.top, 0, -grid.cell};
    GDALSetGeoTransform(dataset, transform);
    if (!grid.wkt.empty()) GDALSetProjection(dataset, grid.wkt.c_str());
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    // The marker is an ordinary number in the file, so a valid cell with this value would be read
    // back as NoData.
    const double noData = grid.isFloat ? -FLT_MAX : -2147483647.0;
    GDALSetRasterNoDataValue(band, noData);
    // The markers go into a copy, because the grid itself still serves as the reference.
    std::vector<double> cells(grid.values);
    for (size_t index = 0; index < cells.size(); ++index)
        if (!grid.Valid(index)) cells[index] = noData;
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, grid.columns, grid.rows, cells.data(), grid.columns, grid.rows,
                           GDT_Float64, 0, 0),
              CE_None);
    // Closing writes the pending data to disk, so the engine can open the file as soon as this
    // returns.
    GDALClose(dataset);
}

struct Cells {
    int32_t columns = 0, rows = 0;
    double transform[6] = {};
    GDALDataType type = GDT_Unknown;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    std::string wkt;
    std::map<std::string, double> statistics;   // the band's STATISTICS_* items, by name
};

inline Cells ReadGridFile(const std::string& path) {
    GDALAllRegister();
    Cells cells;
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_NE(dataset, nullptr) << path;
    // A file that cannot be opened fails the test and gives an empty result with 0 columns and
    // rows, which the size checks of the callers then catch.
    if (!dataset) return cells;
    cells.columns = GDALGetRasterXSize(dataset);
    cells.rows = GDALGetRasterYSize(dataset);
    GDALGetGeoTransform(dataset, cells.transform);
    if (const char* wkt = GDALGetProjectionRef(dataset)) cells.wkt = wkt;
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    for (const char* key : {"STATISTICS_MINIMUM", "STATISTICS_MAXIMUM", "STATISTICS_MEAN"})
        if (const char* item = GDALGetMetadataItem(band, key, nullptr)) {
            double value = 0;
            // An item that is absent or does not parse as a number is left out of the map, not
            // stored as 0. from_chars reads a decimal point under any locale.
            if (std::from_chars(item, item + std::strlen(item), value).ec == std::errc()) cells.statistics[key] = value;
        }
    cells.type = GDALGetRasterDataType(band);
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
    cells.values.resize(static_cast<size_t>(cells.columns) * static_cast<size_t>(cells.rows));
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, cells.columns, cells.rows, cells.values.data(), cells.columns,
                           cells.rows, GDT_Float64, 0, 0),
              CE_None);
    // Exact comparison is enough because the marker comes back from the band unchanged. Without a
    // declared NoData value all cells are valid. The raw values stay in place, marker included.
    for (double value : cells.values) cells.valid.push_back(hasNoData && value == noData ? 0 : 1);
    GDALClose(dataset);
    return cells;
}

// Everything the engine sent through the grid I/O hooks, in order: "22 grid not exist",
// "18 name", "1 -1 CON 4", ...
struct HookLog {
    // The hooks are plain functions without a context argument, so the log is a static that they
    // and the tests both reach.
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::function<void(int32_t)>& OnStep() {
        static std::function<void(int32_t)> onStep;
        return onStep;
    }
    // A hook receives only the text, so the slot number is built into the function: each slot gets
    // an instance of its own.
    template <int Slot>
    static void Text(const char* text) { Lines().push_back(std::to_string(Slot) + " " + text); }
    static int32_t Progress(int32_t code, const char* text, uint32_t, int32_t count) {
        Lines().push_back("1 " + std::to_string(code) + " " + text + " " + std::to_string(count));
        // The line is recorded before the callback runs, so OnStep already finds it in the log.
        // Negative codes are logged but do not reach OnStep.
        if (code >= 0 && OnStep()) OnStep()(code);
        return 0;
    }
    static void Install() {
        // Old lines and an old step callback are dropped first, so nothing from an earlier test is
        // recorded or called.
        Lines().clear();
        OnStep() = nullptr;
        CALL_SetCall(GRIDIO_Call(), 1, CALL_AsFunction(&Progress));
        CALL_SetCall(GRIDIO_Call(), 18, CALL_AsFunction(&Text<18>));
        CALL_SetCall(GRIDIO_Call(), 22, CALL_AsFunction(&Text<22>));
        CALL_SetCall(GRIDIO_Call(), 23, CALL_AsFunction(&Text<23>));
        CALL_SetCall(GRIDIO_Call(), 24, CALL_AsFunction(&Text<24>));
        CALL_SetCall(GRIDIO_Call(), 25, CALL_AsFunction(&Text<25>));
        CALL_SetCall(GRIDIO_Call(), 26, CALL_AsFunction(&Text<26>));
        CALL_SetCall(GRIDIO_Call(), 27, CALL_AsFunction(&Text<27>));
        CALL_SetCall(GRIDIO_Call(), 28, CALL_AsFunction(&Text<28>));
        CALL_SetCall(GRIDIO_Call(), 29, CALL_AsFunction(&Text<29>));
        CALL_SetCall(GRIDIO_Call(), 30, CALL_AsFunction(&Text<30>));
        CALL_SetCall(GRIDIO_Call(), 31, CALL_AsFunction(&Text<31>));
    }
    // The message lines only (no progress).
    static std::vector<std::string> Messages() {
        std::vector<std::string> out;
        // The space in "1 " matters: without it, messages of slot 18 would be dropped along with
        // the progress lines.
        for (const std::string& line : Lines())
            if (line.rfind("1 ", 0) != 0) out.push_back(line);
        return out;
    }
};

// Each test runs with recording hooks, a clean base-library state and default settings.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings such as SetMask and the folder given to dsetC last beyond a single Run, so they
        // are cleared here and again in TearDown. No test then depends on which one ran before it.
        dalk::legacy::ResetForTests();
        HookLog::Install();
        mesclrC();
        dsetC("");
        folder = dalk::test::TempFolder();
        dalk::eval::CurrentSettings() = {};
    }
    void TearDown() override {
        dalk::legacy::ResetForTests();
        dsetC("");
        mesclrC();
        dalk::eval::CurrentSettings() = {};
    }

    // Gives 0 on success and -1 when the statement is refused; the reason is then found in
    // HookLog::Messages().
    int32_t Run(const std::string& statement) { return GridEval(statement.c_str(), 0, 0); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
};

}  // namespace dalk::enginetest
