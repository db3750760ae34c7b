// Focal and surface statements read a halo across the strips and chunks the runner cuts a
// grid into: on one worker (one chunk, several strips) and on several (several chunks) every
// cell must be the cell of the whole grid, computed here in one piece.
#include "tests/legacy/engine_fixture.h"

#include <gdal_utils.h>

namespace dalk::enginetest {
namespace {

// Whole heights, so that the engine's sums and the ones here are exact in any order.
Grid Heights(int32_t columns, int32_t rows) {
    return MakeGrid(
        columns, rows, true,
        [](int32_t c, int32_t r) { return double((uint32_t(c) * 2654435761u ^ uint32_t(r) * 40503u) % 97u); },
        [](int32_t c, int32_t r) {
            // Scattered holes, and rows of holes on each side of a strip edge (200, 1024).
            return (c * 7 + r * 3) % 23 == 0 || (c < 40 && ((r >= 198 && r < 202) || (r >= 1022 && r < 1026)));
        });
}

// Mean and sum of the valid members of the neighbourhood, brute force.
Cells Focal(const Grid& g, int32_t reach, bool circle, bool mean) {
    Cells out;
    out.columns = g.columns;
    out.rows = g.rows;
    for (int32_t r = 0; r < g.rows; ++r)
        for (int32_t c = 0; c < g.columns; ++c) {
            double sum = 0;
            int32_t count = 0;
            for (int32_t dr = -reach; dr <= reach; ++dr)
                for (int32_t dc = -reach; dc <= reach; ++dc) {
                    if (circle && dr * dr + dc * dc > reach * reach) continue;
                    const int32_t rr = r + dr, cc = c + dc;
                    if (rr < 0 || cc < 0 || rr >= g.rows || cc >= g.columns) continue;
                    const size_t index = size_t(rr) * size_t(g.columns) + size_t(cc);
                    if (!g.Valid(index)) continue;
                    sum += g.values[index];
                    ++count;
                }
            out.valid.push_back(count > 0);
            out.values.push_back(count == 0 ? 0.0 : mean ? double(float(sum / count)) : double(float(sum)));
        }
    return out;
}

// GDAL's slope of the whole grid at once, with the engine's options.
Cells WholeSlope(const Grid& g) {
    Cells out;
    out.columns = g.columns;
    out.rows = g.rows;
    GDALAllRegister();
    GDALDatasetH source = GDALCreate(GDALGetDriverByName("MEM"), "", g.columns, g.rows, 1, GDT_Float64, nullptr);
    EXPECT_NE(source, nullptr);
    if (!source) return out;
    double transform[6] = {g.left, g.cell, 0, g.top, 0, -g.cell};
    GDALSetGeoTransform(source, transform);
    GDALRasterBandH band = GDALGetRasterBand(source, 1);
    const double noData = -FLT_MAX;
    GDALSetRasterNoDataValue(band, noData);
    std::vector<double> cells(g.values);
    for (size_t index = 0; index < cells.size(); ++index)
        if (!g.Valid(index)) cells[index] = noData;
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, g.columns, g.rows, cells.data(), g.columns, g.rows, GDT_Float64, 0, 0),
              CE_None);
    char of[] = "-of", mem[] = "MEM", edges[] = "-compute_edges", s[] = "-s", one[] = "1";
    char* argv[] = {of, mem, edges, s, one, nullptr};
    GDALDEMProcessingOptions* options = GDALDEMProcessingOptionsNew(argv, nullptr);
    GDALDatasetH slope = GDALDEMProcessing("", source, "slope", nullptr, options, nullptr);
    GDALDEMProcessingOptionsFree(options);
    EXPECT_NE(slope, nullptr);
    if (slope) {
        GDALRasterBandH slopeBand = GDALGetRasterBand(slope, 1);
        int hasNoData = 0;
        const double slopeNoData = GDALGetRasterNoDataValue(slopeBand, &hasNoData);
        out.values.resize(cells.size());
        EXPECT_EQ(GDALRasterIO(slopeBand, GF_Read, 0, 0, g.columns, g.rows, out.values.data(), g.columns, g.rows,
                               GDT_Float64, 0, 0),
                  CE_None);
        for (double& value : out.values) {
            const bool valid = !(hasNoData && value == slopeNoData) && !std::isnan(value);
            out.valid.push_back(valid);
            if (!valid) value = 0;
        }
        GDALClose(slope);
    }
    GDALClose(source);
    return out;
}

void ExpectSameCells(const Cells& got, const Cells& want) {
    ASSERT_EQ(got.columns, want.columns);
    ASSERT_EQ(got.rows, want.rows);
    size_t wrong = 0, first = 0;
    for (size_t index = 0; index < want.valid.size(); ++index) {
        const bool same = got.valid[index] == want.valid[index] && (!want.valid[index] || got.values[index] == want.values[index]);
        if (!same && wrong++ == 0) first = index;
    }
    EXPECT_EQ(wrong, 0u) << "first at row " << first / size_t(want.columns) << " column " << first % size_t(want.columns)
                         << ": " << got.values[first] << " for " << want.values[first];
}

class EngineStrips : public EngineTest {};

TEST_F(EngineStrips, HaloStatementsMatchTheWholeGridOnOneAndManyWorkers) {
    // Strips of a halo statement are about kHaloStripCells, whole rows of 256-row output
    // blocks where they reach one. Narrow and tall: two chunks of whole block rows on two
    // workers. Wide and short: one chunk, so one worker, cut into strips of 200 rows (the
    // wider neighbourhood only on the small grid, to keep the test fast).
    const int32_t wide = int32_t(dalk::eval::kHaloStripCells / 200);
    struct Shape {
        int32_t columns, rows;
    };
    for (const Shape shape : {Shape{96, 1100}, Shape{wide, 210}}) {
        SCOPED_TRACE(std::to_string(shape.columns) + " x " + std::to_string(shape.rows));
        const Grid g = Heights(shape.columns, shape.rows);
        WriteGrid(Path("g.tif"), g);
        struct Case {
            std::string function;
            Cells want;
        };
        std::vector<Case> cases = {
            {"FocalMean(" + Path("g.tif") + ", 'Rectangle 3 3')", Focal(g, 1, false, true)},
            {"Slope(" + Path("g.tif") + ")", WholeSlope(g)},
        };
        if (shape.columns < wide) cases.push_back({"FocalSum(" + Path("g.tif") + ", 'Circle 3')", Focal(g, 3, true, false)});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.function);
            ASSERT_EQ(Run(Path("out.tif") + " = " + c.function), 0);
            ExpectSameCells(ReadGridFile(Path("out.tif")), c.want);
        }
    }
}

}  // namespace
}  // namespace dalk::enginetest
