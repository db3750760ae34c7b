// A VAT item of a raster symbol ("__<id>.ITEM") read through the value-table and record
// slots, or of a native grid symbol read as its grid, gives the same cells as the engine's
// own item of the file ("zones.tif.ITEM"), and both equal the item looked up by each cell's
// zone in the fixture.
#include "tests/legacy/engine_fixture.h"
#include "tests/examples/host_process.h"

#include "platform/host/table/table_host.h"
#include "tests/support/table_literal.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#ifdef DALK_HOST_PATH

namespace {

using dalk::enginetest::Grid;
using dalk::enginetest::MakeGrid;
using dalk::enginetest::ReadGridFile;
using dalk::enginetest::WriteGrid;

// Each of the two grids is paired with each of the two items. For every pair the host runs twice,
// once with the item in a mapalg statement and once through a symcalc symbol. Both outputs are
// then walked cell by cell against a value worked out here from the zone grid and a plain map, so
// an error shared by both paths still shows.
TEST(SymbolVatItem, SymcalcOnTheSymbolEqualsMapalgOnTheFile) {
    const std::string folder = dalk::test::TempFolder() + "/symbol_vat_item";
    std::filesystem::create_directories(folder);
    // Zones run from 1 to 6: column 4, row 1 gives 1 + 6 % 6 = 1, while column 5, row 0 gives 6,
    // the zone the table has no row for.
    Grid zones = MakeGrid(7, 5, false, [](int32_t c, int32_t r) { return 1 + (c + 2 * r) % 6; },
                          [](int32_t c, int32_t r) { return c == 3 && r == 2; });
    // The same table beside a GeoTIFF and beside a native grid (an extensionless file).
    for (const std::string grid : {"zones.tif", "zones"}) {
        WriteGrid(folder + "/" + grid, zones);
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        // VALUE 4 has a null LANDCODE, VALUE 6 no row at all.
        ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int,LANDCODE:int,RATE:double,NAME:text(8)\n"
                                          "1,0,110,0.25,a\n2,0,-7,1.5,b\n3,0,2000000,-3.125,c\n4,0,null,8,d\n5,0,55,null,e",
                                          ws.Get(), grid + ".vat.dbf"));
    }
    // These maps repeat the table's rows and must change with them. A null field is an entry
    // holding nullopt, a missing row is a missing key; both end up as an expected NoData cell.
    const std::map<int, std::optional<double>> landcode = {{1, 110}, {2, -7}, {3, 2000000}, {4, std::nullopt}, {5, 55}};
    const std::map<int, std::optional<double>> rate = {{1, 0.25}, {2, 1.5}, {3, -3.125}, {4, 8}, {5, std::nullopt}};
    struct Case {
        const char* item;
        // An int field must come out as Int32 and a double field as Float32. The RATE values are
        // exact in float32, which is why the cells can be compared without a tolerance.
        GDALDataType type;
        const std::map<int, std::optional<double>>* items;
    };
    for (const std::string grid : {"zones.tif", "zones"})
    for (const Case& c : {Case{"LANDCODE", GDT_Int32, &landcode}, Case{"RATE", GDT_Float32, &rate}}) {
        SCOPED_TRACE(grid + "." + c.item);
        // Grid and item are both part of the name, so the four passes never read each other's
        // output.
        const std::string direct = folder + "/direct_" + grid + c.item + ".tif";
        const std::string viaSymbol = folder + "/symbol_" + grid + c.item + ".tif";
        const auto mapalg = dalkhost::test::RunHost(
            {"mapalg", "--cell", "0.5", direct + " = " + folder + "/" + grid + "." + c.item});
        ASSERT_EQ(0, mapalg.exitCode) << dalkhost::test::Describe(mapalg);
        const auto symcalc = dalkhost::test::RunHost({"symcalc", "--cell", "0.5", "--in", "zones=" + folder + "/" + grid,
                                                      viaSymbol, std::string("zones.") + c.item});
        ASSERT_EQ(0, symcalc.exitCode) << dalkhost::test::Describe(symcalc);
        const auto one = ReadGridFile(direct), two = ReadGridFile(viaSymbol);
        EXPECT_EQ(one.type, c.type);
        EXPECT_EQ(two.type, c.type);
        // Cells of 0.5 split each of the 7 zone columns in two, giving 14.
        ASSERT_EQ(one.columns, 14);
        ASSERT_EQ(two.columns, one.columns);
        ASSERT_EQ(two.rows, one.rows);
        size_t nodata = 0;
        for (int32_t row = 0; row < one.rows; ++row)
            for (int32_t column = 0; column < one.columns; ++column) {
                const size_t i = size_t(row) * size_t(one.columns) + size_t(column);
                // Half a cell is added to reach the centre. Centres fall a quarter unit from the
                // zone edges, so the zone lookup is never ambiguous.
                const double x = one.transform[0] + (column + 0.5) * one.transform[1];
                const double y = one.transform[3] + (row + 0.5) * one.transform[5];
                std::optional<double> expected;
                if (const auto zone = zones.At(x, y)) {
                    const auto found = c.items->find(static_cast<int>(*zone));
                    if (found != c.items->end()) expected = found->second;
                }
                ASSERT_EQ(two.valid[i] != 0, expected.has_value()) << column << "," << row;
                ASSERT_EQ(one.valid[i], two.valid[i]) << column << "," << row;
                if (expected) {
                    EXPECT_EQ(two.values[i], *expected) << column << "," << row;
                    EXPECT_EQ(one.values[i], two.values[i]) << column << "," << row;
                } else {
                    ++nodata;
                }
            }
        // Without a NoData cell the null and missing-row cases would have gone untested.
        EXPECT_GT(nodata, 0u);
    }
}

}  // namespace

#endif
