// Neighbourhood definitions: shape x units x cell size -> the four texts, the extent in
// cells and the cell count (against a brute-force membership test), kernel files of
// kernel, low-pass and high-pass shapes, and the failures.
#include "tests/filters/remap_fixture.h"

#include "filters/raster_neighborhood.h"
#include "platform/com/safearray.h"
#include "tests/support/table_literal.h"

#include <cmath>
#include <filesystem>
#include <functional>

namespace dalk::test {
namespace {

ComPtr<IRasterNeighborhood2> NewNeighborhood() {
    return MakeRemap<IRasterNeighborhood2>(kClsidRasterNeighborhood);
}

// Runs one of the four text getters, chosen by member pointer, and checks its result code. The
// text is returned even when a failure is expected, because some calls fail and still hand back
// text that the caller wants to compare.
std::wstring Text(HRESULT (IRasterNeighborhoodPrivate::*query)(double, BSTR*), IRasterNeighborhoodPrivate* p,
                  double cellSize, HRESULT expected = S_OK) {
    BString text;
    EXPECT_EQ(expected, (p->*query)(cellSize, &text));
    return text.c_str();
}

// Membership of a cell (dr, dc from the centre) in the shape, written out plainly.
using Member = std::function<bool(int dr, int dc)>;

// The edge is inclusive and the distance is squared, so no square root can round a cell in or out.
// Disc(3) holds 29 cells: 7 in the middle row, 5 in each of the next two rows on either side, and
// 1 at the top and bottom.
Member Disc(int r) {
    return [r](int dr, int dc) { return dr * dr + dc * dc <= r * r; };
}
// Both radii are inclusive. Ring(1, 2) drops only the centre from the 13 cells of Disc(2) and
// leaves 12, while Ring(0, 1) keeps the centre and has 5.
Member Ring(int inner, int outer) {
    return [=](int dr, int dc) {
        int d2 = dr * dr + dc * dc;
        return inner * inner <= d2 && d2 <= outer * outer;
    };
}
// dr grows downwards; angles count anticlockwise from the east.
Member Sector(int r, double start, double end) {
    return [=](int dr, int dc) {
        if (dr * dr + dc * dc > r * r) return false;
        // The centre has no direction, so it belongs to the wedge whatever the angles are.
        if (dr == 0 && dc == 0) return true;
        double angle = std::atan2(-static_cast<double>(dr), static_cast<double>(dc)) * 180.0 / M_PI;
        // Brings the result of atan2 into 0 to 360. The west axis needs this too: negating a zero
        // row gives -0.0, atan2 then returns -180, and the sum is the expected 180.
        if (angle < 0) angle += 360.0;
        // Due north and due south get exact angles, so a wedge that starts or ends at 90 or 270
        // does not depend on the rounding of the conversion from radians.
        if (dc == 0) angle = dr < 0 ? 90.0 : 270.0;
        // An end at or before the start means the wedge passes through east. 270 to 90 becomes 270
        // to 450, and a cell at 45 degrees is then found by the second test below as 405.
        double e = end <= start ? end + 360.0 : end;
        return (angle >= start && angle <= e) || (angle + 360.0 >= start && angle + 360.0 <= e);
    };
}

// One row of the table: a setter call, the cell size given to every getter, and what the getters
// must return. Rows come before columns here although the rectangle setter takes its width first,
// so SetRectangle(5, 3) expects 3 rows and 5 columns.
struct ShapeCase {
    const char* name;
    std::function<void(IRasterNeighborhood2*)> set;
    double cellSize;
    // The legacy texts separate values with spaces and the tool texts with commas. Each comes once
    // in cells, where sizes are rounded, and once in map units, where they are not.
    std::wstring legacyCells, legacyMap, toolCells, toolMap;
    LONG rows, columns;
    Member member;  // null: every cell of the extent
};

TEST(Neighborhood, ShapesUnitsAndCellSizes) {
    const LONG kCells = kNbrCells, kMap = kNbrMapUnits;
    // A radius that is not a number is expected to turn into 3. The map unit text also says 3 at a
    // cell size of 10, so the replacement is not scaled.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sizes convert through the cell size: a circle of 2.6 cells at 1.5 is 3.9000000000000004 map
    // units, printed with 17 digits, and rounds to 3 cells. A half is not treated alike
    // everywhere: a rectangle side of 4.5 gives 5, but a circle of 25 map units at cell size 10,
    // which is 2.5 cells, gives 2. Rings with equal radii are opened by one cell in the cell texts
    // only: 2 2 becomes 1 2, and 0 0 becomes 0 1. Wedge angles are never scaled.
    const std::vector<ShapeCase> cases = {
        {"default", [](auto*) {}, 10, L"Rectangle 3 3", L"Rectangle 30 30", L"Rectangle, 3 , 3", L"Rectangle, 30 , 30", 3, 3, nullptr},
        {"rectangle in cells", [=](auto* n) { n->SetRectangle(5, 3, kCells); }, 2, L"Rectangle 5 3", L"Rectangle 10 6",
         L"Rectangle, 5 , 3", L"Rectangle, 10 , 6", 3, 5, nullptr},
        {"rectangle in map units", [=](auto* n) { n->SetRectangle(50, 30, kMap); }, 10, L"Rectangle 5 3",
         L"Rectangle 50 30", L"Rectangle, 5 , 3", L"Rectangle, 50 , 30", 3, 5, nullptr},
        {"rectangle rounds half up", [=](auto* n) { n->SetRectangle(4.5, 2.49, kCells); }, 1, L"Rectangle 5 2",
         L"Rectangle 4.5 2.49", L"Rectangle, 5 , 2", L"Rectangle, 4.5 , 2.49", 2, 5, nullptr},
        {"circle 2.6", [=](auto* n) { n->SetCircle(2.6, kCells); }, 1.5, L"Circle 3", L"Circle 3.9000000000000004",
         L"Circle, 3", L"Circle, 3.9000000000000004", 7, 7, Disc(3)},
        {"circle 1", [=](auto* n) { n->SetCircle(1, kCells); }, 1, L"Circle 1", L"Circle 1", L"Circle, 1", L"Circle, 1", 3, 3,
         Disc(1)},
        {"circle in map units", [=](auto* n) { n->SetCircle(25, kMap); }, 10, L"Circle 2", L"Circle 25", L"Circle, 2",
         L"Circle, 25", 5, 5, Disc(2)},
        {"circle NaN", [=](auto* n) { n->SetCircle(nan, kMap); }, 10, L"Circle 3", L"Circle 3", L"Circle, 3", L"Circle, 3", 7,
         7, Disc(3)},
        {"annulus 1.2 3.7", [=](auto* n) { n->SetAnnulus(1.2, 3.7, kCells); }, 10, L"Annulus 1 4", L"Annulus 12 37",
         L"Annulus, 1 , 4", L"Annulus, 12 , 37", 9, 9, Ring(1, 4)},
        {"annulus 1 2", [=](auto* n) { n->SetAnnulus(1, 2, kCells); }, 1, L"Annulus 1 2", L"Annulus 1 2", L"Annulus, 1 , 2",
         L"Annulus, 1 , 2", 5, 5, Ring(1, 2)},
        {"annulus equal radii", [=](auto* n) { n->SetAnnulus(2, 2, kCells); }, 1, L"Annulus 1 2", L"Annulus 2 2",
         L"Annulus, 1 , 2", L"Annulus, 2 , 2", 5, 5, Ring(1, 2)},
        {"annulus zero", [=](auto* n) { n->SetAnnulus(0, 0, kCells); }, 1, L"Annulus 0 1", L"Annulus 0 0", L"Annulus, 0 , 1",
         L"Annulus, 0 , 0", 3, 3, Ring(0, 1)},
        {"wedge 2 0 90", [=](auto* n) { n->SetWedge(2, 0, 90, kCells); }, 5, L"Wedge 2 0 90", L"Wedge 10 0 90",
         L"Wedge, 2 , 0 , 90", L"Wedge, 10 , 0 , 90", 5, 5, Sector(2, 0, 90)},
        {"wedge through north", [=](auto* n) { n->SetWedge(3, 270, 90, kCells); }, 1, L"Wedge 3 270 90",
         L"Wedge 3 270 90", L"Wedge, 3 , 270 , 90", L"Wedge, 3 , 270 , 90", 7, 7, Sector(3, 270, 90)},
        {"wedge in map units", [=](auto* n) { n->SetWedge(40, 45.5, 200, kMap); }, 10, L"Wedge 4 45.5 200",
         L"Wedge 40 45.5 200", L"Wedge, 4 , 45.5 , 200", L"Wedge, 40 , 45.5 , 200", 9, 9, Sector(4, 45.5, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto nbr = NewNeighborhood();
        c.set(nbr.Get());
        // This is a second interface on the same object, so the getters see the shape that the
        // setter has just stored.
        auto priv = As<IRasterNeighborhoodPrivate>(nbr);
        EXPECT_EQ(c.legacyCells, Text(&IRasterNeighborhoodPrivate::GetLegacyStringInCells, priv.Get(), c.cellSize));
        EXPECT_EQ(c.legacyMap, Text(&IRasterNeighborhoodPrivate::GetLegacyStringInMapUnits, priv.Get(), c.cellSize));
        EXPECT_EQ(c.toolCells, Text(&IRasterNeighborhoodPrivate::GetGPStringInCells, priv.Get(), c.cellSize));
        EXPECT_EQ(c.toolMap, Text(&IRasterNeighborhoodPrivate::GetGPStringInMapUnits, priv.Get(), c.cellSize));
        LONG rows = 0, columns = 0;
        // Stops the test on failure, because the rows and columns returned here drive the counting
        // loop below.
        ASSERT_EQ(S_OK, priv->ParseCellSize(c.cellSize, &rows, &columns));
        EXPECT_EQ(c.rows, rows);
        EXPECT_EQ(c.columns, columns);
        LONG expected = 0;
        // Round shapes have an odd extent, so integer division finds the centre: 7 / 2 is 3 and
        // the offsets run from -3 to 3. Without a member rule each cell of the extent counts.
        for (int r = 0; r < rows; ++r)
            for (int col = 0; col < columns; ++col)
                if (!c.member || c.member(r - rows / 2, col - columns / 2)) ++expected;
        // Starts at -1, which no shape can have as its count, so a getter that leaves the value
        // untouched is noticed.
        LONG count = -1;
        ASSERT_EQ(S_OK, priv->GetCellCount(c.cellSize, &count));
        EXPECT_EQ(expected, count);
    }
}

// Cell counts against the rule tested cell by cell, for wedges of many angles (the count
// works row by row), rings whose inner radius is the larger, and radii whose grid would not
// fit 32 bits (refused, at once, where the square of the grid used to overflow).
TEST(Neighborhood, CountsOfLargeAndOddShapes) {
    // Counts a wedge by visiting all cells of the square from -k to k. The work grows with the
    // square of k, so this is used for small radii only.
    auto cellRule = [](int64_t k, double start, double end) {
        // Equal angles also gain a full turn: 10 to 10 becomes 10 to 370, which is the whole disc.
        if (start >= end) end += 360.0;
        int64_t total = 0;
        for (int64_t dy = -k; dy <= k; ++dy)
            for (int64_t dx = -k; dx <= k; ++dx) {
                if (dx * dx + dy * dy > k * k) continue;
                // The centre takes the start angle, which is always inside the range, so it is
                // always counted.
                double a = start;
                if (dx == 0 && dy != 0) a = dy < 0 ? 90.0 : 270.0;
                else if (dx != 0) a = std::fmod(std::atan2(double(-dy), double(dx)) * 180.0 / M_PI + 360.0, 360.0);
                auto in = [&](double v) { return v >= start && v <= end; };
                // The angle is tried one turn up and one turn down as well, because the range may
                // leave 0 to 360. For 359 to 1 the range is 359 to 361, and the east axis, at
                // angle 0, is found as 360. The tests are joined by "or", so a cell adds at most
                // one.
                total += in(a) || in(a + 360.0) || in(a - 360.0);
            }
        return total;
    };
    // These pairs cover ranges through east, full turns, limits outside 0 to 360 and limits on or
    // just beside an axis. With 1e-9 to 180 - 1e-9 the east and west axes fall out, so a radius of
    // 1 leaves two cells: the centre and the one to the north.
    const double angles[][2] = {{0, 90}, {270, 90}, {45.5, 200}, {10, 10}, {359, 1}, {-30, 400},
                                {90, 90}, {180, 180}, {0, 360}, {90, 270}, {1e-9, 180 - 1e-9}, {200, 45.5}};
    // A radius of 0 is a grid of one cell, the centre, and must count 1 for every pair of angles.
    for (int64_t k : {0, 1, 2, 7, 60}) {
        for (const auto& [start, end] : angles) {
            SCOPED_TRACE(::testing::Message() << "wedge " << k << " " << start << " " << end);
            auto nbr = NewNeighborhood();
            nbr->SetWedge(double(k), start, end, kNbrCells);
            LONG count = -1;
            ASSERT_EQ(S_OK, As<IRasterNeighborhoodPrivate>(nbr)->GetCellCount(1, &count));
            EXPECT_EQ(cellRule(k, start, end), count);
        }
    }
    // A quarter of a wide wedge: the centre, both axes and the quadrant between them.
    {
        // The full grid would have 40001 by 40001 cells, about 1.6 billion, too many to visit one
        // by one.
        const int64_t k = 20000;
        int64_t quarter = 0;
        // Row dy holds the axis cell and floor(sqrt(k * k - dy * dy)) cells beside it. For k = 2
        // the rows give 3, 2 and 1, six cells in all.
        for (int64_t dy = 0; dy <= k; ++dy) quarter += int64_t(std::floor(std::sqrt(double(k * k - dy * dy)))) + 1;
        auto nbr = NewNeighborhood();
        nbr->SetWedge(double(k), 0, 90, kNbrCells);
        LONG count = -1;
        ASSERT_EQ(S_OK, As<IRasterNeighborhoodPrivate>(nbr)->GetCellCount(1, &count));
        EXPECT_EQ(quarter, count);
    }
    // The count field is the expected result code and expected is the value left in the output. A
    // ring with no cells is a success with 0, unlike the radii too large to count, which fail and
    // must also leave 0.
    struct Refused { const char* name; std::function<void(IRasterNeighborhood2*)> set; HRESULT count; LONG expected; };
    const Refused cases[] = {
        {"ring with the larger inner radius", [](auto* n) { n->SetAnnulus(3, 1, kNbrCells); }, S_OK, 0},
        {"circle of 3e9 cells", [](auto* n) { n->SetCircle(3e9, kNbrCells); }, E_FAIL, 0},
        {"circle of 1e300 cells", [](auto* n) { n->SetCircle(1e300, kNbrCells); }, E_FAIL, 0},
        {"wedge of 3e9 cells", [](auto* n) { n->SetWedge(3e9, 0, 90, kNbrCells); }, E_FAIL, 0},
        {"ring of 3e9 cells", [](auto* n) { n->SetAnnulus(1, 3e9, kNbrCells); }, E_FAIL, 0},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        auto nbr = NewNeighborhood();
        c.set(nbr.Get());
        // The -1 shows that a failing call sets the output to 0 itself.
        LONG count = -1;
        EXPECT_EQ(c.count, As<IRasterNeighborhoodPrivate>(nbr)->GetCellCount(1, &count));
        EXPECT_EQ(c.expected, count);
    }
}

// Builds a two-dimensional array variant with rows as the first dimension. A SAFEARRAY keeps the
// first dimension contiguous in memory, so storage is given column by column. It may hold at most
// rows * columns values, and type must be VT_I4 or VT_R8.
VariantHolder Kernel(VARTYPE type, LONG rows, LONG columns, const std::vector<double>& storage) {
    VariantHolder v;
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(columns), 0}};
    v.vt = VT_ARRAY | type;
    v.parray = SafeArrayCreate(type, 2, bounds);
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    for (size_t i = 0; i < storage.size(); ++i) {
        // The two element types differ in width, so the buffer has to be written through the
        // matching pointer type.
        if (type == VT_I4) static_cast<int32_t*>(data)[i] = static_cast<int32_t>(storage[i]);
        else static_cast<double*>(data)[i] = storage[i];
    }
    SafeArrayUnaccessData(v.parray);
    return v;
}

// Asks for the tool text, which is the shape name, a comma, a space and the path of the kernel
// file, and returns what follows the first separator. The characters are narrowed one by one,
// which suits plain ASCII paths only.
std::string KernelPathOf(IRasterNeighborhoodPrivate* priv) {
    BString tool;
    EXPECT_EQ(S_OK, priv->GetGPStringInCells(1, &tool));
    std::wstring text = tool.c_str();
    size_t comma = text.find(L", ");
    EXPECT_NE(std::wstring::npos, comma);
    std::wstring path = text.substr(comma + 2);
    return std::string(path.begin(), path.end());
}

TEST(Neighborhood, KernelValuesReadRowByRowInTextAndFile) {
    const std::string folder = NewTempFolder();
    ScopedTempDir tmp(folder);
    // Stored column by column: element (r, c) is storage[c * rows + r].
    const LONG rows = 2, columns = 3;
    // As rows this reads 1 0 5 and 2 4 6. The legacy text is therefore "Irregular 3 2 1 0 5; 2 4
    // 6", with the columns named before the rows, and the file has the same order with one line
    // per row.
    const std::vector<double> storage = {1, 2, 0, 4, 5, 6};
    // Integer and floating-point kernels must give the same text, file and counts.
    for (VARTYPE type : {VT_I4, VT_R8}) {
        SCOPED_TRACE(type);
        auto nbr = NewNeighborhood();
        ASSERT_EQ(S_OK, nbr->SetIrregular(rows, columns, Kernel(type, rows, columns, storage)));
        auto priv = As<IRasterNeighborhoodPrivate>(nbr);
        std::wstring legacy = L"Irregular 3 2";
        std::string file = "3 2\n";
        LONG nonZero = 0;
        for (LONG r = 0; r < rows; ++r) {
            if (r > 0) legacy += L";";
            for (LONG c = 0; c < columns; ++c) {
                double v = storage[static_cast<size_t>(c * rows + r)];
                legacy += L" " + std::to_wstring(static_cast<int>(v));
                file += " " + std::to_string(static_cast<int>(v));
                // An irregular kernel counts only its non-zero cells, 5 of the 6 here.
                nonZero += v != 0.0;
            }
            file += "\n";
        }
        EXPECT_EQ(legacy, Text(&IRasterNeighborhoodPrivate::GetLegacyStringInCells, priv.Get(), 1));
        std::string path = KernelPathOf(priv.Get());
        EXPECT_EQ(file, ReadFile(path));
        EXPECT_EQ(folder, std::filesystem::path(path).parent_path().string());
        // rfind with position 0 can match only at the start, so a result of 0 means that the file
        // name begins with "nbr".
        EXPECT_EQ(0u, std::filesystem::path(path).filename().string().rfind("nbr", 0));
        LONG extentRows = 0, extentColumns = 0, count = 0;
        ASSERT_EQ(S_OK, priv->ParseCellSize(1, &extentRows, &extentColumns));
        EXPECT_EQ(rows, extentRows);
        EXPECT_EQ(columns, extentColumns);
        ASSERT_EQ(S_OK, priv->GetCellCount(1, &count));
        EXPECT_EQ(nonZero, count);
        // As a weight kernel every cell counts.
        ASSERT_EQ(S_OK, nbr->SetWeight(rows, columns, Kernel(type, rows, columns, storage)));
        ASSERT_EQ(S_OK, priv->GetCellCount(1, &count));
        EXPECT_EQ(rows * columns, count);
    }
}

TEST(Neighborhood, FilterKernelFilesAreWrittenOncePerShape) {
    const std::string folder = NewTempFolder();
    ScopedTempDir tmp(folder);
    auto nbr = NewNeighborhood();
    auto priv = As<IRasterNeighborhoodPrivate>(nbr);
    ASSERT_EQ(S_OK, nbr->SetLowPass());
    std::string lowPass = KernelPathOf(priv.Get());
    EXPECT_EQ("3 3\n 1 1 1\n 1 1 1\n 1 1 1\n", ReadFile(lowPass));
    EXPECT_EQ(lowPass, KernelPathOf(priv.Get()));  // reused while the shape stays
    BString name;
    ASSERT_EQ(S_OK, priv->GetKernelName(&name));
    // The kernel name is the path of the same file behind three underscores, so asking for it must
    // not produce another file.
    EXPECT_EQ(L"___" + std::wstring(lowPass.begin(), lowPass.end()), name.c_str());
    EXPECT_EQ(L"LowPass", Text(&IRasterNeighborhoodPrivate::GetLegacyStringInCells, priv.Get(), 1));

    // Changing the filter on the same object must drop the remembered file, otherwise the low-pass
    // path would come back for the high-pass shape.
    ASSERT_EQ(S_OK, priv->SetFilter(2));
    std::string highPass = KernelPathOf(priv.Get());
    EXPECT_NE(lowPass, highPass);
    char row[128];
    // The expected rows are formatted with 17 digits as in the file, where -0.7 reads
    // -0.69999999999999996. The weights sum to zero: four times -0.7, four times -1 and 6.8 in the
    // centre.
    std::snprintf(row, sizeof row, " %.17g %.17g %.17g\n", -0.7, -1.0, -0.7);
    // Kept as a copy because the next call reuses the buffer for the middle row.
    std::string outer = row;
    std::snprintf(row, sizeof row, " %.17g %.17g %.17g\n", -1.0, 6.8, -1.0);
    EXPECT_EQ("3 3\n" + outer + row + outer, ReadFile(highPass));
    EXPECT_TRUE(std::filesystem::exists(lowPass));  // files are left in place
    LONG count = 0;
    ASSERT_EQ(S_OK, priv->GetCellCount(1, &count));
    EXPECT_EQ(9, count);
}

// The steps share one object on purpose: each failure is followed by another use of it, so the
// order of the blocks matters.
TEST(Neighborhood, FailuresKeepTheObjectUsable) {
    const std::string folder = NewTempFolder();
    ScopedTempDir tmp(folder);
    auto nbr = NewNeighborhood();
    auto priv = As<IRasterNeighborhoodPrivate>(nbr);
    // Gives the object a known shape, so that the refused kernel below can be seen to leave it
    // alone.
    nbr->SetCircle(2, kNbrCells);
    LONG shape = 0;

    // A kernel of text is refused before anything changes.
    EXPECT_EQ(E_FAIL, nbr->SetIrregular(1, 1, VariantHolder(L"1 2 3")));
    priv->get_ShapeType(&shape);
    EXPECT_EQ(kNbrCircle, shape);

    // An empty weight file is refused after the change.
    EXPECT_EQ(E_FAIL, nbr->SetWeightFile(BString(L"")));
    priv->get_ShapeType(&shape);
    EXPECT_EQ(kNbrWeight, shape);

    // A client's kernel file that is missing: the text still comes back; extent and count fail.
    const std::string missing = folder + "/my kernels/k.txt";
    ASSERT_EQ(S_OK, nbr->SetIrregularFile(BString(std::wstring(missing.begin(), missing.end()))));
    EXPECT_EQ(L"Irregular \"" + std::wstring(missing.begin(), missing.end()) + L"\"",
              Text(&IRasterNeighborhoodPrivate::GetLegacyStringInCells, priv.Get(), 1, E_FAIL));
    // The count starts at 7 to show that the failing call resets it to 0.
    LONG rows = 0, columns = 0, count = 7;
    EXPECT_EQ(E_FAIL, priv->ParseCellSize(1, &rows, &columns));
    EXPECT_EQ(E_FAIL, priv->GetCellCount(1, &count));
    EXPECT_EQ(0, count);

    // The same file, once there, is read for the extent and the count.
    std::filesystem::create_directories(folder + "/my kernels");
    // The first line gives columns and then rows, so this is one row of two cells. Only 3.5 is
    // non-zero, hence the count of 1.
    WriteFile(missing, "2 1\n 0 3.5\n");
    EXPECT_EQ(S_OK, priv->ParseCellSize(1, &rows, &columns));
    EXPECT_EQ(1, rows);
    EXPECT_EQ(2, columns);
    EXPECT_EQ(S_OK, priv->GetCellCount(1, &count));
    EXPECT_EQ(1, count);
    // A file with fewer values than its first line says cannot be counted.
    WriteFile(missing, "2 2\n 1 1\n");
    EXPECT_EQ(E_FAIL, priv->GetCellCount(1, &count));

    // Kernel values fewer than rows by columns are not read past their end.
    ASSERT_EQ(S_OK, nbr->SetWeight(3, 3, Kernel(VT_R8, 2, 2, {1, 2, 3, 4})));
    BString text;
    EXPECT_EQ(E_FAIL, priv->GetGPStringInCells(1, &text));
    // The tool text needs the kernel file, so it stays null, while the legacy text below still
    // names the shape although it fails too.
    EXPECT_EQ(nullptr, text.Get());
    EXPECT_EQ(L"Weight", Text(&IRasterNeighborhoodPrivate::GetLegacyStringInCells, priv.Get(), 1, E_FAIL));

    // A rectangle of no rows has no extent.
    nbr->SetRectangle(3, 0.2, kNbrCells);
    EXPECT_EQ(E_FAIL, priv->ParseCellSize(1, &rows, &columns));
    EXPECT_EQ(E_POINTER, priv->GetGPStringInCells(1, nullptr));
    EXPECT_EQ(E_POINTER, priv->GetCellCount(1, nullptr));
    double a = 0, b = 0, c = 0;
    LONG units = 0;
    EXPECT_EQ(S_OK, priv->GetDefaultWedge(&a, &b, &c, &units));
    // The default wedge has radius 3 and runs from 0 to 90 in cells, whatever shape is current;
    // here that is still the rectangle.
    EXPECT_EQ((std::vector<double>{3, 0, 90}), (std::vector<double>{a, b, c}));
    EXPECT_EQ(kNbrCells, units);
}

}  // namespace
}  // namespace dalk::test
