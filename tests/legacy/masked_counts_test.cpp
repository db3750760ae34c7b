// Counts under an analysis mask: every leaf reads the mask through the one mask source, so
// the grids and the mask of a count are read one after the other, and the table holds the
// cells inside the mask only.
#include "tests/legacy/engine_fixture.h"
#include "platform/legacy/velkor/histogram_counts.h"

#include <cstddef>
#include <random>

namespace dalk::enginetest {
namespace {

using MaskedCounts = EngineTest;

TEST_F(MaskedCounts, CountOnlyTheCellsInsideTheMask) {
    // Many rows in one strip, so the mask's rows are read many times over within it.
    constexpr int32_t kColumns = 60, kRows = 3000;
    std::mt19937 random(11);
    const Grid values = MakeGrid(kColumns, kRows, false, [&](int32_t, int32_t) { return double(random() % 10); },
                                 [&](int32_t, int32_t) { return random() % 9 == 0; });
    const Grid zones = MakeGrid(kColumns, kRows, false, [&](int32_t, int32_t) { return double(1 + random() % 3); });
    const Grid mask = MakeGrid(kColumns, kRows, false, [](int32_t, int32_t) { return 1.0; },
                               [](int32_t column, int32_t row) { return (column + 2 * row) % 5 == 0; });
    WriteGrid(Path("values.tif"), values);
    WriteGrid(Path("zones.tif"), zones);
    WriteGrid(Path("mask.tif"), mask);
    ASSERT_EQ(Run("SetMask " + Path("mask.tif")), 0);

    std::vector<int64_t> alone(10, 0), zoned(3 * 10, 0);
    for (size_t i = 0; i < values.values.size(); ++i) {
        if (!values.Valid(i) || !mask.Valid(i)) continue;
        ++alone[size_t(values.values[i])];
        ++zoned[size_t(zones.values[i] - 1) * 10 + size_t(values.values[i])];
    }
    std::vector<int64_t> row(10, 0);
    int64_t* rows[] = {row.data()};
    ASSERT_EQ(HSTsetCountShape(1, 10), 0);
    ASSERT_EQ(HSTgridCounts64(Path("values.tif").c_str(), -1, 0, "", -1, 0, rows), 0);
    EXPECT_EQ(alone, row);

    std::vector<std::vector<int64_t>> table(3, std::vector<int64_t>(10, 0));
    int64_t* zoneRows[] = {table[0].data(), table[1].data(), table[2].data()};
    ASSERT_EQ(HSTsetCountShape(3, 10), 0);
    ASSERT_EQ(HSTgridCounts64(Path("values.tif").c_str(), -1, 0, Path("zones.tif").c_str(), -1, 1, zoneRows), 0);
    for (size_t zone = 0; zone < 3; ++zone)
        EXPECT_EQ(std::vector<int64_t>(zoned.begin() + std::ptrdiff_t(zone * 10), zoned.begin() + std::ptrdiff_t(zone * 10 + 10)),
                  table[zone])
            << zone;
}

}  // namespace
}  // namespace dalk::enginetest
