// The raster core: mask views, conversion between pixel types, NoData burn-in, windows,
// array elements and settings.
#include "platform/bexhold/bexhold.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

using namespace dalk::host;

namespace {

// Exercises the host's raster helpers on small blocks built in memory, with cell values and mask
// bytes chosen so that results can be worked out by hand. Doubles and MaskOf give direct pointers
// into a block's plane, which the tests use both to set up input and to see what a helper wrote
// back. Cells are read in row-major order, and a set mask bit means a valid cell. The last tests
// turn to settings lookup and to walking a dataset with an operator.
double* Doubles(IPixelBlock3* block, LONG plane = 0) {
    dalk::VariantHolder v;
    block->get_PixelDataByRef(plane, &v);
    return static_cast<double*>(PlaneArrayOf(v)->pvData);
}
// The VARIANT is gone on return, but the array belongs to the block, so the pointer holds as long
// as the block keeps that array. Callers must therefore keep the block alive.
uint8_t* MaskOf(IPixelBlock3* block, LONG plane = 0) {
    dalk::VariantHolder v;
    block->get_NoDataMaskByRef(plane, &v);
    return static_cast<uint8_t*>(PlaneArrayOf(v)->pvData);
}

TEST(BitMask, MostSignificantBitFirstAndCountsCellsOnly) {
    uint8_t bytes[2] = {0x00, 0x00};
    // 13 cells need two bytes: eight bits in the first, five in the second, and three bits of
    // padding.
    BitMask mask(13, 1, bytes);
    mask.Set(0, 0, true);
    // Cell 9 is bit 1 of byte 1, counted from the top: 0x80 >> 1 = 0x40.
    mask.Set(9, 0, true);
    EXPECT_EQ(bytes[0], 0x80);
    EXPECT_EQ(bytes[1], 0x40);
    bytes[1] |= 0x07;  // padding bits past cell 12 must not count
    EXPECT_EQ(mask.CountValidBits(), 2);
    mask.SetAll(true);
    // Five cells fall in this byte, giving 1111 1000; SetAll also cleared the padding bits set
    // above.
    EXPECT_EQ(bytes[1], 0xF8);
    EXPECT_EQ(mask.CountValidBits(), 13);
}

TEST(BitMask, IntersectKeepsCellsValidInBothAndWritesIntoTheBlock) {
    auto a = CreatePixelBlock(4, 2, PT_UCHAR);
    auto b = CreatePixelBlock(4, 2, PT_UCHAR);
    // 0xCA is 1100 1010 and 0x9C is 1001 1100, so the intersection is 1000 1000 (0x88): cells 0
    // and 4 stay valid.
    MaskOf(a.Get())[0] = 0xCA;
    MaskOf(b.Get())[0] = 0x9C;
    BitMask ma(a.Get(), 0), mb(b.Get(), 0);
    ASSERT_TRUE(ma.IsValid());
    ASSERT_EQ(ma.Intersect(mb, 0, 0, 0, 0, 0, 0), S_OK);
    EXPECT_EQ(MaskOf(a.Get())[0], 0xCA & 0x9C);
    EXPECT_EQ(ma.CountValidBits(), std::popcount(unsigned(0xCA & 0x9C)));
    auto small = CreatePixelBlock(2, 2, PT_UCHAR);
    EXPECT_EQ(ma.Intersect(BitMask(small.Get(), 0), 0, 0, 0, 0, 0, 0), E_INVALIDARG);
    // A constructor has no HRESULT to return, so a plane that the block lacks is reported through
    // IsValid.
    EXPECT_FALSE(BitMask(a.Get(), 1).IsValid());
}

struct ConvertCase {
    double value;
    rstPixelType target;
};

TEST(Convert, ClampsRoundsAndTurnsNaNIntoNoData) {
    const ConvertCase cases[] = {
        {-5, PT_UCHAR},        {300, PT_UCHAR},      {2.5, PT_UCHAR},         {-2.5, PT_CHAR},
        {-129, PT_CHAR},       {1e6, PT_SHORT},      {-1e6, PT_USHORT},       {4.4e9, PT_ULONG},
        {-3e9, PT_LONG},       {1e39, PT_FLOAT},     {-1e39, PT_FLOAT},       {0.1, PT_FLOAT},
        {7, PT_U1},            {7, PT_U2},           {70, PT_U4},             {-1e30, PT_LONGLONG},
        {1234.5678, PT_DOUBLE}, {std::nan(""), PT_LONG},
    };
    const LONG n = LONG(std::size(cases));
    auto in = CreatePixelBlock(n, 1, PT_DOUBLE);
    // Doubles casts without checking the type, so the input block must be PT_DOUBLE.
    for (LONG i = 0; i < n; ++i) Doubles(in.Get())[i] = cases[i].value;
    for (LONG i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // The output has the full width because Convert needs blocks of equal size; all values are
        // converted, but only column i was chosen for this target.
        auto out = CreatePixelBlock(n, 1, cases[i].target);
        ASSERT_TRUE(out);
        ASSERT_EQ(Convert(in.Get(), out.Get(), 0), S_OK);
        dalk::test::Cells cells = dalk::test::BlockCells(out.Get());
        double v = cases[i].value;
        if (std::isnan(v)) {
            EXPECT_EQ(cells.valid[size_t(i)], 0);
            continue;
        }
        PixelRange range = PixelTypeRange(cases[i].target);
        // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
        double expected = IsIntegerPixelType(cases[i].target) ? std::round(v) : v;
        // Clamping follows rounding, so 300 for PT_UCHAR becomes 255.
        expected = std::fmin(range.max, std::fmax(range.min, expected));
        // 0.1 has no exact float form, so the expected value must pass through float before the
        // exact comparison.
        if (cases[i].target == PT_FLOAT) expected = double(float(expected));
        EXPECT_EQ(cells.values[size_t(i)], expected) << v;
        EXPECT_EQ(cells.valid[size_t(i)], 1);
    }
    auto wrongSize = CreatePixelBlock(2, 1, PT_LONG);
    EXPECT_EQ(Convert(in.Get(), wrongSize.Get(), 0), E_INVALIDARG);
}

TEST(Mask, BurnsNoDataIntoInvalidCellsOfEachPlane) {
    auto block = CreatePixelBlock(3, 1, PT_DOUBLE, 2);
    for (LONG p = 0; p < 2; ++p) {
        for (int i = 0; i < 3; ++i) Doubles(block.Get(), p)[i] = i + 1;
        // 0xA0 is 1010 0000: cells 0 and 2 are valid.
        MaskOf(block.Get(), p)[0] = 0xA0;  // cell 1 invalid
    }
    dalk::VariantHolder noData;
    ASSERT_EQ(MakeNoData(dalk::VariantHolder(-9.0), PT_DOUBLE, &noData), S_OK);
    ASSERT_EQ(Mask(noData, block.Get()), S_OK);
    EXPECT_EQ(Doubles(block.Get(), 0)[1], -9.0);
    EXPECT_EQ(Doubles(block.Get(), 1)[1], -9.0);
    EXPECT_EQ(Doubles(block.Get(), 1)[2], 3.0);
    // One byte per plane, where nonzero selects the plane for burning.
    const uint8_t onlySecond[2] = {0, 1};
    // Cell 1 is still invalid in the mask, so only the plane selection can keep this 5 from being
    // overwritten.
    Doubles(block.Get(), 0)[1] = 5;
    ASSERT_EQ(Mask(dalk::VariantHolder(-1.0), onlySecond, block.Get()), S_OK);
    EXPECT_EQ(Doubles(block.Get(), 0)[1], 5.0);
    EXPECT_EQ(Doubles(block.Get(), 1)[1], -1.0);
}

TEST(Subset, CopiesAWindowAndMarksCellsOutsideInvalid) {
    auto source = CreatePixelBlock(3, 2, PT_DOUBLE);
    for (int i = 0; i < 6; ++i) Doubles(source.Get())[i] = i;
    auto out = CreatePixelBlock(2, 2, PT_DOUBLE);
    // The window starts at column 2, row 1 and would reach column 3 and row 2. Only its first cell
    // lies inside the 3 x 2 source, at index 1 * 3 + 2 = 5, which is also its value.
    ASSERT_EQ(Subset(2, 1, source.Get(), out.Get()), S_OK);
    dalk::test::Cells cells = dalk::test::BlockCells(out.Get());
    EXPECT_EQ(cells.valid, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(cells.values[0], 5);
    auto other = CreatePixelBlock(2, 2, PT_FLOAT);
    // Equal sizes but different pixel types: Subset copies cells and does not convert them.
    EXPECT_EQ(Subset(0, 0, source.Get(), other.Get()), E_INVALIDARG);
}

TEST(NoDataElements, ArraysScalarsAndEmpty) {
    dalk::VariantHolder array;
    array.vt = VT_ARRAY | VT_R8;
    array.parray = SafeArrayCreateVector(VT_R8, 0, 2);
    static_cast<double*>(array.parray->pvData)[0] = 1.5;
    static_cast<double*>(array.parray->pvData)[1] = -2.5;
    dalk::VariantHolder e;
    ASSERT_EQ(GetNoDataElement(array, 1, &e), S_OK);
    EXPECT_EQ(e.dblVal, -2.5);
    ASSERT_EQ(GetNoDataElement(array, 7, &e), S_OK);  // past the end: the last element
    EXPECT_EQ(e.dblVal, -2.5);
    // Unlike GetNoDataElement, this lookup is strict: index 2 of a two-element array is an error.
    EXPECT_EQ(GetSafeArrayElement(array, 2, &e), DISP_E_BADINDEX);
    // A scalar serves whatever index is asked for, and keeps its own type.
    ASSERT_EQ(GetNoDataElement(dalk::VariantHolder(int32_t(4)), 3, &e), S_OK);
    EXPECT_EQ(e.lVal, 4);
    // S_FALSE is a success code, so a FAILED check would miss it; callers must compare with S_OK
    // to know that an element was found.
    EXPECT_EQ(GetNoDataElement(dalk::VariantHolder(), 0, &e), S_FALSE);
}

TEST(MakeNoData, ClampsToTheTypeAndUsesItsVariantType) {
    dalk::VariantHolder v;
    ASSERT_EQ(MakeNoData(-1e9, PT_SHORT, &v), S_OK);
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, -32768);
    ASSERT_EQ(MakeNoData(256.0, PT_UCHAR, &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI1);
    EXPECT_EQ(v.bVal, 255);
    double lo = 0, hi = 0;
    ASSERT_EQ(QueryMinMax(PT_CHAR, &lo, &hi), S_OK);
    EXPECT_EQ(lo, -128);
    EXPECT_EQ(hi, 127);
    EXPECT_EQ(QueryMinMax(PT_UNKNOWN, &lo, &hi), E_INVALIDARG);
}

TEST(RasterRegistry, EnvironmentThenFileThenDefault) {
    const std::string file = dalk::test::TempFolder() + "/settings.txt";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before any lookup reads it.
    std::ofstream(file) << "# comment\ngrid.max_table_range = 1234\nother = x\n";
    const std::wstring wfile(file.begin(), file.end());
    // The environment wins over the file, so a value left in it would hide the results checked
    // next.
    unsetenv("GRID_MAX_TABLE_RANGE");
    EXPECT_EQ(RasterRegistry(L"").GetStringAsLong(L"grid.max_table_range"), 65536);
    EXPECT_EQ(RasterRegistry(wfile).GetStringAsLong(L"grid.max_table_range", 5), 1234);
    EXPECT_EQ(RasterRegistry(wfile).GetStringAsLong(L"other", 5), 5);  // not a number
    // The variable name is the key in upper case with the dot as an underscore; its 77 beats the
    // 1234 in the file.
    setenv("GRID_MAX_TABLE_RANGE", "77", 1);
    EXPECT_EQ(RasterRegistry(wfile).GetStringAsLong(L"grid.max_table_range", 5), 77);
    unsetenv("GRID_MAX_TABLE_RANGE");
}

struct CountingOperator : ForeachOperator {
    int before = 0, nodes = 0;
    HRESULT BeforeOperate(IUnknown*) override { ++before; return S_OK; }
    // The count is kept across walks, so the first node ever visited succeeds and each later one
    // aborts.
    HRESULT Operate(IUnknown*) override { ++nodes; return nodes > 1 ? E_ABORT : S_OK; }
};

TEST(ForeachDataset, VisitsTheTreeAndStopsOnAFailure) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 1, 1, {1});
    CountingOperator op;
    EXPECT_EQ(ForeachDataset(r.dataset.Get(), op), S_OK);
    EXPECT_EQ(op.before, 1);
    EXPECT_EQ(op.nodes, 1);
    // Uses the pointer overload with the same op. Its node count goes from 1 to 2, so Operate
    // fails and the walk must pass E_ABORT back.
    EXPECT_EQ(ForeachDataset(r.dataset.Get(), &op), E_ABORT);
    EXPECT_EQ(ForeachDataset(nullptr, op), E_POINTER);
}

}  // namespace
