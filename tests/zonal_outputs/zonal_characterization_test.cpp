// The characterization table: its field list for named value datasets, the values of one
// operation's share of a row, and whole tables of plain and sliced entries.
#include "zonal/zonal_characterization.h"

#include "platform/host/table/table_host.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"
#include "tests/zonal_outputs/zonal_outputs_fixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using namespace dalk::host::table;
using zonal_outputs_test::AsGeo;
using zonal_outputs_test::MakeRaster;
using zonal_outputs_test::RecordingTable;
using Z = ZonalOpImpl;

// One entry is what sits at the same index in the three arrays: a dataset, the bit of the
// statistic wanted from it, and the column name for that statistic. The arrays are public so that
// a test can also make their lengths disagree on purpose.
struct Entries {
    ComPtr<IArray> datasets = CreateArray();
    ComPtr<ILongArray> bits = CreateLongArray();
    ComPtr<IStringArray> names = CreateStringArray();
    // Going through this method keeps the three arrays the same length, which the field generator
    // insists on: unequal lengths are answered with E_UNEXPECTED.
    void Add(IUnknown* dataset, LONG bit, const wchar_t* name) {
        datasets->Add(dataset);
        bits->Add(bit);
        names->Add(BString(name));
    }
};

// Flattens a field collection into (name, type) pairs in field order, so a whole table layout can
// be checked with one comparison that covers names, types and order together.
std::vector<std::pair<std::wstring, LONG>> Describe(IFields* fields) {
    std::vector<std::pair<std::wstring, LONG>> out;
    LONG count = 0;
    fields->get_FieldCount(&count);
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        fields->get_Field(i, field.GetAddressOf());
        BString name;
        // Starting from -1 keeps a type that was never filled in from passing as the type of the
        // field before it.
        LONG type = -1;
        field->get_Name(&name);
        field->get_Type(&type);
        out.emplace_back(name.c_str(), type);
    }
    return out;
}

// Checks the generated layout as a whole: the object id, the zone field, then for each entry a
// count column followed by its statistic columns. The column types depend on the statistic and,
// for the maximum and the percentiles, are integer here for the short raster.
TEST(CharacterizationFields, NamedDatasetsStatisticsAndPercentiles) {
    const std::string folder = dalk::test::TempFolder();
    auto dem = dalk::test::MakeGeoTiff(folder + "/dem.tif", PT_FLOAT, 4, 3, std::vector<double>(12, 1.5));
    auto slope = dalk::test::MakeGeoTiff(folder + "/slope.tif", PT_SHORT, 4, 3, std::vector<double>(12, 2));
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenMemoryWorkspace("zonal_characterization", ws.GetAddressOf()), S_OK);
    constexpr LONG I = dalkFieldTypeInteger, D = dalkFieldTypeDouble, O = dalkFieldTypeOID, S = dalkFieldTypeSingle;

    Entries e;
    e.Add(dem.dataset.Get(), Z::dalkGeoAnalysisStatsMeanBit, L"m");
    // The slope raster is entered three times in a row, so its count column name clashes with
    // itself. The expected names are slope_COUNT, slope_COUNT_1 and slope_COUNT_2.
    e.Add(slope.dataset.Get(), Z::dalkGeoAnalysisStatsMaximumBit, L"mx");
    e.Add(slope.dataset.Get(), Z::dalkGeoAnalysisStatsMajorityPercentBit, L"mp");
    // For percentiles the entry name is only a prefix: P with 25 and 50 gives the columns P25 and
    // P50.
    e.Add(slope.dataset.Get(), Z::dalkGeoAnalysisStatsPercentileBit, L"P");
    // The repeated 50 is deliberate. A duplicate percentile is not dropped but gets its own
    // column, P50__1, with two underscores where the count columns have one.
    std::vector<double> percentiles{25, 50, 50};
    struct Case { short first, fourth; LONG quantileType; };
    // Of the three flag pairs, only first 0 with fourth 1 turns the percentile columns into
    // doubles. With both at 0 or both at 1 they stay integer, and none of the other columns
    // changes with the flags.
    for (const Case& c : {Case{0, 0, I}, Case{0, 1, D}, Case{1, 1, I}}) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.first << " " << c.fourth);
        // Both out values are declared inside the loop, so a result from an earlier case cannot
        // satisfy the checks of a later one.
        BString zoneName;
        ComPtr<IFields> fields;
        ASSERT_EQ(Z::s_GenerateZonalCharacterizationTableFields2(e.datasets.Get(), e.bits.Get(), e.names.Get(), c.first, 0,
                                                                 0, nullptr, c.fourth, percentiles, nullptr,
                                                                 BString(L"ZONE"), ws.Get(), zoneName,
                                                                 fields.GetAddressOf()),
                  S_OK);
        EXPECT_EQ(std::wstring(zoneName.c_str()), L"ZONE");
        const std::vector<std::pair<std::wstring, LONG>> want = {
            {L"OBJECTID", O},   {L"ZONE", I},        {L"dem_COUNT", D}, {L"m", D},
            {L"slope_COUNT", D}, {L"mx", I},         {L"slope_COUNT_1", D}, {L"mp", S},
            {L"slope_COUNT_2", D}, {L"P25", c.quantileType}, {L"P50", c.quantileType}, {L"P50__1", c.quantileType}};
        EXPECT_EQ(Describe(fields.Get()), want);
    }

    // Refusals leave the out pointer alone.
    ComPtr<IFields> untouched;
    BString zoneName;
    // Ends up with one dataset, two bits and one name. The second bit is pushed straight into the
    // array because Add would have kept the lengths equal.
    Entries uneven;
    uneven.Add(dem.dataset.Get(), Z::dalkGeoAnalysisStatsMeanBit, L"m");
    uneven.bits->Add(Z::dalkGeoAnalysisStatsMeanBit);
    EXPECT_EQ(Z::s_GenerateZonalCharacterizationTableFields2(uneven.datasets.Get(), uneven.bits.Get(),
                                                             uneven.names.Get(), 0, 0, 0, nullptr, 0, percentiles,
                                                             nullptr, BString(L"Z"), ws.Get(), zoneName,
                                                             untouched.GetAddressOf()),
              E_UNEXPECTED);
    Entries unknown;
    // The arrays match in length here, so the call gets past the length rule and fails on the bit
    // itself, with E_FAIL instead of E_UNEXPECTED.
    unknown.Add(dem.dataset.Get(), 0x800, L"u");
    EXPECT_EQ(Z::s_GenerateZonalCharacterizationTableFields2(unknown.datasets.Get(), unknown.bits.Get(),
                                                             unknown.names.Get(), 0, 0, 0, nullptr, 0, percentiles,
                                                             nullptr, BString(L"Z"), ws.Get(), zoneName,
                                                             untouched.GetAddressOf()),
              E_FAIL);
    EXPECT_FALSE(untouched);
    // This variant takes no zone field name. In the feature test below it reports the name ZONE
    // when given a descriptor built on that field; here the descriptor is null and the answer is
    // E_POINTER.
    EXPECT_EQ(Z::s_GenerateZonalCharacterizationTableFields(e.datasets.Get(), e.bits.Get(), e.names.Get(), 0, 0, 0,
                                                            nullptr, 0, percentiles, nullptr, ws.Get(), zoneName,
                                                            untouched.GetAddressOf()),
              E_POINTER);
}

// Builds an operation record by hand, without any raster, to pin down the order of one row share:
// zone value, extra values, count, then one value per percentile. The second and third arguments
// switch the zone value and the extras on or off.
TEST(CharacterizationRowData, LayoutEmptyZonesAndMissingPercentiles) {
    ZonalOpImpl op(Z::dalkGeoAnalysisStatsPercentileBit);
    ZonalOpRecord& r = op.Record();
    r.percentiles = {10, 50, 90};
    r.integerZoneValues = {4, 8};
    // Zone index 0 keeps its default record and serves as the zone without cells; only index 1,
    // zone value 8, is filled in below.
    r.zoneStats.resize(2);
    r.zoneStats[1].count = 6;
    r.zoneStats[1].percentileValues = {1.5, 2.5, 3.5};
    std::vector<Variant> extras(1);
    extras[0] = Variant(String(L"slice"));
    std::vector<Variant> values;
    // Starts as false so that the VARIANT_TRUE expected below has to be written by the call.
    short empty = 0;
    uint64_t n = 0;
    // An empty zone still gets a full-width share: 1 zone value + 1 count + 3 percentiles = 5.
    // S_FALSE and the empty flag both report it, which lets a caller drop the row or keep it with
    // nulls.
    EXPECT_EQ(op.GetZonalCharacterizationRowData(0, true, false, true, extras, &empty, &n, values), S_FALSE);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(empty, VARIANT_TRUE);
    EXPECT_EQ(values[0].vt, VT_I4);
    EXPECT_EQ(values[0].lVal, 4);
    // The count is null as well, not 0, so an empty zone shows nothing but its zone value.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(values[i].vt, VT_NULL) << i;

    // With the extras switched on the share grows to 1 + 1 + 1 + 3 = 6, and the slice text lands
    // between the zone value and the count.
    ASSERT_EQ(op.GetZonalCharacterizationRowData(1, true, true, true, extras, &empty, &n, values), S_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(empty, VARIANT_FALSE);
    EXPECT_EQ(values[1].vt, VT_BSTR);
    EXPECT_EQ(values[2].vt, VT_R8);
    // The count is an unsigned integer in the record but goes out as a double, matching the double
    // type of the COUNT columns in the field list.
    EXPECT_EQ(values[2].dblVal, 6.0);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(values[3 + p].dblVal, 1.5 + p);

    // From a result stream the percentiles are gone: nulls, not values from elsewhere.
    r.zoneStats[1].percentileValues.clear();
    // Without zone value and extras the share is 1 count + 3 percentiles = 4, so the percentiles
    // now start at index 1. The call still returns S_OK because the zone has 6 cells; missing
    // percentiles do not make it empty.
    ASSERT_EQ(op.GetZonalCharacterizationRowData(1, false, false, true, extras, &empty, &n, values), S_OK);
    EXPECT_EQ(n, 4u);
    for (int p = 1; p < 4; ++p) EXPECT_EQ(values[p].vt, VT_NULL);

    // The record holds two zones, so index 2 is the first one out of range.
    EXPECT_EQ(op.GetZonalCharacterizationRowData(2, true, false, true, extras, &empty, &n, values), E_FAIL);
    EXPECT_EQ(op.GetZonalCharacterizationRowData(0, true, false, true, extras, nullptr, &n, values), E_POINTER);
}

// A hand-made operation over zones 1, 2, 3 with the given counts and means.
ZonalOpImpl MeanOp(const std::vector<uint64_t>& counts, const std::vector<double>& means) {
    // Zone value z + 1 is stored at index z, so values and indexes differ by one and a mix-up
    // between them would show. MeanOp({3, 0, 2}, {10, 0, 20}) gives zone 1 with 3 cells and mean
    // 10, zone 2 empty, and zone 3 with 2 cells and mean 20. The means must be at least as many as
    // the counts, since they are indexed without a check.
    ZonalOpImpl op(Z::dalkGeoAnalysisStatsMeanBit);
    ZonalOpRecord& r = op.Record();
    for (size_t z = 0; z < counts.size(); ++z) {
        r.integerZoneValues.push_back(static_cast<int32_t>(z + 1));
        // The map leads from zone value back to index and has to agree with the order of
        // integerZoneValues and zoneStats, which are filled in the same pass.
        r.zoneMap[static_cast<int32_t>(z + 1)] = static_cast<int32_t>(z);
        ZoneStatsRecord s;
        s.count = counts[z];
        s.mean = means[z];
        r.zoneStats.push_back(s);
    }
    // Zones with a count of 0 are marked valid too, so in these fixtures emptiness is expressed by
    // the count alone.
    r.zoneValid.assign(counts.size(), true);
    return op;
}

TEST(CharacterizationTable, PlainAndSlicedEntriesAroundTheObjectId) {
    // Entry 0: plain; entry 1: sliced, with slices in groups "A" and "B".
    std::vector<std::vector<ZonalOpImpl>> ops(2);
    ops[0].push_back(MeanOp({3, 0, 2}, {10, 0, 20}));
    ops[1].push_back(MeanOp({1, 1, 0}, {5, 6, 0}));   // slice of group A
    ops[1].push_back(MeanOp({4, 0, 4}, {7, 0, 8}));   // slice of group B
    const double timeA = 100, timeB = 200;
    // The list of fields that describe a slice. It goes to the writer as a whole and also to each
    // sliced operation, whose property set holds the value under the same name, StdTime.
    ComPtr<IFieldsEdit> md = CreateFields();
    md->AddField(CreateField(L"StdTime", dalkFieldTypeDouble).As<IField>().Get());
    // Only the operations of entry 1 are slices, so only they get a time: 100 for the first and
    // 200 for the second. The plain operation in ops[0] is left without either setting.
    for (size_t s = 0; s < 2; ++s) {
        ComPtr<IPropertySet> props = dalk::host::CreatePropertySet();
        VARIANT t{};
        t.vt = VT_R8;
        t.dblVal = s == 0 ? timeA : timeB;
        props->SetProperty(BString(L"StdTime"), t);
        ops[1][s].putMultidimensionalTableValues(props.Get());
        ops[1][s].putMultidimensionalTableFields(md.As<IFields>().Get());
    }
    ZonalOpImpl::SliceGroups groups;
    // Each pair is an entry index and a slice index into ops, so {1, 1} means ops[1][1]. B is
    // inserted before A on purpose: the rows are still expected with group A first.
    groups[BString(L"B")] = {{1, 1}};
    groups[BString(L"A")] = {{1, 0}};
    std::vector<bool> sliced{false, true};

    // Row layout: zone, StdTime, e0 count, e0 mean, e1 count, e1 mean.
    const double N = NAN;
    struct Row { std::vector<double> v; };
    // Seven rows in all: three from the first pass, two for group A and two for group B. Zone 3 is
    // missing from A and zone 2 from B because those slices counted 0 cells there. Zone 2 in the
    // first pass stays as a row of nulls although the plain entry has no cells in it.
    const std::vector<Row> want = {
        // pass 1: every zone (a sliced entry exists), the slice columns null
        {{1, N, 3, 10, N, N}}, {{2, N, N, N, N, N}}, {{3, N, 2, 20, N, N}},
        // group A, then B, only where the slice counted cells; the plain columns null
        {{1, timeA, N, N, 1, 5}}, {{2, timeA, N, N, 1, 6}},
        {{1, timeB, N, N, 4, 7}}, {{3, timeB, N, N, 4, 8}},
    };
    // Runs the same data with no object id column, with one at the front, and with one in the
    // middle. The writer has to step over that column wherever it lies.
    for (LONG oid : {-1, 0, 2}) {
        SCOPED_TRACE(::testing::Message() << "object id at " << oid);
        ComPtr<RecordingTable> table(new RecordingTable(oid), false);
        ASSERT_EQ(Z::s_WriteZonalCharacterizationTable(table.Get(), md.As<IFields>().Get(), sliced, groups, ops), S_OK);
        ASSERT_EQ(table->rows.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            LONG position = 0;
            for (double v : want[i].v) {
                // Maps the layout without object id to real positions. With the object id at 2,
                // zone and StdTime stay at 0 and 1, while the first count moves from 2 to 3 and
                // everything after it shifts by one as well.
                if (position == oid) ++position;
                const auto found = table->rows[i].find(position);
                // A null must be written as a null: a column that was never set fails here instead
                // of being taken for an empty one.
                ASSERT_NE(found, table->rows[i].end()) << "row " << i << " position " << position;
                // Nulls read back as NaN from the double.
                if (std::isnan(v)) EXPECT_TRUE(std::isnan(found->second)) << "row " << i << " position " << position;
                else EXPECT_EQ(found->second, v) << "row " << i << " position " << position;
                ++position;
            }
            // The object id belongs to the table, so the writer must not set it in any row.
            EXPECT_EQ(table->rows[i].count(oid), 0u);
        }
    }

    // Plain entries only: a zone that no entry counted gets no row.
    std::vector<std::vector<ZonalOpImpl>> plain(2);
    // Zone 2 has 0 cells in both entries and drops out. Zone 1 is counted only by the first entry,
    // which is enough to keep its row, so two rows remain.
    plain[0].push_back(MeanOp({3, 0, 2}, {10, 0, 20}));
    plain[1].push_back(MeanOp({0, 0, 1}, {0, 0, 9}));
    std::vector<bool> flags{false, false};
    ZonalOpImpl::SliceGroups none;
    ComPtr<RecordingTable> table(new RecordingTable(-1), false);
    // With plain entries alone the list of slice fields may be null.
    ASSERT_EQ(Z::s_WriteZonalCharacterizationTable(table.Get(), nullptr, flags, none, plain), S_OK);
    ASSERT_EQ(table->rows.size(), 2u);
    EXPECT_EQ(table->rows[0].at(0), 1);
    EXPECT_EQ(table->rows[1].at(0), 3);
    // Without StdTime the layout is zone, count, mean, count, mean, so position 4 is the mean of
    // the second entry, 9 for zone 3.
    EXPECT_EQ(table->rows[1].at(4), 9);
    // The same null field list that was accepted for plain entries is refused once an entry is
    // flagged as sliced.
    EXPECT_EQ(Z::s_WriteZonalCharacterizationTable(table.Get(), nullptr, sliced, groups, ops), E_POINTER);
    // A slice that does not say which fields describe it.
    ops[1][1].putMultidimensionalTableFields(nullptr);
    EXPECT_EQ(Z::s_WriteZonalCharacterizationTable(table.Get(), md.As<IFields>().Get(), sliced, groups, ops), E_FAIL);
}

// Takes the full path: compute statistics from rasters, generate the fields, create the table,
// write the rows, then read them back and compare with figures worked out directly from the cell
// arrays.
TEST(CharacterizationTable, RealRunIntoAMemoryTable) {
    const LONG w = 20, h = 15;
    const double noData = -9999;
    // The fixed seed makes runs repeatable, but no expected number depends on the sequence,
    // because the reference figures come from the same arrays as the rasters.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> zoneDist(1, 4);
    std::uniform_int_distribution<int> valueDist(0, 90);
    std::vector<double> zones(w * h), a(w * h), b(w * h);
    for (LONG k = 0; k < w * h; ++k) {
        zones[k] = zoneDist(rng);
        a[k] = valueDist(rng);
        // Quarters are exact in binary, so summing them here adds no rounding error; the tolerance
        // at the end is only for how the mean is worked out.
        b[k] = valueDist(rng) / 4.0;
    }
    const std::string folder = dalk::test::TempFolder();
    // Zones on the same ground as the value files (rasters meet by coordinates).
    auto zoneDs = dalk::test::MakeMemRaster(PT_LONG, w, h, zones, {}, dalk::test::RasterOptions().NoData(noData)).dataset;
    auto aTif = dalk::test::MakeGeoTiff(folder + "/alpha.tif", PT_LONG, w, h, a);
    auto bTif = dalk::test::MakeGeoTiff(folder + "/beta.tif", PT_DOUBLE, w, h, b);
    std::map<int, std::pair<double, double>> maxA;  // zone: max of a, sum of b / count
    std::map<int, std::pair<double, int>> meanB;
    for (LONG k = 0; k < w * h; ++k) {
        const int z = static_cast<int>(zones[k]);
        // A new map element starts at 0, which is a correct start for the maximum because the
        // values of a are never below 0.
        maxA[z].first = std::max(maxA[z].first, a[k]);
        // Sum and cell count are kept apart and divided only when compared. The count serves both
        // entries, since the two rasters have a value in every cell.
        meanB[z].first += b[k];
        ++meanB[z].second;
    }

    std::vector<std::vector<ZonalOpImpl>> ops(2);
    const LONG bits[2] = {Z::dalkGeoAnalysisStatsMaximumBit, Z::dalkGeoAnalysisStatsMeanBit};
    IRasterDataset* values[2] = {aTif.dataset.Get(), bTif.dataset.Get()};
    for (int j = 0; j < 2; ++j) {
        ops[j].emplace_back(AsGeo(values[j]).Get(), AsGeo(zoneDs.Get()).Get(), dalk::host::CreateEnvironment().Get(),
                            true, bits[j], dalkGPRasterizeOverlapFirst);
        // The statistics have to be computed before the table is written, because the writer takes
        // its values from these operations.
        ASSERT_EQ(ops[j][0].ComputeZonalStats(nullptr), S_OK);
    }
    Entries e;
    // The order must match ops: the columns of entry j come from here and their values from
    // ops[j]. Swapping the two lines would put the maxima under the wrong heading.
    e.Add(aTif.dataset.Get(), bits[0], L"amax");
    e.Add(bTif.dataset.Get(), bits[1], L"bmean");
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenMemoryWorkspace("zonal_characterization_rows", ws.GetAddressOf()), S_OK);
    std::vector<double> percentiles;
    BString zoneName;
    ComPtr<IFields> fields;
    ASSERT_EQ(Z::s_GenerateZonalCharacterizationTableFields2(e.datasets.Get(), e.bits.Get(), e.names.Get(), 0, 0, 0,
                                                             nullptr, 0, percentiles, nullptr, BString(L"VALUE"),
                                                             ws.Get(), zoneName, fields.GetAddressOf()),
              S_OK);
    ComPtr<IFeatureWorkspace> features;
    ASSERT_EQ(FeatureWorkspaceOf(ws.Get(), features.GetAddressOf()), S_OK);
    ComPtr<ITable> table;
    ASSERT_EQ(features->CreateTable(BString(L"characterization"), fields.Get(), nullptr, nullptr, nullptr,
                                    table.GetAddressOf()),
              S_OK);
    std::vector<bool> flags{false, false};
    ZonalOpImpl::SliceGroups none;
    ASSERT_EQ(Z::s_WriteZonalCharacterizationTable(table.Get(), nullptr, flags, none, ops), S_OK);

    ComPtr<ICursor> cursor;
    ASSERT_EQ(table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()), S_OK);
    // Columns are looked up by name, so the checks do not rely on where the table puts its object
    // id. A name that is not found leaves the index at -1, which the assertions below catch.
    auto column = [&](const wchar_t* name) {
        LONG index = -1;
        table->FindField(BString(name), &index);
        return index;
    };
    const LONG zoneCol = column(L"VALUE"), aCount = column(L"alpha_COUNT"), aMax = column(L"amax"),
               bMean = column(L"bmean");
    ASSERT_GE(zoneCol, 0);
    ASSERT_GE(aMax, 0);
    ASSERT_GE(bMean, 0);
    size_t rows = 0;
    for (;;) {
        ComPtr<IRow> row;
        if (cursor->NextRow(row.GetAddressOf()) != S_OK || !row) break;
        ++rows;
        // Zone and maximum are integer columns while the mean is a double, so each value is
        // converted to double for one common comparison. The source variant is cleared after the
        // conversion because it may own memory.
        auto get = [&](LONG index) {
            VARIANT v{}, d{};
            row->get_Value(index, &v);
            VariantChangeType(&d, &v, 0, VT_R8);
            VariantClear(&v);
            return d.dblVal;
        };
        const int z = static_cast<int>(get(zoneCol));
        SCOPED_TRACE(::testing::Message() << "zone " << z);
        EXPECT_EQ(get(aCount), meanB[z].second);
        EXPECT_EQ(get(aMax), maxA[z].first);
        EXPECT_NEAR(get(bMean), meanB[z].first / meanB[z].second, 1e-12);
    }
    // The loop checks only rows that exist, so a zone left out would go unnoticed without this
    // count.
    EXPECT_EQ(rows, maxA.size());
}

}  // namespace

namespace {

// Covers writing the statistics onto zone features instead of into a table. The class starts with
// ZONE and NAME only. Zone 9 has no counterpart in the hand-made operations, which know zones 1 to
// 3.
TEST(CharacterizationFeatures, FieldsValuesAndCopiesPerSliceGroup) {
    ComPtr<IFeatureClass> fc = dalk::test::MakeFeatureClass(
        dalkGeometryPolygon, "ZONE:int, NAME:text(6)\n"
                             "POLYGON((0 0,1 0,1 1,0 0)); 1, one\n"
                             "POLYGON((0 0,2 0,2 2,0 0)); 2, two\n"
                             "POLYGON((0 0,3 0,3 3,0 0)); 3, three\n"
                             "POLYGON((0 0,4 0,4 4,0 0)); 9, nine");
    ASSERT_TRUE(fc);
    ComPtr<IGeoDataDescriptor> descriptor;
    ASSERT_EQ(CreateFeatureDescriptor(fc.Get(), L"ZONE", descriptor.GetAddressOf()), S_OK);
    const std::string folder = dalk::test::TempFolder();
    auto dem = dalk::test::MakeGeoTiff(folder + "/dem.tif", PT_FLOAT, 2, 2, std::vector<double>(4, 1.0));

    Entries e;
    e.Add(dem.dataset.Get(), Z::dalkGeoAnalysisStatsMeanBit, L"m");
    // Both entries use the same raster, which is why the second count column is looked up as
    // dem_COUNT_1 later on.
    e.Add(dem.dataset.Get(), Z::dalkGeoAnalysisStatsMeanBit, L"s");
    ComPtr<IFieldsEdit> md = CreateFields();
    md->AddField(CreateField(L"StdTime", dalkFieldTypeDouble).As<IField>().Get());
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenMemoryWorkspace("zonal_characterization_features", ws.GetAddressOf()), S_OK);
    std::vector<double> percentiles;
    BString zoneName;
    ComPtr<IFields> fields;
    // Here a slice field list is passed, with a 1 before it where the plain calls have 0 and null,
    // so that StdTime becomes part of the layout.
    ASSERT_EQ(Z::s_GenerateZonalCharacterizationTableFields(e.datasets.Get(), e.bits.Get(), e.names.Get(), 0, 0, 1,
                                                            md.As<IFields>().Get(), 0, percentiles, descriptor.Get(),
                                                            ws.Get(), zoneName, fields.GetAddressOf()),
              S_OK);
    EXPECT_EQ(std::wstring(zoneName.c_str()), L"ZONE");
    ComPtr<IFeatureWorkspace> features;
    ASSERT_EQ(FeatureWorkspaceOf(ws.Get(), features.GetAddressOf()), S_OK);
    // No rows are written to this table before the update, so the statistics expected on the
    // features can only come from ops.
    ComPtr<ITable> table;
    ASSERT_EQ(features->CreateTable(BString(L"characterization_fc"), fields.Get(), nullptr, nullptr, nullptr,
                                    table.GetAddressOf()),
              S_OK);
    // The zone field is looked up separately in each, since table and feature class have their own
    // column order.
    LONG tableZone = -1, featureZone = -1;
    table->FindField(BString(L"ZONE"), &tableZone);
    fc->FindField(BString(L"ZONE"), &featureZone);

    std::vector<std::vector<ZonalOpImpl>> ops(2);
    ops[0].push_back(MeanOp({3, 0, 2}, {10, 0, 20}));
    ops[1].push_back(MeanOp({1, 1, 0}, {5, 6, 0}));
    ops[1].push_back(MeanOp({4, 0, 4}, {7, 0, 8}));
    for (size_t s = 0; s < 2; ++s) {
        ComPtr<IPropertySet> props = dalk::host::CreatePropertySet();
        VARIANT t{};
        t.vt = VT_R8;
        t.dblVal = s == 0 ? 100 : 200;
        props->SetProperty(BString(L"StdTime"), t);
        ops[1][s].putMultidimensionalTableValues(props.Get());
        ops[1][s].putMultidimensionalTableFields(md.As<IFields>().Get());
    }
    ZonalOpImpl::SliceGroups groups;
    groups[BString(L"A")] = {{1, 0}};
    groups[BString(L"B")] = {{1, 1}};
    std::vector<bool> sliced{false, true};
    // Fills the existing features from the plain entry and adds copies for the slice groups, so
    // the four features grow to eight.
    ASSERT_EQ(Z::s_UpdateZonalCharacterizationFeatures(descriptor.Get(), fc.Get(), ws.Get(), featureZone, table.Get(),
                                                       tableZone, md.As<IFields>().Get(), sliced, groups, ops),
              S_OK);

    // Each feature as (zone, name, StdTime, count 0, m, count 1, s); nulls as -1.
    const std::vector<const wchar_t*> columns = {L"ZONE", L"StdTime", L"dem_COUNT", L"m", L"dem_COUNT_1", L"s"};
    // These positions are looked up after the update because all the columns except ZONE are
    // missing from the class until then.
    std::vector<LONG> positions;
    for (const wchar_t* c : columns) {
        LONG p = -1;
        fc->FindField(BString(c), &p);
        ASSERT_GE(p, 0) << std::string(c, c + wcslen(c));
        positions.push_back(p);
    }
    LONG namePosition = -1;
    fc->FindField(BString(L"NAME"), &namePosition);
    // A multiset leaves the cursor order out of the comparison yet still counts repeats, so a
    // feature copied twice would fail the test.
    std::multiset<std::pair<std::wstring, std::vector<double>>> got;
    ComPtr<IFeatureCursor> cursor;
    ASSERT_EQ(fc->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()), S_OK);
    for (;;) {
        ComPtr<IFeature> feature;
        if (cursor->NextFeature(feature.GetAddressOf()) != S_OK || !feature) break;
        std::vector<double> row;
        for (LONG p : positions) {
            VARIANT v{}, d{};
            feature->get_Value(p, &v);
            // A null does not convert to a double and becomes -1. That cannot be mistaken for
            // data, because the zones, times, counts and means used here are all positive.
            row.push_back(SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8)) ? d.dblVal : -1);
            VariantClear(&v);
        }
        VARIANT name{};
        feature->get_Value(namePosition, &name);
        got.emplace(name.vt == VT_BSTR ? std::wstring(name.bstrVal) : L"", row);
        VariantClear(&name);
    }
    // A copy keeps the zone and name of its feature and takes its numbers from the slice: "two" at
    // 100 has count 1 and mean 6 from the second zone of ops[1][0]. "nine" gets no copy, as
    // neither slice knows its zone.
    const std::multiset<std::pair<std::wstring, std::vector<double>>> want = {
        // the features themselves: plain entry only (zone 2 had no plain cells, 9 no zone)
        {L"one", {1, -1, 3, 10, -1, -1}}, {L"two", {2, -1, -1, -1, -1, -1}},
        {L"three", {3, -1, 2, 20, -1, -1}}, {L"nine", {9, -1, -1, -1, -1, -1}},
        // copies per slice group where the slice counted cells
        {L"one", {1, 100, -1, -1, 1, 5}}, {L"two", {2, 100, -1, -1, 1, 6}},
        {L"one", {1, 200, -1, -1, 4, 7}}, {L"three", {3, 200, -1, -1, 4, 8}},
    };
    EXPECT_EQ(got, want);

    // A null feature class is accepted as nothing to update, whereas a null table in the next call
    // is an error.
    EXPECT_EQ(Z::s_UpdateZonalCharacterizationFeatures(descriptor.Get(), nullptr, ws.Get(), featureZone, table.Get(),
                                                       tableZone, md.As<IFields>().Get(), sliced, groups, ops),
              S_OK);
    EXPECT_EQ(Z::s_UpdateZonalCharacterizationFeatures(descriptor.Get(), fc.Get(), ws.Get(), featureZone, nullptr,
                                                       tableZone, md.As<IFields>().Get(), sliced, groups, ops),
              E_POINTER);
}

}  // namespace
