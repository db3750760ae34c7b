// The attribute-table filter end to end: configuration -> strategy mode and the cells every
// reader of the raster sees, checked cell by cell against the rule written out here; the
// properties of the output; failures of the build.
#include "tests/filters/filter_fixture.h"

#include <cmath>
#include <functional>
#include <map>
#include <thread>

namespace {

using dalk::test::Cells;
using dalk::test::FieldNamed;
using dalk::test::Impl;
using dalk::test::NewFilter;
using dalk::test::ReadAll;
using dalk::test::AsRemap;
using dalk::test::NumberRemapOf;
using dalk::test::SetQuery;
using dalk::test::StringRemapOf;

// (value, valid) of one cell after filtering.
struct Cell { double value; bool valid; };
using Rule = std::function<Cell(double value, bool valid)>;

// One row of a case table. `configure` sets up a new filter through its public setters, `mode` is
// the strategy GetMode must report once the filter has run, and `rule` gives the expected cell
// from the unfiltered value and validity.
struct Case {
    const char* name;
    std::function<void(IRasterTableFilter*, ITable*)> configure;
    int32_t mode;
    Rule rule;
};

// Passes a null cursor, because SetSelectCursorOrWhereClause returns E_FAIL when it gets both a
// cursor and a clause. EXPECT rather than ASSERT lets the helper be used inside the `configure`
// lambdas, and a refused clause is reported there while the case goes on.
void SetWhere(IRasterTableFilter* filter, const wchar_t* clause) {
    EXPECT_EQ(S_OK, filter->SetSelectCursorOrWhereClause(nullptr, BString(clause)));
}

// Runs every case on the raster: a fresh filter, configured, attached, read back whole and
// compared with the rule applied to the unfiltered cells.
void RunCases(const dalk::test::TestRaster& raster, ITable* table, const std::vector<Case>& cases) {
    // The baseline has to be read while no filter is attached, since every rule is applied to
    // these cells. That is why the loop below detaches its filter at the end of each pass.
    const auto before = ReadAll(raster.raster.Get());
    ASSERT_EQ(1u, before.size());
    for (const Case& c : cases) {
        // Puts the case name into failure messages, which otherwise would show only the cell index
        // and value shared by all cases.
        SCOPED_TRACE(c.name);
        // Settings such as the binary flag, field and remap stay on a filter, so a new one per
        // case keeps them out of the next case.
        auto filter = NewFilter();
        // No field is given here; cases that need one call SetField in `configure`, which runs
        // before the filter is attached and read.
        ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), nullptr));
        c.configure(filter.Get(), table);
        ASSERT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), filter.Get()));
        HRESULT read = S_OK;
        // Reading is what makes the attached filter choose its strategy and process the cells, so
        // the mode can be compared only after this call.
        const auto planes = ReadAll(raster.raster.Get(), &read);
        EXPECT_EQ(S_OK, read);
        EXPECT_EQ(c.mode, Impl(filter.Get())->GetMode());
        ASSERT_EQ(1u, planes.size());
        const Cells& got = planes[0];
        for (size_t i = 0; i < before[0].values.size(); ++i) {
            const double v = before[0].values[i];
            const Cell want = c.rule(v, before[0].valid[i] != 0);
            EXPECT_EQ(want.valid, got.valid[i] != 0) << "cell " << i << " value " << v;
            // The value is compared when the result should be valid, or when the cell was NoData
            // from the start. A valid cell that the filter turns into NoData is checked for
            // validity alone: with the selection 3 to 6, the cell holding 9 must become invalid,
            // but its leftover value is free. The NoData cell holding 5 must still hold 5
            // afterwards.
            if (want.valid || !before[0].valid[i]) {
                EXPECT_EQ(want.value, got.values[i]) << "cell " << i << " value " << v;
            }
        }
        // Takes the filter off so the raster gives plain cells again, both for the next case and
        // for a later RunCases call on the same raster, which reads its baseline anew.
        EXPECT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), nullptr));
    }
}

// Runs one 4 by 3 integer raster with a small value range through many configurations. The narrow
// range lets the filter use bitmaps and lookup tables; the wide-range test below covers the hash
// and range forms with similar settings.
TEST(RasterTableFilter, ConfigurationChoosesTheStrategyAndEveryReaderSeesItsCells) {
    const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The cell holding 5 is NoData although 5 lies inside the selection, the remap range and the
    // table. A filter that looked at the value without the mask would bring it back as valid, and
    // the rules would catch that.
    const std::vector<uint8_t> valid = {1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1};
    auto raster = dalk::test::MakeMemRaster(PT_LONG, 4, 3, values, valid);
    std::string literal = "VALUE:int, CODE:int, NAME:text(8)";
    const char* names[] = {"low", "mid", "high"};
    // Row v gets CODE 100 + v and a name by groups of four: (4 - 1) / 4 is 0 for "low", (5 - 1) /
    // 4 is 1 for "mid", (9 - 1) / 4 is 2 for "high". Row 12 has a null name instead, so the string
    // cases can check that a null text gives NoData.
    for (int v = 1; v <= 12; ++v)
        literal += "\n" + std::to_string(v) + ", " + std::to_string(100 + v) + ", " + (v == 12 ? "null" : names[(v - 1) / 4]);
    auto table = dalk::test::MakeTable(literal);
    dalk::test::AttachTable(raster.raster.Get(), table.Get());

    auto keep = [](double v, bool ok) { return Cell{v, ok}; };
    // Selects 3, 4, 5 and 6. The clauses in the cases describe the same set in different ways:
    // CODE > 102 AND CODE < 107 means codes 103 to 106, and VALUE GT 2 AND VALUE LT 7 gives the
    // same whole numbers.
    auto selected = [](double v) { return v >= 3 && v < 7; };
    // String fields come out as codes numbered from 1 in the order the texts first appear in the
    // table's rows, so "low" is 1, "mid" is 2 and "high" is 3.
    auto nameCode = [](double v) { return v <= 4 ? 1.0 : v <= 8 ? 2.0 : 3.0; };
    // The rules capture `selected` and `nameCode` by reference, so those lambdas must outlive the
    // RunCases call. The order of the cases does not matter, as each starts from a new filter.
    const std::vector<Case> cases = {
        {"nothing set", [](IRasterTableFilter*, ITable*) {}, RasterTableFilter::kPassThrough, keep},
        {"selection by a clause the table takes", [](IRasterTableFilter* f, ITable*) { SetQuery(f, L"VALUE >= 3 AND VALUE < 7"); },
         RasterTableFilter::kBitmap, [&](double v, bool ok) { return Cell{v, ok && selected(v)}; }},
        {"binary selection", [](IRasterTableFilter* f, ITable*) { SetQuery(f, L"VALUE >= 3 AND VALUE < 7"); f->put_BinaryOutput(VARIANT_TRUE); },
         RasterTableFilter::kBinaryBitmap, [&](double v, bool ok) { return ok ? Cell{selected(v) ? 1.0 : 0.0, true} : Cell{v, false}; }},
        {"where clause the table takes", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE >= 3 AND VALUE < 7"); },
         RasterTableFilter::kBitmap, [&](double v, bool ok) { return Cell{v, ok && selected(v)}; }},
        {"where clause on another field of the table", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"CODE > 102 AND CODE < 107"); },
         RasterTableFilter::kBitmap, [&](double v, bool ok) { return Cell{v, ok && selected(v)}; }},
        {"where clause the table refuses", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE GT 2 AND VALUE LT 7"); },
         RasterTableFilter::kIdenticalRemap, [&](double v, bool ok) { return Cell{v, ok && selected(v)}; }},
        {"binary where clause on integers", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE GT 2 AND VALUE LT 7"); f->put_BinaryOutput(VARIANT_TRUE); },
         RasterTableFilter::kBinaryBitmap, [&](double v, bool ok) { return ok ? Cell{selected(v) ? 1.0 : 0.0, true} : Cell{v, false}; }},
        {"binary where clause selecting nothing", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE GT 50"); f->put_BinaryOutput(VARIANT_TRUE); },
         RasterTableFilter::kBinaryRemap, [](double v, bool ok) { return ok ? Cell{0, true} : Cell{v, false}; }},
        {"numeric field", [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"CODE").Get()); },
         RasterTableFilter::kNumericLut, [](double v, bool ok) { return ok ? Cell{100 + v, true} : Cell{v, false}; }},
        {"string field", [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"NAME").Get()); },
         RasterTableFilter::kStringLut, [&](double v, bool ok) { return ok && v != 12 ? Cell{nameCode(v), true} : Cell{v, false}; }},
        {"value remap", [](IRasterTableFilter* f, ITable*) { f->SetRemap(AsRemap(NumberRemapOf({{3, 6, 100}}, {7})).Get(), 0); },
         RasterTableFilter::kValueRemap,
         [](double v, bool ok) { return !ok ? Cell{v, false} : v == 7 ? Cell{v, false} : Cell{v >= 3 && v <= 6 ? 100 : v, true}; }},
        {"value remap, misses as NoData, NoData output",
         [](IRasterTableFilter* f, ITable*) {
             // With an output value for NoData, the masked cell comes out valid as -1, even though
             // its stored 5 lies in the remapped range 3 to 6: the mask is looked at before the
             // remap. Valid cells outside the range, such as 7, become NoData because misses are
             // asked to do so.
             auto remap = AsRemap(NumberRemapOf({{3, 6, 100}}));
             remap->put_NoDataValue(-1);
             f->SetRemap(remap.Get(), VARIANT_TRUE);
         },
         RasterTableFilter::kValueRemap, [](double v, bool ok) { return !ok ? Cell{-1, true} : v >= 3 && v <= 6 ? Cell{100, true} : Cell{v, false}; }},
        {"string field with a string remap",
         [](IRasterTableFilter* f, ITable* t) {
             // "HIGH" has to match the table's "high", so the match ignores case. "mid" is in the
             // remap's NoData list, and the null name of row 12 has no text to look up; both give
             // NoData, leaving 1 for cells 1 to 4 and 3 for cells 9 to 11.
             f->SetField(FieldNamed(t, L"NAME").Get());
             f->SetRemap(AsRemap(StringRemapOf({{L"low", 1}, {L"HIGH", 3}}, {L"mid"})).Get(), 0);
         },
         RasterTableFilter::kStringRemapLut,
         [](double v, bool ok) { return ok && v != 12 && (v <= 4 || v > 8) ? Cell{v <= 4 ? 1.0 : 3.0, true} : Cell{v, false}; }},
        {"selection with a remap",
         [](IRasterTableFilter* f, ITable*) { SetQuery(f, L"VALUE >= 3 AND VALUE < 7"); f->SetRemap(AsRemap(NumberRemapOf({{4, 5, 40}})).Get(), 0); },
         RasterTableFilter::kNumericLut,
         [&](double v, bool ok) { return !ok || !selected(v) ? Cell{v, false} : Cell{v == 4 || v == 5 ? 40 : v, true}; }},
        {"value is null", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"  value  IS   null "); },
         RasterTableFilter::kValueIsNull, [](double, bool ok) { return Cell{ok ? 0.0 : 1.0, true}; }},
        {"value is not null", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE is NOT null"); },
         RasterTableFilter::kValueIsNotNull, [](double, bool ok) { return Cell{ok ? 1.0 : 0.0, true}; }},
    };
    RunCases(raster, table.Get(), cases);
}

// Value ranges too wide for tables and bitmaps: hash maps and range lists take over.
TEST(RasterTableFilter, WideValueRangesFallBackToHashesAndRanges) {
    // Three distinct values spread over 600 million: an array indexed by cell value would be
    // nearly empty, so the hash modes are expected. Repeated cells check that equal keys give
    // equal results.
    const std::vector<double> values = {0, 600000000, 7, 600000000, 7, 0};
    auto raster = dalk::test::MakeMemRaster(PT_LONG, 3, 2, values);
    auto table = dalk::test::MakeTable("VALUE:int, CODE:int, NAME:text(8)\n0, 10, a\n7, 70, b\n600000000, 60, a");
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    std::map<double, double> code = {{0, 10}, {7, 70}, {600000000, 60}};
    // The text "a" stands in the first and third rows and "b" in the second, so 0 and 600000000
    // share code 1 and 7 gets code 2.
    std::map<double, double> name = {{0, 1}, {7, 2}, {600000000, 1}};
    // In the remap cases the remap acts on the looked-up result, not on the cell value. Codes 60
    // and 70 both become 5, while 10 misses and is kept. For strings, "a" becomes 9, and "b"
    // misses and turns into NoData because VARIANT_TRUE is passed for misses.
    const std::vector<Case> cases = {
        {"numeric field", [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"CODE").Get()); },
         RasterTableFilter::kNumericHash, [&](double v, bool) { return Cell{code[v], true}; }},
        {"string field", [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"NAME").Get()); },
         RasterTableFilter::kStringHash, [&](double v, bool) { return Cell{name[v], true}; }},
        {"numeric field with a remap",
         [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"CODE").Get()); f->SetRemap(AsRemap(NumberRemapOf({{60, 70, 5}})).Get(), 0); },
         RasterTableFilter::kNumericRemapHash, [&](double v, bool) { return Cell{code[v] >= 60 ? 5.0 : code[v], true}; }},
        {"string field with a string remap",
         [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"NAME").Get()); f->SetRemap(AsRemap(StringRemapOf({{L"a", 9}})).Get(), VARIANT_TRUE); },
         RasterTableFilter::kStringRemapHash, [&](double v, bool) { return name[v] == 1 ? Cell{9, true} : Cell{v, false}; }},
    };
    RunCases(raster, table.Get(), cases);

    // Beyond the widest bitmap: selected values become single-value ranges.
    const std::vector<double> wide = {-2000000000, 5, 2000000000, 6};
    // The values span 4000000000, more than a signed 32-bit number can hold, so a width computed
    // in 32 bits would overflow.
    auto far = dalk::test::MakeMemRaster(PT_LONG, 2, 2, wide);
    auto farTable = dalk::test::MakeTable("VALUE:int\n-2000000000\n5\n2000000000\n6");
    dalk::test::AttachTable(far.raster.Get(), farTable.Get());
    // Of the four cells, 5 and 2000000000 are selected. Leaving out 6 means that a single range
    // from the lowest to the highest selected value would wrongly include it.
    auto positive = [](double v) { return v > 0 && v != 6; };
    RunCases(far, farTable.Get(),
             {{"selection", [](IRasterTableFilter* f, ITable*) { SetQuery(f, L"VALUE > 0 AND VALUE <> 6"); },
               RasterTableFilter::kIdenticalRemap, [&](double v, bool ok) { return Cell{v, ok && positive(v)}; }},
              {"binary selection",
               [](IRasterTableFilter* f, ITable*) { SetQuery(f, L"VALUE > 0 AND VALUE <> 6"); f->put_BinaryOutput(VARIANT_TRUE); },
               RasterTableFilter::kBinaryRemap, [&](double v, bool) { return Cell{positive(v) ? 1.0 : 0.0, true}; }}});
}

// Clause bounds and cells far outside 64 bits: the bitmap is filled from clamped bounds, and
// statistics beyond 32 bits send the builders to their range and hash forms.
TEST(RasterTableFilter, BoundsAndCellsBeyondTheIntegerRangesAreClampedFirst) {
    // One raster has statistics wholly above zero and the other straddles zero, so a clamped lower
    // bound is tested against both a positive and a negative minimum.
    auto above = dalk::test::MakeMemRaster(PT_LONG, 2, 2, {11, 12, 13, 14});
    auto around = dalk::test::MakeMemRaster(PT_LONG, 2, 2, {-5, 0, 3, 9});
    for (const auto* raster : {&above, &around}) {
        // The null table leaves the clause to be judged against the cells alone. A clause that
        // matches nothing ends in the range form rather than a bitmap, which is why the third case
        // expects another mode than the first two.
        RunCases(*raster, nullptr,
                 {{"every cell above -1e300", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE > -1e300"); f->put_BinaryOutput(-1); },
                   RasterTableFilter::kBinaryBitmap, [](double, bool) { return Cell{1, true}; }},
                  {"every cell below 1e300", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE < 1e300"); f->put_BinaryOutput(-1); },
                   RasterTableFilter::kBinaryBitmap, [](double, bool) { return Cell{1, true}; }},
                  {"no cell above 1e300", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE > 1e300"); f->put_BinaryOutput(-1); },
                   RasterTableFilter::kBinaryRemap, [](double, bool) { return Cell{0, true}; }}});
    }
    // 1e20 has no exact float form, but that does not disturb the comparison: the rules work on
    // the values read back from the raster, not on these literals.
    auto huge = dalk::test::MakeMemRaster(PT_FLOAT, 2, 2, {1e20, -1e20, 3.5, 7});
    RunCases(huge, nullptr,
             {{"binary clause over 1e20 cells", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE > 5"); f->put_BinaryOutput(-1); },
               RasterTableFilter::kBinaryRemap, [](double v, bool) { return Cell{v > 5 ? 1.0 : 0.0, true}; }},
              {"clause over 1e20 cells", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE > -1e300"); },
               RasterTableFilter::kIdenticalRemap, [](double v, bool) { return Cell{v, true}; }}});
    // Unsigned cells near 3e9: no table can start there, the hash holds the 32-bit keys and a
    // VALUE beyond 32 bits is no key.
    auto wide = dalk::test::MakeMemRaster(PT_ULONG, 2, 2, {3000000000.0, 3000000001.0, 5, 6});
    // 3000000000 is above 2147483647, the largest signed 32-bit number. Those two rows therefore
    // give no key and their cells become NoData although the table lists them, while 5 and 6 find
    // codes 3 and 4, the v - 2 of the rule.
    auto table = dalk::test::MakeTable("VALUE:double, CODE:int\n3000000000, 1\n3000000001, 2\n5, 3\n6, 4");
    dalk::test::AttachTable(wide.raster.Get(), table.Get());
    RunCases(wide, table.Get(),
             {{"field", [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"CODE").Get()); },
               RasterTableFilter::kNumericHash, [](double v, bool) { return v < 10 ? Cell{v - 2, true} : Cell{v, false}; }}});
}

TEST(RasterTableFilter, FloatRastersUseRangesAndTheWholeNumberOfEachCell) {
    // The fractions show that a cell is cut to its whole number and not rounded: 5.9 uses row 5
    // and gives 50.5, where rounding would give 60.5. The clause bounds are tested at cells that
    // lie exactly on them, 7.75 and 13, which floats hold exactly.
    const std::vector<double> values = {1.5, 12.2, 5.9, 3.0, 7.75, 13.0};
    auto raster = dalk::test::MakeMemRaster(PT_FLOAT, 3, 2, values);
    std::string literal = "VALUE:int, WEIGHT:double";
    // The text is v * 10 followed by ".5", so row 12 has weight 120.5. The half is exact in
    // binary, which lets the rule compare with plain equality.
    for (int v = 1; v <= 13; ++v) literal += "\n" + std::to_string(v) + ", " + std::to_string(v * 10) + ".5";
    auto table = dalk::test::MakeTable(literal);
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    RunCases(raster, table.Get(),
             {{"float field: entry of the cell's whole number",
               [](IRasterTableFilter* f, ITable* t) { f->SetField(FieldNamed(t, L"WEIGHT").Get()); },
               RasterTableFilter::kNumericLut, [](double v, bool) { return Cell{std::trunc(v) * 10 + 0.5, true}; }},
              {"binary where clause on floats", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE GT 5.5 AND VALUE LE 13"); f->put_BinaryOutput(-1); },
               RasterTableFilter::kBinaryRemap, [](double v, bool) { return Cell{v > 5.5 && v <= 13 ? 1.0 : 0.0, true}; }},
              {"binary where clause up to the maximum", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE GE 7.75"); f->put_BinaryOutput(-1); },
               RasterTableFilter::kBinaryRemap, [](double v, bool) { return Cell{v >= 7.75 ? 1.0 : 0.0, true}; }}});

    // A negative maximum: the cells at the maximum stay selected.
    const std::vector<double> negative = {-9.5, -2.25, -5.0, -2.25};
    // The maximum, -2.25, occurs twice and -5 lies exactly on the clause's bound; these three
    // cells must give 1 and -9.5 must give 0.
    auto below = dalk::test::MakeMemRaster(PT_FLOAT, 2, 2, negative);
    RunCases(below, nullptr,
             {{"binary where clause, negative maximum", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE >= -5"); f->put_BinaryOutput(-1); },
               RasterTableFilter::kBinaryRemap, [](double v, bool) { return Cell{v >= -5 ? 1.0 : 0.0, true}; }}});
}

// Remap entries meet whole-number cells exactly; float cells keep the relative widening.
TEST(RasterTableFilter, RemapEntriesWidenOnlyOnFloatRasters) {
    // The two entries are one apart at a million, where a relative widening of 1e-6 is also about
    // one. Widened entries thus overlap their neighbours, which makes any widening visible in the
    // results.
    auto remap = [] { return AsRemap(NumberRemapOf({{1000000, 1000000, 1}, {1000001, 1000001, 2}})); };
    // If entries were widened here too, 999999 would fall into the first one and become 1; it has
    // to stay 999999.
    auto integer = dalk::test::MakeMemRaster(PT_LONG, 3, 1, {999999, 1000000, 1000001});
    RunCases(integer, nullptr,
             {{"integer cells", [&](IRasterTableFilter* f, ITable*) { f->SetRemap(remap().Get(), 0); },
               RasterTableFilter::kValueRemap,
               [](double v, bool) { return Cell{v == 1000000 ? 1.0 : v == 1000001 ? 2.0 : v, true}; }}});
    // The first entry widens to about 999999 to 1000001, so 999999.5 and 1000000.5 both become 1.
    // The second widens to just under 1000000 up to about 1000002 and also covers 1000000.5, so
    // the test fixes that the earlier entry wins.
    auto floats = dalk::test::MakeMemRaster(PT_DOUBLE, 3, 1, {1000000.5, 999999.5, 999998.0});
    RunCases(floats, nullptr,
             {{"float cells", [&](IRasterTableFilter* f, ITable*) { f->SetRemap(remap().Get(), 0); },
               RasterTableFilter::kValueRemap,
               [](double v, bool) {
                   // Within a relative 1e-6 of an entry's value the entry holds; elsewhere the
                   // cell's whole number is kept.
                   if (v >= 1000000 * (1 - 1e-6) && v <= 1000000 * (1 + 1e-6)) return Cell{1, true};
                   // Of the three cells, 999998 gets here, since it lies below the widened first
                   // entry.
                   return Cell{std::trunc(v), true};
               }}});
}

// Statistics that miss a cell: that cell is not selected and the rest of the plane is
// still filtered.
TEST(RasterTableFilter, ACellOutsideTheBitmapIsNotSelected) {
    const std::vector<double> values = {3, 50, 4, 1, 5, 2};
    auto raster = dalk::test::MakeMemRaster(PT_LONG, 3, 2, values);
    // Declares the range 1 to 10 while the raster holds a 50. The clause VALUE > 2 is true for 50,
    // yet the expected output is 0, because the bitmap is sized from these statistics and has no
    // bit for it. This must be done before RunCases, where the filter is built.
    dalk::test::PutStatistics(raster.raster.Get(), 0, 1, 10);
    RunCases(raster, nullptr,
             {{"binary", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE > 2"); f->put_BinaryOutput(-1); },
               RasterTableFilter::kBinaryBitmap, [](double v, bool) { return Cell{v > 2 && v <= 10 ? 1.0 : 0.0, true}; }}});
    // Now the table sets the limits: it has rows for 3, 4 and 5 only, so 1, 2 and 50 are
    // unselected for lack of a row, and 3 because it fails the clause.
    auto table = dalk::test::MakeTable("VALUE:int\n3\n4\n5");
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    RunCases(raster, table.Get(),
             {{"selection", [](IRasterTableFilter* f, ITable*) { SetQuery(f, L"VALUE >= 4"); },
               RasterTableFilter::kBitmap, [](double v, bool) { return Cell{v, v == 4 || v == 5}; }}});
}

TEST(RasterTableFilter, SettersAndGetters) {
    auto raster = dalk::test::MakeMemRaster(PT_UCHAR, 2, 1, {1, 2});
    auto table = dalk::test::MakeTable("VALUE:int, value2:int\n1, 2");
    auto filter = NewFilter();
    // The field passed in is VALUE itself, which amounts to having no field: get_Field below
    // succeeds but returns null.
    ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), FieldNamed(table.Get(), L"VALUE").Get()));
    ComPtr<IField> field;
    EXPECT_EQ(S_OK, filter->get_Field(&field));
    EXPECT_FALSE(field);

    ComPtr<ICursor> cursor;
    ASSERT_EQ(S_OK, table->Search(nullptr, VARIANT_TRUE, &cursor));
    // Giving both a cursor and a clause is an error, but the call still stores both. The getters
    // below must return the same cursor object and the same text.
    EXPECT_EQ(E_FAIL, filter->SetSelectCursorOrWhereClause(cursor.Get(), BString(L"VALUE > 1")));
    ComPtr<ICursor> kept;
    BString where;
    EXPECT_EQ(S_OK, filter->get_SelectCursor(&kept));
    EXPECT_EQ(cursor.Get(), kept.Get());
    EXPECT_EQ(S_OK, filter->get_WhereClause(&where));
    EXPECT_EQ(std::wstring(L"VALUE > 1"), where.c_str());

    // Starts as true so that the 0 checked below must have been written by the call.
    VARIANT_BOOL native = -1;
    EXPECT_EQ(S_OK, filter->get_CanUseNativeRasterIo(&native));
    EXPECT_EQ(0, native);

    ComPtr<IStream> strings;
    // This filter has no string field and has not been built, so there is no map to hand out.
    EXPECT_EQ(E_FAIL, filter->GetStringMap(&strings));
}

TEST(RasterTableFilter, StringMapAndUniqueCountAndRasterInfo) {
    const std::vector<double> values = {1, 2, 3, 2};
    auto raster = dalk::test::MakeMemRaster(PT_LONG, 2, 2, values);
    auto table = dalk::test::MakeTable("VALUE:int, NAME:text(8), SIZE:double\n1, oak, 2.5\n2, elm, 7\n3, oak, -1");
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    auto filter = NewFilter();
    ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), FieldNamed(table.Get(), L"NAME").Get()));
    LONG count = 0;
    // Rows 1 and 3 share "oak", which leaves two distinct texts for three table rows. The count is
    // available before the filter is built.
    EXPECT_EQ(S_OK, filter->GetUniqueValueCount(0, &count));
    EXPECT_EQ(2, count);
    double minimum = 0, maximum = 0;
    VARIANT_BOOL integer = 0;
    dalkVUHasNoDataEnum hasNoData{};
    rstPixelType type = PT_UNKNOWN;
    EXPECT_EQ(S_OK, filter->GetRasterInfo(0, &minimum, &maximum, &integer, &hasNoData, &type, nullptr));
    // The range is that of the output codes, 1 for "oak" and 2 for "elm", not the raster's own 1
    // to 3.
    EXPECT_EQ(1, minimum);
    EXPECT_EQ(2, maximum);
    EXPECT_EQ(-1, integer);

    // Nothing reads the raster in this test, so the build that a first read would start is called
    // directly before the string map is requested.
    ASSERT_EQ(S_OK, Impl(filter.Get())->InitFilter());
    ComPtr<IStream> strings;
    ASSERT_EQ(S_OK, filter->GetStringMap(&strings));
    // The stream holds a 32-bit entry count, then for each entry a 32-bit code followed by its
    // text. The reads must follow that order, and they start without a seek, so the stream has to
    // arrive positioned at its beginning.
    int32_t entries = 0;
    ASSERT_EQ(S_OK, YbStreamRead(strings.Get(), &entries));
    std::map<int32_t, std::wstring> read;
    for (int32_t i = 0; i < entries; ++i) {
        int32_t code = 0;
        String text;
        ASSERT_EQ(S_OK, YbStreamRead(strings.Get(), &code));
        ASSERT_EQ(S_OK, text.Read(strings.Get()));
        read[code] = text.str();
    }
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ((std::map<int32_t, std::wstring>{{1, L"oak"}, {2, L"elm"}}), read);

    // The field can be changed after a build. The range reported next follows the new field's
    // values, 2.5, 7 and -1, giving -1 to 7.
    ASSERT_EQ(S_OK, filter->SetField(FieldNamed(table.Get(), L"SIZE").Get()));
    EXPECT_EQ(S_OK, filter->GetRasterInfo(-1, &minimum, &maximum, &integer, &hasNoData, &type, nullptr));
    EXPECT_EQ(-1, minimum);
    EXPECT_EQ(7, maximum);
    // Binary output has just the values 0 and 1, so the unique count is 2 whatever the SIZE column
    // holds.
    EXPECT_EQ(S_OK, filter->put_BinaryOutput(-1));
    EXPECT_EQ(S_OK, filter->GetUniqueValueCount(0, &count));
    EXPECT_EQ(2, count);

    // A null test turns NoData cells into a valid 0 and the others into 1, so the output cannot
    // contain NoData. It takes effect even though a field and binary output are still set.
    SetWhere(filter.Get(), L"value is not null");
    EXPECT_EQ(S_OK, filter->GetRasterInfo(0, &minimum, &maximum, &integer, &hasNoData, &type, nullptr));
    EXPECT_EQ(dalkVUHasNoDataNever, hasNoData);
    EXPECT_EQ(PT_CHAR, type);
}

// A clone carries every setting onto its new raster; the output texts go into a table of
// output codes.
TEST(RasterTableFilter, CloneAndTheTextsOfAStringField) {
    auto raster = dalk::test::MakeMemRaster(PT_LONG, 3, 1, {1, 2, 3});
    auto other = dalk::test::MakeMemRaster(PT_LONG, 3, 1, {3, 2, 1});
    auto table = dalk::test::MakeTable("VALUE:int, KIND:text(12)\n1, pine\n2, birch\n3, pine");
    dalk::test::AttachTable(raster.raster.Get(), table.Get());
    dalk::test::AttachTable(other.raster.Get(), table.Get());
    auto filter = NewFilter();
    ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), FieldNamed(table.Get(), L"KIND").Get()));
    auto remap = AsRemap(NumberRemapOf({{1, 1, 5}}));
    filter->SetRemap(remap.Get(), VARIANT_TRUE);
    // Removes the remap but leaves the flag for misses set. Had the remap stayed, the cells with
    // code 1 would read as 5 and code 2 would become NoData; the clone's cells below show neither.
    filter->SetRemap(nullptr, VARIANT_TRUE);
    filter->put_FunctionName(BString(L"Kinds"));

    ComPtr<IRasterTableFilter> clone;
    ASSERT_EQ(S_OK, filter->CloneWithNewRaster(other.raster.Get(), &clone));
    ComPtr<IRaster> cloneRaster;
    ComPtr<IField> cloneField;
    BString name;
    // Starts as false, so the true value expected below has to come from the clone.
    VARIANT_BOOL miss = 0;
    clone->get_Raster(&cloneRaster);
    clone->get_Field(&cloneField);
    clone->get_FunctionName(&name);
    clone->get_MissInRemapAsNodata(&miss);
    EXPECT_EQ(other.raster.Get(), cloneRaster.Get());
    // An ASSERT, because the next lines call through this pointer.
    ASSERT_TRUE(cloneField);
    BString fieldName;
    cloneField->get_Name(&fieldName);
    EXPECT_EQ(std::wstring(L"KIND"), fieldName.c_str());
    EXPECT_EQ(std::wstring(L"Kinds"), name.c_str());
    EXPECT_EQ(VARIANT_TRUE, miss);

    ASSERT_EQ(S_OK, dalk::test::Attach(other.raster.Get(), clone.Get()));
    const auto cells = ReadAll(other.raster.Get());
    EXPECT_EQ((std::vector<double>{1, 2, 1}), cells[0].values);  // pine 1, birch 2 in order of first row
    dalk::test::Attach(other.raster.Get(), nullptr);

    auto codes = dalk::test::MakeTable("VALUE:int, COUNT:int\n1, 10\n2, 20\n7, 1");
    // The new column is looked up below as KIND, the name of the clone's field, which shows that
    // the name passed here is not used. Its texts are matched by VALUE: 1 gives pine, 2 gives
    // birch, and 7 is no known code, so it stays null.
    ASSERT_EQ(S_OK, clone->AddStringFieldToTable(codes.Get(), BString(L"ignored")));
    ComPtr<ICursor> rows;
    ASSERT_EQ(S_OK, codes->Search(nullptr, VARIANT_TRUE, &rows));
    LONG kindIndex = -1;
    ASSERT_EQ(S_OK, rows->FindField(BString(L"KIND"), &kindIndex));
    std::vector<std::wstring> texts;
    ComPtr<IRow> row;
    while (rows->NextRow(&row) == S_OK && row) {
        dalk::VariantHolder value;
        row->get_Value(kindIndex, &value);
        // Copies the text while `value` still owns it, and writes a marker for null so that an
        // unfilled row can be told from an empty text.
        texts.push_back(value.vt == VT_BSTR && value.bstrVal ? value.bstrVal : L"<null>");
    }
    EXPECT_EQ((std::vector<std::wstring>{L"pine", L"birch", L"<null>"}), texts);
}

// The raster may hold the filter's last reference while its unfiltered range is read.
TEST(RasterTableFilter, RasterInfoKeepsTheFilterAliveAndAttached) {
    const std::vector<double> values = {4, 9, 2, 7};
    auto raster = dalk::test::MakeMemRaster(PT_SHORT, 2, 2, values);
    // A raw pointer that adds no reference. When the block below ends, `made` lets go and the
    // raster is left as the filter's owner, so detaching the filter without holding a reference
    // would destroy it in the middle of its own call.
    IRasterTableFilter* filter = nullptr;
    {
        auto made = NewFilter();
        ASSERT_EQ(S_OK, made->Init(raster.raster.Get(), nullptr));
        // The clause drops the cell holding 2, so the filtered minimum would be 4. The minimum of
        // 2 expected below shows that the range was read from the unfiltered cells.
        SetWhere(made.Get(), L"VALUE GT 3");
        ASSERT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), made.Get()));
        filter = made.Get();
    }
    double minimum = 0, maximum = 0;
    // The outputs that are not wanted may be null.
    EXPECT_EQ(S_OK, filter->GetRasterInfo(0, &minimum, &maximum, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2, minimum);
    EXPECT_EQ(9, maximum);
    ComPtr<IUnknown> attached;
    // Checks that the same filter object is still on the raster after the call. `attached` and
    // `same` also hold references, which keep it alive past the final detach until the test ends.
    EXPECT_EQ(S_OK, GEOUTIL_GetRasterTableFilter(raster.raster.Get(), &attached));
    ComPtr<IRasterTableFilter> same = attached.As<IRasterTableFilter>();
    EXPECT_EQ(filter, same.Get());
    EXPECT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), nullptr));
}

// A failed build has to be remembered: the first read reports the cause as a message and a failure
// code, and later blocks return E_FAIL from the failed mode.
TEST(RasterTableFilter, FailedBuildsReportAndEveryLaterBlockFails) {
    struct Failure {
        const char* name;
        std::function<void(IRasterTableFilter*, ITable*)> configure;
        std::vector<int32_t> messages;
    };
    auto table = dalk::test::MakeTable("VALUE:int, CODE:int\n1, 2");
    // The missing field is taken from a second table, so it is a real field object whose name the
    // raster's own table lacks.
    auto other = dalk::test::MakeTable("NOPE:int\n1");
    const std::vector<Failure> failures = {
        {"unparsable clause", [](IRasterTableFilter* f, ITable*) { SetWhere(f, L"VALUE ~ 3"); }, {dalk::kMsgFilterBuildFailed}},
        {"missing field", [&](IRasterTableFilter* f, ITable*) { f->SetField(FieldNamed(other.Get(), L"NOPE").Get()); },
         {dalk::kMsgFilterFieldNotFound}},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        // A new raster and filter for each failure, since a failed filter stays failed.
        auto raster = dalk::test::MakeMemRaster(PT_LONG, 2, 1, {1, 1});
        dalk::test::AttachTable(raster.raster.Get(), table.Get());
        auto filter = NewFilter();
        ASSERT_EQ(S_OK, filter->Init(raster.raster.Get(), nullptr));
        failure.configure(filter.Get(), table.Get());
        ASSERT_EQ(S_OK, dalk::test::Attach(raster.raster.Get(), filter.Get()));
        // Messages are kept per thread, so leftovers from earlier work on this thread are cleared
        // before the read that is to post them.
        dalk::host::ClearThreadMessages();
        HRESULT first = S_OK, second = S_OK;
        dalk::test::ReadAll(raster.raster.Get(), &first);
        // Taken between the two reads, so the messages checked below come from the first one,
        // where the build fails.
        const auto messages = dalk::host::TakeThreadMessages();
        dalk::test::ReadAll(raster.raster.Get(), &second);
        // The first read may return any failure code, whereas the second must return exactly
        // E_FAIL.
        EXPECT_TRUE(FAILED(first));
        EXPECT_EQ(E_FAIL, second);
        EXPECT_EQ(RasterTableFilter::kFailed, Impl(filter.Get())->GetMode());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(failure.messages.front(), messages.front().number);
        if (failure.messages.front() == dalk::kMsgFilterBuildFailed) {
            ASSERT_EQ(1u, messages.front().args.size());
            EXPECT_FALSE(messages.front().args[0].empty());  // the raster's name
        }
        if (failure.messages.front() == dalk::kMsgFilterFieldNotFound) {
            ASSERT_EQ(1u, messages.front().args.size());
            EXPECT_EQ(L"NOPE", messages.front().args[0]);  // the field the rows lack
        }
        dalk::test::Attach(raster.raster.Get(), nullptr);
    }

    // A raster without bands has no statistics.
    ComPtr<IRaster> empty;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_Raster, nullptr, 23, uuidof<IRaster>(), empty.AsVoid()));
    dalk::test::AttachTable(empty.Get(), table.Get());
    auto filter = NewFilter();
    ASSERT_EQ(S_OK, filter->Init(empty.Get(), nullptr));
    filter->put_BinaryOutput(-1);
    dalk::host::ClearThreadMessages();
    // With no bands there is nothing to read through, so the build is started directly. It must
    // return kFilterMessageResult and post a single message.
    EXPECT_EQ(dalk::kFilterMessageResult, Impl(filter.Get())->InitFilter());
    EXPECT_EQ((std::vector<int32_t>{dalk::kMsgFilterMissingInterface}), dalk::test::PostedNumbers());
    EXPECT_EQ(RasterTableFilter::kFailed, Impl(filter.Get())->GetMode());
    // A block made by hand stands in for a read and shows that Filter refuses to work once the
    // build has failed.
    auto block = dalk::host::CreatePixelBlock(2, 1, PT_LONG);
    EXPECT_EQ(E_FAIL, filter.As<IPixelFilter>()->Filter(block.Get()));
}

// Many readers meet the unbuilt filter at once: one builds, all see one thread's cells.
TEST(RasterTableFilter, ManyThreadsSeeTheCellsOfOne) {
    const LONG width = 64, height = 64;
    std::vector<double> values(size_t(width * height));
    // 37 and 200 have no common factor, so any 200 cells in a row hold each value from 0 to 199
    // once. A thread's block has 64 * 4 = 256 cells and therefore meets both selected and rejected
    // values, including the special case 100.
    for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * 37) % 200);
    auto raster = dalk::test::MakeMemRaster(PT_SHORT, width, height, values);
    // Same cells with a filter of its own, read by the main thread alone after the others have
    // finished. It supplies the expected result.
    auto reference = dalk::test::MakeMemRaster(PT_SHORT, width, height, values);
    for (const auto& r : {raster, reference}) {
        auto filter = NewFilter();
        ASSERT_EQ(S_OK, filter->Init(r.raster.Get(), nullptr));
        // AND binds tighter than XOR here: the range 20 to 149 is formed first and XOR then takes
        // 100 out of it. So 99 is selected, while 100 and 150 are not.
        SetWhere(filter.Get(), L"VALUE GE 20 AND VALUE LT 150 XOR VALUE EQ 100");
        ASSERT_EQ(S_OK, dalk::test::Attach(r.raster.Get(), filter.Get()));
    }
    const LONG rowsPerThread = 4;
    // Sized before the threads start, so each thread assigns to its own element and the vector is
    // not resized under them; no lock is needed.
    std::vector<std::vector<Cells>> got(size_t(height / rowsPerThread));
    std::vector<std::thread> threads;
    for (LONG t = 0; t < height / rowsPerThread; ++t)
        threads.emplace_back([&, t] { got[size_t(t)] = dalk::test::ReadBlock(raster.raster.Get(), 0, t * rowsPerThread, width, rowsPerThread); });
    // All threads must be done before `got` is read, and they use locals of this test by
    // reference.
    for (auto& thread : threads) thread.join();
    for (LONG t = 0; t < height / rowsPerThread; ++t) {
        const auto want = dalk::test::ReadBlock(reference.raster.Get(), 0, t * rowsPerThread, width, rowsPerThread);
        ASSERT_EQ(1u, got[size_t(t)].size());
        EXPECT_EQ(want[0].values, got[size_t(t)][0].values);
        EXPECT_EQ(want[0].valid, got[size_t(t)][0].valid);
        // Comparing the two rasters would miss an error common to both, so the reference is also
        // checked against the clause written out in C++. The `!=` between the two conditions is
        // the XOR.
        for (size_t i = 0; i < want[0].values.size(); ++i) {
            const double v = want[0].values[i];
            EXPECT_EQ((v >= 20 && v < 150) != (v == 100), want[0].valid[i] != 0);
        }
    }
    dalk::test::Attach(raster.raster.Get(), nullptr);
    dalk::test::Attach(reference.raster.Get(), nullptr);
}

}  // namespace
