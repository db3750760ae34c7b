// The neighbourhood object's legacy texts run through the engine: FocalSum of a raster of
// ones gives, in every cell whose neighbourhood lies inside the raster, the object's own
// cell count; a kernel file in a folder with a blank reaches the engine quoted.
#include "tests/examples/host_process.h"
#include "tests/filters/remap_fixture.h"

#include "filters/raster_neighborhood.h"

#include <filesystem>
#include <functional>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::RunHost;

// For each shape the object gives both the text for the engine and its own cell count. Over a
// raster of ones the focal sum is the number of cells the engine included, so equal numbers show
// that both read the text alike.
TEST(NeighborhoodEngine, FocalSumOfOnesIsTheCellCountOfEveryShape) {
    const std::string folder = dalk::test::TempFolder();
    const std::string kernelFolder = folder + "/kernel files";
    std::filesystem::create_directories(kernelFolder);
    const std::string kernel = kernelFolder + "/odd kernel.txt";
    // Asymmetric, with zeros: only the non-zero cells are members.
    dalk::test::WriteFile(kernel, "4 3\n 1 0 1 1\n 0 1 0 0\n 1 1 0 2.5\n");

    // Large enough for every shape here to leave cells to check: an extent of 9 still leaves the 3
    // by 3 block from 9 to 11.
    const int size = 21;
    const std::string ones = folder + "/ones.tif";
    dalk::test::MakeGeoTiff(ones, PT_LONG, size, size, std::vector<double>(size * size, 1.0));
    const LONG cells = dalk::kNbrCells;
    struct ShapeCase {
        const char* name;
        std::function<HRESULT(IRasterNeighborhood2*)> set;
        LONG shape;
    };
    const ShapeCase cases[] = {
        {"rectangle", [=](IRasterNeighborhood2* n) { return n->SetRectangle(5, 3, cells); }, 1},
        {"circle", [=](IRasterNeighborhood2* n) { return n->SetCircle(2.6, cells); }, 2},
        {"annulus", [=](IRasterNeighborhood2* n) { return n->SetAnnulus(1.2, 3.7, cells); }, 3},
        {"wedge", [=](IRasterNeighborhood2* n) { return n->SetWedge(3, 30, 200, cells); }, 4},
        {"wedge through east", [=](IRasterNeighborhood2* n) { return n->SetWedge(4, 270, 90, cells); }, 4},
        {"irregular kernel file", [&](IRasterNeighborhood2* n) {
             // Seven of the twelve kernel cells are non-zero. The 2.5 counts as one member and not
             // as a weight, so the expected sum is a whole number.
             return n->SetIrregularFile(BString(std::wstring(kernel.begin(), kernel.end())));
         }, 5},
    };
    int index = 0;
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each shape, so no setting carries over from the case before.
        auto nbr = dalk::test::MakeRemap<IRasterNeighborhood2>(dalk::kClsidRasterNeighborhood);
        ASSERT_EQ(S_OK, c.set(nbr.Get()));
        ComPtr<IRasterNeighborhoodPrivate> priv;
        ASSERT_EQ(S_OK, nbr.As(priv));
        LONG shape = 0, count = 0, rows = 0, columns = 0;
        ASSERT_EQ(S_OK, priv->get_ShapeType(&shape));
        EXPECT_EQ(c.shape, shape);
        BString text;
        // The text, the count and the extent are all asked for with cell size 1, so they describe
        // the same set of cells.
        ASSERT_EQ(S_OK, priv->GetLegacyStringInCells(1, &text));
        ASSERT_EQ(S_OK, priv->GetCellCount(1, &count));
        ASSERT_EQ(S_OK, priv->ParseCellSize(1, &rows, &columns));
        ASSERT_GT(count, 0);
        const std::string legacy = text.ToUtf8();
        if (shape == 5) {
            // The quotes are part of what is searched for: the folder name has a blank, and the
            // text goes into the expression below just as it is.
            EXPECT_NE(std::string::npos, legacy.find('"' + kernel + '"')) << legacy;
        }

        // Each shape writes a raster of its own, so a result cannot be mistaken for one left by an
        // earlier case.
        const std::string out = folder + "/sum" + std::to_string(++index) + ".tif";
        const auto run = RunHost({"mapalg", "--verify", "off", out + " = FocalSum(" + ones + ", " + legacy + ")"});
        ASSERT_EQ(0, run.exitCode) << legacy << "\n" << Describe(run);
        ComPtr<IRasterDataset> dataset;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(out, &dataset));
        const dalk::test::Cells sums = dalk::test::GdalBand(dataset.Get());
        ASSERT_EQ(size_t(size * size), sums.values.size());
        // Whatever side the processing cell sits on, a margin of the whole extent keeps
        // every neighbour inside.
        const int margin = std::max(rows, columns);
        // Without this a shape that is too large would leave the loops below with no cells, and
        // the case would pass unchecked. The 5 by 3 rectangle has a margin of 5 and checks rows
        // and columns 5 to 15.
        ASSERT_LT(2 * margin, size);
        for (int r = margin; r < size - margin; ++r)
            for (int col = margin; col < size - margin; ++col) {
                const size_t at = size_t(r * size + col);
                // Validity comes first, since the stored value of a cell without data means
                // nothing. The sums can be compared exactly because small whole numbers have no
                // rounding in a double.
                ASSERT_TRUE(sums.valid[at]) << legacy << " at " << r << "," << col;
                ASSERT_EQ(double(count), sums.values[at]) << legacy << " at " << r << "," << col;
            }
    }
}

}  // namespace
