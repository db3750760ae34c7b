// The filter's per-type kernels over the eight cell types: blocks with ragged edges, NoData
// cells and four planes, checked cell by cell against the rule applied to the unfiltered
// cells; row ranges with a caller's mask.
#include "tests/filters/filter_fixture.h"

#include "filters/filter_kernels.h"
#include "platform/com/safearray.h"

#include <cmath>
#include <map>
#include <type_traits>

namespace {

using dalk::test::Cells;
using dalk::test::Impl;
using dalk::test::CellTypes;
using dalk::test::NewFilter;
using dalk::test::PixelTypeOf;

template <class T>
class FilterKernels : public ::testing::Test {};
TYPED_TEST_SUITE(FilterKernels, CellTypes);

// The unfiltered cells are read once; then each setup attaches a new filter, reads the raster
// block by block and compares every cell with the rule applied to its unfiltered value.
TYPED_TEST(FilterKernels, BlocksMatchTheRuleOnEveryPlane) {
    using T = TypeParam;
    constexpr rstPixelType type = PixelTypeOf<T>::value;
    constexpr bool isFloat = std::is_floating_point_v<T>;
    // Signed types start at -10 so that negative keys are looked up as well; unsigned types start
    // at 0.
    constexpr double shift = std::is_signed_v<T> ? -10.0 : 0.0;
    const LONG width = 7, height = 5, bands = 4;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (LONG b = 0; b < bands; ++b)
        for (LONG i = 0; i < width * height; ++i) {
            // 7 shares no factor with 40, so the 35 cells of a band hold 35 different values. In
            // band 0 cell 0 gives 0 and cell 17 gives 119 % 40 = 39, the two ends of the range.
            // The 13 per band makes the planes differ, and the 0.25 gives float cells a fraction
            // to drop.
            values.push_back(double((b * 13 + i * 7) % 40) + shift + (isFloat ? 0.25 : 0.0));
            valid.push_back((i + b) % 6 != 1);  // band 0 keeps the whole value range valid
        }
    auto raster = dalk::test::MakeMemRaster(type, width, height, values, valid, dalk::test::RasterOptions().Bands(bands));
    std::string literal = "VALUE:int, CODE:int";
    // One row for each whole value the cells can have, so no valid cell misses the table. With the
    // shift of -10 the rows run from -10, CODE -19, to 29, CODE 59.
    for (int v = int(shift); v < 40 + int(shift); ++v) literal += "\n" + std::to_string(v) + ", " + std::to_string(v * 2 + 1);
    auto table = dalk::test::MakeTable(literal);
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    const auto before = dalk::test::ReadAll(raster.raster.Get());

    auto inClause = [](double v) { return v >= 5 && v < 20; };
    struct Setup {
        const char* name;
        bool binary;
        bool field;
        int32_t mode;
    };
    // Only the binary setup depends on the cell type: integer cells use the bitmap, float cells
    // the binary remap.
    const Setup setups[] = {
        {"where clause", false, false, RasterTableFilter::kIdenticalRemap},
        {"binary where clause", true, false, isFloat ? RasterTableFilter::kBinaryRemap : RasterTableFilter::kBinaryBitmap},
        {"numeric field", false, true, RasterTableFilter::kNumericLut},
    };
    for (const Setup& setup : setups) {
        SCOPED_TRACE(setup.name);
        auto filter = NewFilter();
        // The field is a temporary, but it lives until the whole expression ends, so the raw
        // pointer is good during Init.
        ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), setup.field ? dalk::test::FieldNamed(table.Get(), L"CODE").Get() : nullptr));
        if (!setup.field) filter->SetSelectCursorOrWhereClause(nullptr, BString(L"VALUE GE 5 AND VALUE LT 20"));
        filter->put_BinaryOutput(setup.binary ? VARIANT_TRUE : 0);
        ASSERT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), filter.Get()));
        // Blocks of 3 x 2 cells: the last column and row of blocks are cut by the edge.
        for (LONG row = 0; row < height; row += 2)
            for (LONG column = 0; column < width; column += 3) {
                // 7 columns split into 3, 3 and 1, and 5 rows into 2, 2 and 1, so the corner block
                // is a single cell.
                const LONG w = std::min<LONG>(3, width - column), h = std::min<LONG>(2, height - row);
                const auto got = dalk::test::ReadBlock(raster.raster.Get(), column, row, w, h);
                ASSERT_EQ(size_t(bands), got.size());
                for (LONG b = 0; b < bands; ++b)
                    for (LONG r = 0; r < h; ++r)
                        for (LONG c = 0; c < w; ++c) {
                            // From block position to raster cell: in the block at column 3, row 2,
                            // the cell r = 1, c = 2 is 3 * 7 + 5 = 26. The index into the block
                            // itself uses its own width w, which is smaller at the edge.
                            const size_t at = size_t((row + r) * width + column + c);
                            const double v = before[size_t(b)].values[at];
                            const bool ok = before[size_t(b)].valid[at] != 0;
                            double wantValue = v;
                            bool wantValid = ok;
                            // The field lookup truncates toward zero, so a float cell of -9.75 has
                            // the key -9 and gives CODE -17. Binary output changes the value and
                            // leaves the cell valid; a plain clause changes validity alone.
                            if (ok && setup.field) wantValue = std::trunc(v) * 2 + 1;
                            else if (ok && setup.binary) wantValue = inClause(v) ? 1 : 0;
                            else if (ok) wantValid = inClause(v);
                            const size_t cell = size_t(r * w + c);
                            EXPECT_EQ(wantValid, got[size_t(b)].valid[cell] != 0) << "band " << b << " cell " << at;
                            // Cells that were NoData before must come back with their value
                            // untouched. Cells the filter itself turned into NoData are not
                            // compared, as their value is not part of the rule.
                            if (wantValid || !ok) {
                                EXPECT_EQ(wantValue, got[size_t(b)].values[cell]) << "band " << b << " cell " << at;
                            }
                        }
            }
        // Checked after the reads, because the attached filter builds, and so settles its mode,
        // when it meets its first block.
        EXPECT_EQ(setup.mode, Impl(filter.Get())->GetMode());
        dalk::test::Attach(raster.raster.Get(), nullptr);
    }
}

// The cells of a host block plane, written in place.
template <class T>
T* PlaneCells(IPixelBlock3* block, LONG plane) {
    // The by-reference call exposes the block's own array, so writes reach the block after the
    // holder is gone. The pointer is usable only while the block lives, and T must match the
    // block's pixel type.
    dalk::VariantHolder data;
    EXPECT_EQ(S_OK, block->get_PixelDataByRef(plane, &data));
    return static_cast<T*>(dalk::host::PlaneArrayOf(data)->pvData);
}
// One bit per cell, highest bit first, set for valid: cell 4 is 0x80 >> 4 in byte 0.
uint8_t* PlaneMask(IPixelBlock3* block, LONG plane) {
    dalk::VariantHolder mask;
    EXPECT_EQ(S_OK, block->get_NoDataMaskByRef(plane, &mask));
    return static_cast<uint8_t*>(dalk::host::PlaneArrayOf(mask)->pvData);
}

// Four planes of one block: without a mask each plane is tested against its own; with one,
// every plane is. Only the rows asked for change.
TEST(FilterKernelRows, RowRangesAndACallersMask) {
    // This raster only gives the filter its pixel type and values; the rows are filtered in a
    // separate 3 x 4 block.
    auto raster = dalk::test::MakeMemRaster(PT_UCHAR, 2, 2, {1, 2, 3, 4});
    auto table = dalk::test::MakeTable("VALUE:int, CODE:int\n1, 11\n2, 12\n3, 13\n4, 14");
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    auto filter = NewFilter();
    ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), dalk::test::FieldNamed(table.Get(), L"CODE").Get()));
    RasterTableFilter* impl = Impl(filter.Get());
    // Nothing is read through the raster here, so the filter has to be built by hand before
    // FilterRowRange is called.
    ASSERT_EQ(S_OK, impl->InitFilter());
    ASSERT_EQ(RasterTableFilter::kNumericLut, impl->GetMode());

    const LONG width = 3, height = 4, planes = 4;
    for (bool givenMask : {false, true}) {
        SCOPED_TRACE(givenMask ? "caller's mask" : "own masks");
        auto block = dalk::host::CreatePixelBlock(width, height, PT_UCHAR, planes);
        uint8_t callerMask[2] = {0xFF, 0xFF};
        // Gives 0xF7: the fifth bit is clear, all others are set. The 12 cells need two bytes.
        callerMask[0] = static_cast<uint8_t>(~(0x80u >> 4));  // cell 4 (row 1) invalid
        for (LONG p = 0; p < planes; ++p) {
            uint8_t* cells = PlaneCells<uint8_t>(block.Get(), p);
            for (LONG i = 0; i < width * height; ++i) cells[i] = uint8_t(1 + (i + p) % 4);
            uint8_t* mask = PlaneMask(block.Get(), p);
            // Planes 0 to 3 lose cells 3 to 6, all within the filtered rows. Under the caller's
            // mask these same cells, except cell 4, must be remapped all the same, which shows
            // that the plane's own mask is ignored.
            mask[(p + 3) >> 3] = static_cast<uint8_t>(mask[(p + 3) >> 3] & ~(0x80u >> ((p + 3) & 7)));  // cell p+3 invalid
        }
        ASSERT_EQ(S_OK, impl->FilterRowRange(1, 2, block.Get(), givenMask ? callerMask : nullptr));
        for (LONG p = 0; p < planes; ++p) {
            const Cells got = dalk::test::BlockCells(block.Get(), p);
            for (LONG i = 0; i < width * height; ++i) {
                const double v = 1 + (i + p) % 4;
                // Cells 3 to 8, the two middle rows; the first and last row must keep their
                // values.
                const bool inRows = i >= width && i < 3 * width;
                const bool ok = givenMask ? i != 4 : i != p + 3;
                // CODE is VALUE + 10, so a filtered 3 becomes 13; a masked cell keeps its 3.
                EXPECT_EQ(inRows && ok ? 10 + v : v, got.values[size_t(i)]) << "plane " << p << " cell " << i;
            }
        }
    }
}

// Linear scans up to the cut-off and halving searches beyond it find the same entries.
TEST(FilterKernelRanges, LinearAndHalvingSearchesAgree) {
    // With a cut-off of 6, six entries are the last linear case and seven the first halving one;
    // the cut-off of 1000 keeps every count linear.
    for (int count : {6, 7, 40}) {
        std::vector<double> low, high;
        for (int i = 0; i < count; ++i) {
            low.push_back(i * 10.0);
            // Widths go 0, 2.5, 5: the first entries are [0, 0], [10, 12.5] and [20, 25]. They
            // never overlap, so at most one matches, and the gaps between them must give -1.
            high.push_back(i * 10.0 + (i % 3) * 2.5);
        }
        // Steps of 0.5 are exact in binary, so the inclusive ends are hit precisely: 12.5 finds
        // entry 1 and 13 finds none. The run starts below the first entry and ends past the last.
        for (double v = -5; v < count * 10.0 + 5; v += 0.5) {
            int64_t want = -1;
            for (int i = 0; i < count; ++i)
                if (low[size_t(i)] <= v && v <= high[size_t(i)]) want = i;
            EXPECT_EQ(want, dalk::filter_kernels::FindRange(v, low.data(), high.data(), count, 6)) << count << " at " << v;
            EXPECT_EQ(want, dalk::filter_kernels::FindRange(v, low.data(), high.data(), count, 1000)) << count << " at " << v;
        }
    }
}

}  // namespace
