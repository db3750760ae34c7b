// The zonal statistics table: percentile field names, the field list per workspace and
// setting, row positions around the object id, and whole tables written from a real run
// and read back against a brute-force reference.
#include "zonal/zonal_op.h"
#include "zonal/zonal_table.h"

#include "platform/host/object.h"
#include "platform/host/table/table_host.h"
#include "tests/support/host_rasters.h"
#include "tests/zonal_outputs/zonal_outputs_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace dalk::host::table;
using zonal_outputs_test::AsGeo;
using zonal_outputs_test::MakeRaster;

// Whole-name comparisons pin the spelling of each percentile, the suffix given to a repeat, and
// how both behave at the workspace's name length limit.
TEST(PercentileFieldNames, FormsAndDuplicates) {
    struct Case {
        std::vector<double> percentiles;
        uint32_t longest;
        std::vector<std::string> names;
    };
    // A name is PCT plus the value at six significant digits with the point turned into an
    // underscore: 2.5 gives PCT2_5, 12.3456789 gives PCT12_3457, and 99.9999999 rounds up to
    // PCT100. The first use of a value stays bare and numbering starts at the second. With limit
    // 10, PCT12_125 has 9 characters, so _1 would make 11; the tail is cut to PCT12_12 first.
    const std::vector<Case> cases = {
        {{95, 2.5, 99.99, 10, 1e-05}, 20, {"PCT95", "PCT2_5", "PCT99_99", "PCT10", "PCT1e-05"}},
        {{12.3456789, 2.3456789, 99.9999999}, 20, {"PCT12_3457", "PCT2_3457", "PCT100"}},
        {{50, 50}, 20, {"PCT50", "PCT50__1"}},
        {{2.5, 2.5, 2.5}, 20, {"PCT2_5", "PCT2_5_1", "PCT2_5_2"}},
        // Short names: the suffix overwrites the tail so the name stays within 10.
        {{99.99, 99.99}, 10, {"PCT99_99", "PCT99_99_1"}},
        {{12.125, 12.125}, 10, {"PCT12_125", "PCT12_12_1"}},
        // A suffix longer than the limit is appended.
        {{50, 50}, 2, {"PCT50", "PCT50__1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        ASSERT_EQ(MakePercentileFieldNames(c.percentiles, c.longest, names), S_OK);
        EXPECT_EQ(names, c.names);
    }

    // 999 duplicates of one prefix are named; the thousandth is refused in short-name
    // workspaces only.
    std::vector<double> many(1000, 50.0);
    std::vector<std::string> names;
    ASSERT_EQ(MakePercentileFieldNames(many, 10, names), S_OK);
    // The first of the 1000 values keeps the bare name, so the last one is duplicate 999.
    // PCT50__999 is exactly 10 characters, which is the limit passed in.
    EXPECT_EQ(names.back(), "PCT50__999");
    many.push_back(50.0);
    // The vector starts with a marker entry to show that a refused call leaves the caller's list
    // as it was, neither cleared nor partly filled.
    std::vector<std::string> untouched{"kept"};
    EXPECT_EQ(MakePercentileFieldNames(many, 10, untouched), E_INVALIDARG);
    EXPECT_EQ(untouched, std::vector<std::string>{"kept"});
    // The same 1001 values pass with a limit of 64, so the refusal above depends on the name
    // length and not on the count alone.
    EXPECT_EQ(MakePercentileFieldNames(many, 64, names), S_OK);
    std::vector<double> small(1001, 5.0);  // below 10 the prefix rule does not apply
    EXPECT_EQ(MakePercentileFieldNames(small, 10, names), S_OK);
}

// Name and type of one field. The defaulted comparison lets a whole field list be checked with one
// EXPECT_EQ, which also makes the order of the fields part of the check.
struct FieldInfo {
    std::wstring name;
    LONG type;
    bool operator==(const FieldInfo&) const = default;
};
// Lets a failed comparison print readable fields. Each wide character is narrowed on its own,
// which is enough for the plain ASCII names used here.
std::ostream& operator<<(std::ostream& os, const FieldInfo& f) {
    return os << std::string(f.name.begin(), f.name.end()) << ":" << f.type;
}

// Flattens a host field collection into comparable values, in field order. It uses EXPECT because
// the fatal ASSERT macros only compile in functions that return void.
std::vector<FieldInfo> Describe(IFields* fields) {
    std::vector<FieldInfo> out;
    LONG count = 0;
    EXPECT_EQ(fields->get_FieldCount(&count), S_OK);
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        EXPECT_EQ(fields->get_Field(i, field.GetAddressOf()), S_OK);
        BString name;
        // The start value -1 makes a type that was never filled in show up as a mismatch in the
        // caller's comparison.
        LONG type = -1;
        field->get_Name(&name);
        field->get_Type(&type);
        out.push_back({name.c_str(), type});
    }
    return out;
}

ComPtr<IWorkspace> MemoryWorkspace(const std::string& name) {
    ComPtr<IWorkspace> ws;
    EXPECT_EQ(OpenMemoryWorkspace(name, ws.GetAddressOf()), S_OK);
    return ws;
}

// The list depends on the settings in the record and on the workspace, so the cases set the record
// directly and no statistics are computed.
TEST(ZoneTableFields, ListPerSettingAndWorkspace) {
    constexpr LONG I = dalkFieldTypeInteger, D = dalkFieldTypeDouble, S = dalkFieldTypeSingle;
    constexpr LONG O = dalkFieldTypeOID, T = dalkFieldTypeString;
    using Z = ZonalOpImpl;
    struct Case {
        const char* what;
        LONG bits;
        bool integerValues, interpolate, circular, stringZoneField;
        std::vector<double> percentiles;
        std::vector<FieldInfo> fields;
    };
    // COUNT and AREA stay doubles in each case. Integer values turn MIN, MAJORITY, MEDIAN and the
    // percentiles into integer fields while SUM stays double, and interpolation turns MEDIAN and
    // percentiles back into doubles because an interpolated value can fall between two integers.
    // The circular mean is named C_MEAN, and string zones get an integer ZONE_CODE after the text
    // field.
    const std::vector<Case> cases = {
        {"float values", Z::s_AllStats(), false, false, false, false, {90},
         {{L"OBJECTID", O}, {L"VALUE", I}, {L"COUNT", D}, {L"AREA", D}, {L"MIN", D}, {L"MAX", D}, {L"RANGE", D},
          {L"MEAN", D}, {L"STD", D}, {L"SUM", D}, {L"VARIETY", I}, {L"MAJORITY", D}, {L"MAJORITY_COUNT", I},
          {L"MAJORITY_PERCENT", S}, {L"MINORITY", D}, {L"MINORITY_COUNT", I}, {L"MINORITY_PERCENT", S},
          {L"MEDIAN", D}, {L"PCT90", D}}},
        {"integer values", Z::dalkGeoAnalysisStatsMinimumBit | Z::dalkGeoAnalysisStatsSumBit |
                               Z::dalkGeoAnalysisStatsMajorityBit | Z::dalkGeoAnalysisStatsMedianBit |
                               Z::dalkGeoAnalysisStatsPercentileBit,
         true, false, false, false, {25, 25},
         {{L"OBJECTID", O}, {L"VALUE", I}, {L"COUNT", D}, {L"AREA", D}, {L"MIN", I}, {L"SUM", D},
          {L"MAJORITY", I}, {L"MEDIAN", I}, {L"PCT25", I}, {L"PCT25__1", I}}},
        {"interpolated", Z::dalkGeoAnalysisStatsMedianBit | Z::dalkGeoAnalysisStatsPercentileBit, true, true, false,
         false, {2.5},
         {{L"OBJECTID", O}, {L"VALUE", I}, {L"COUNT", D}, {L"AREA", D}, {L"MEDIAN", D}, {L"PCT2_5", D}}},
        {"circular mean", Z::dalkGeoAnalysisStatsMeanBit, false, false, true, false, {},
         {{L"OBJECTID", O}, {L"VALUE", I}, {L"COUNT", D}, {L"AREA", D}, {L"C_MEAN", D}}},
        {"string zones", Z::dalkGeoAnalysisStatsMaximumBit, false, false, false, true, {},
         {{L"OBJECTID", O}, {L"NAME", T}, {L"ZONE_CODE", I}, {L"COUNT", D}, {L"AREA", D}, {L"MAX", D}}},
    };
    ComPtr<IWorkspace> ws = MemoryWorkspace("zonal_fields");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZonalOpImpl op(c.bits);
        ZonalOpRecord& r = op.Record();
        r.integerValues = c.integerValues;
        r.interpolatePercentiles = c.interpolate;
        r.circular = c.circular;
        r.percentiles = c.percentiles;
        r.zoneStringLength = 12;
        ComPtr<IFieldEdit> zoneField;
        // The zone field stays null in the cases without string zones. That is accepted input, and
        // the name argument then supplies the name of the zone column.
        if (c.stringZoneField) zoneField = CreateField(L"NAME", dalkFieldTypeString, 12);
        ComPtr<IFields> fields;
        ASSERT_EQ(op.GenerateZoneTableFields2(zoneField.As<IField>().Get(), BString(L"NAME"), ws.Get(),
                                              fields.GetAddressOf()),
                  S_OK);
        if (!c.stringZoneField) {
            // Without a zone field the given name is still used.
            std::vector<FieldInfo> want = c.fields;
            // The cases spell the zone column VALUE, but the call above passes NAME. Index 1 is
            // the zone column because OBJECTID takes index 0 in this workspace.
            want[1].name = L"NAME";
            EXPECT_EQ(Describe(fields.Get()), want);
        } else {
            EXPECT_EQ(Describe(fields.Get()), c.fields);
            ComPtr<IField> zone;
            ASSERT_EQ(fields->get_Field(1, zone.GetAddressOf()), S_OK);
            LONG length = 0;
            zone->get_Length(&length);
            // 12 is the length given both to the record and to the source field.
            EXPECT_EQ(length, 12);
        }
    }

    ZonalOpImpl op(Z::dalkGeoAnalysisStatsMeanBit);
    ComPtr<IFields> fields;
    // The null zone field is fine here, as in the loop above; the null workspace causes the first
    // E_POINTER and the null output pointer the second.
    EXPECT_EQ(op.GenerateZoneTableFields2(nullptr, BString(L"V"), nullptr, fields.GetAddressOf()), E_POINTER);
    EXPECT_EQ(op.GenerateZoneTableFields2(nullptr, BString(L"V"), ws.Get(), nullptr), E_POINTER);
}

TEST(ZoneTableFields, FolderWorkspaceHasNoObjectIdAndShortNames) {
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenFolderWorkspace(dalk::test::TempFolder(), ws.GetAddressOf()), S_OK);
    ZonalOpImpl op(ZonalOpImpl::dalkGeoAnalysisStatsMajorityPercentBit | ZonalOpImpl::dalkGeoAnalysisStatsPercentileBit);
    // Three equal values force two suffixed names under the short limit. PCT99_99 has 8
    // characters, so _1 and _2 bring it to exactly 10 without cutting the tail.
    op.Record().percentiles = {99.99, 99.99, 99.99};
    ComPtr<IFields> fields;
    ASSERT_EQ(op.GenerateZoneTableFields2(nullptr, BString(L"VALUE"), ws.Get(), fields.GetAddressOf()), S_OK);
    const std::vector<FieldInfo> got = Describe(fields.Get());
    // Seven fields are the zone, COUNT, AREA, the majority percentage and three percentiles. With
    // no object id in front, the zone column is at index 0 and the percentiles start at index 4.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].name, L"VALUE");
    // The percentage field is the one that needs this check: MAJORITY_PERCENT has 16 characters
    // and must come out shorter here.
    for (const FieldInfo& f : got) EXPECT_LE(f.name.size(), 10u) << f;
    EXPECT_EQ(got[4].name, L"PCT99_99");
    EXPECT_EQ(got[5].name, L"PCT99_99_1");
    EXPECT_EQ(got[6].name, L"PCT99_99_2");
}

using zonal_outputs_test::RecordingTable;

TEST(ZonalStatsTableRows, PositionsStepOverTheObjectIdAndEmptyZonesGetNoRow) {
    ZonalOpImpl op(ZonalOpImpl::dalkGeoAnalysisStatsMeanBit | ZonalOpImpl::dalkGeoAnalysisStatsMajorityCountBit |
                   ZonalOpImpl::dalkGeoAnalysisStatsPercentileBit);
    // The record is filled by hand in place of a computed run. Zone values, valid bits and
    // statistics are matched by index, so index 2 is the zone with value 33.
    ZonalOpRecord& r = op.Record();
    // AREA is the cell count times this: 5 cells give 20 for zone 11, and 2 cells give 8 for zone
    // 33.
    r.cellArea = 4.0;
    r.percentiles = {50, 90};
    r.integerZoneValues = {11, 22, 33};
    r.zoneValid.assign(3, true);
    r.zoneStats.resize(3);
    r.zoneStats[0].count = 5;
    r.zoneStats[0].mean = 1.5;
    r.zoneStats[0].majorityCount = 3;
    r.zoneStats[0].percentileValues = {1, 2};
    r.zoneStats[2].count = 2;
    r.zoneStats[2].mean = -7;
    r.zoneStats[2].majorityCount = 1;  // no percentiles, as after a result stream
    // zone 1 has count 0

    // zone, COUNT, AREA, MEAN, MAJORITY_COUNT, PCT50, PCT90.
    const std::vector<double> zone0{11, 5, 20, 1.5, 3, 1, 2};
    const std::vector<double> zone2{33, 2, 8, -7, 1};
    // The object id is absent at -1, in front at 0, and in the middle at 3, where it falls between
    // AREA and MEAN.
    for (LONG oid : {-1, 0, 3}) {
        SCOPED_TRACE(::testing::Message() << "object id at " << oid);
        ComPtr<RecordingTable> table(new RecordingTable(oid), false);
        // Writing clears the valid bit of a zone with no cells, so each pass writes from a copy
        // and starts with all three bits set.
        ZonalOpImpl run = op;
        ASSERT_EQ(run.WriteZonalStatsTable(table.Get()), S_OK);
        EXPECT_FALSE(run.Record().zoneValid.test(1));
        // Two rows for three zones, in zone order: the second row belongs to zone 33, not to the
        // empty zone 22.
        ASSERT_EQ(table->rows.size(), 2u);
        // Builds the expected positions from the plain value list. The nulls argument is the
        // number of further entries the row must hold beyond those values, here the two
        // percentiles that zone 33 lacks.
        auto expect = [&](const std::map<LONG, double>& row, const std::vector<double>& values, size_t nulls) {
            std::map<LONG, double> want;
            LONG position = 0;
            for (double v : values) {
                // With the object id at 3, the seven values of zone 11 land at positions 0, 1, 2,
                // 4, 5, 6 and 7. With -1 the test never matches and the positions run without a
                // gap.
                if (position == oid) ++position;
                want[position++] = v;
            }
            ASSERT_EQ(row.size(), want.size() + nulls);
            for (const auto& [p, v] : want) EXPECT_EQ(row.at(p), v) << "position " << p;
            // The writer must leave the object id position alone, so the row may have no entry
            // there at all.
            EXPECT_EQ(row.count(oid), 0u);
        };
        expect(table->rows[0], zone0, 0);
        expect(table->rows[1], zone2, 2);
    }
    EXPECT_EQ(op.WriteZonalStatsTable(nullptr), E_POINTER);
}

TEST(ZonalStatsTableRows, MultidimensionalFieldsFollowTheArea) {
    ZonalOpImpl op(ZonalOpImpl::dalkGeoAnalysisStatsMaximumBit);
    // This is a reference into the operation, so the values set further down, after the field list
    // is made, are the ones the table writer uses.
    ZonalOpRecord& r = op.Record();
    r.processAsMultidimensional = true;
    ComPtr<IFieldsEdit> md = CreateFields();
    md->AddField(CreateField(L"StdTime", dalkFieldTypeDouble).As<IField>().Get());
    md->AddField(CreateField(L"Depth", dalkFieldTypeDouble).As<IField>().Get());
    op.putMultidimensionalTableFields(md.As<IFields>().Get());
    ComPtr<IPropertySet> values = dalk::host::CreatePropertySet();
    VARIANT v{};
    v.vt = VT_R8;
    v.dblVal = 5.5;
    // Each value is stored under the name of its field, which is what ties StdTime to 5.5 and
    // Depth to 10 in the row.
    values->SetProperty(BString(L"StdTime"), v);
    v.dblVal = 10;
    values->SetProperty(BString(L"Depth"), v);
    op.putMultidimensionalTableValues(values.Get());

    ComPtr<IFields> fields;
    ASSERT_EQ(op.GenerateZoneTableFields2(nullptr, BString(L"VALUE"), MemoryWorkspace("zonal_md").Get(),
                                          fields.GetAddressOf()),
              S_OK);
    const std::vector<FieldInfo> want = {{L"OBJECTID", dalkFieldTypeOID}, {L"VALUE", dalkFieldTypeInteger},
                                         {L"COUNT", dalkFieldTypeDouble},  {L"AREA", dalkFieldTypeDouble},
                                         {L"StdTime", dalkFieldTypeDouble}, {L"Depth", dalkFieldTypeDouble},
                                         {L"MAX", dalkFieldTypeDouble}};
    EXPECT_EQ(Describe(fields.Get()), want);

    r.integerZoneValues = {4};
    r.zoneValid.assign(1, true);
    r.zoneStats.resize(1);
    r.zoneStats[0].count = 2;
    r.zoneStats[0].max = 8.5;
    r.cellArea = 1;
    ComPtr<RecordingTable> table(new RecordingTable(-1), false);
    ASSERT_EQ(op.WriteZonalStatsTable(table.Get()), S_OK);
    ASSERT_EQ(table->rows.size(), 1u);
    // The table has no object id, so positions start at 0 with the zone, unlike the list above
    // that begins with OBJECTID. Then come COUNT 2, AREA 2 times 1, the two dimension values in
    // field order, and MAX last.
    EXPECT_EQ(table->rows[0], (std::map<LONG, double>{{0, 4}, {1, 2}, {2, 2}, {3, 5.5}, {4, 10}, {5, 8.5}}));
}

// ---- whole tables -----------------------------------------------------------------------

struct TableRow {
    // Keyed by field name, so the checks on real tables do not depend on column positions, which
    // differ between workspaces with and without an object id.
    std::map<std::wstring, double> values;
};

// Reads all rows through a cursor without a filter, turning each value into a double. The loop
// ends at the first NextRow that returns anything but S_OK or hands back no row.
std::vector<TableRow> ReadTable(ITable* table) {
    std::vector<TableRow> out;
    ComPtr<IFields> fields;
    EXPECT_EQ(table->get_Fields(fields.GetAddressOf()), S_OK);
    const std::vector<FieldInfo> info = Describe(fields.Get());
    ComPtr<ICursor> cursor;
    EXPECT_EQ(table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()), S_OK);
    for (;;) {
        ComPtr<IRow> row;
        if (cursor->NextRow(row.GetAddressOf()) != S_OK || !row) break;
        TableRow tr;
        for (LONG i = 0; i < static_cast<LONG>(info.size()); ++i) {
            VARIANT v{}, d{};
            EXPECT_EQ(row->get_Value(i, &v), S_OK);
            // A value that cannot become a double, such as a null, is kept as NaN. NaN equals
            // nothing, so a later EXPECT_EQ on that column fails instead of passing by chance.
            tr.values[info[i].name] = SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8)) ? d.dblVal : NAN;
            // The source variant may own a string and is released for each field; the converted
            // one holds a plain double and needs no clearing.
            VariantClear(&v);
        }
        out.push_back(tr);
    }
    return out;
}

// The zone table of a computed run, written into a new table of the workspace and read back.
std::vector<TableRow> WriteAndRead(ZonalOpImpl& op, IGeoDataset* zones, IWorkspace* ws, const wchar_t* name) {
    ComPtr<IFields> fields;
    ComPtr<IFeatureWorkspace> features;
    ComPtr<ITable> table;
    // The order matters: the table is created from the generated field list, and each step runs
    // only if the one before it succeeded. On failure the empty result makes the caller's row
    // count check stop the test.
    if (op.GenerateZoneTableFields(zones, ws, fields.GetAddressOf()) != S_OK ||
        FeatureWorkspaceOf(ws, features.GetAddressOf()) != S_OK ||
        features->CreateTable(BString(name), fields.Get(), nullptr, nullptr, nullptr, table.GetAddressOf()) != S_OK) {
        ADD_FAILURE() << "no zone table";
        return {};
    }
    EXPECT_EQ(op.WriteZonalStatsTable(table.Get()), S_OK);
    return ReadTable(table.Get());
}

TEST(ZonalStatsTableFiles, RealRunMatchesBruteForce) {
    const LONG w = 23, h = 17;
    const double noData = -9999, cellSize = 2.0;
    // The expected results come from the same arrays as the rasters, so the checks hold for
    // whatever numbers the distributions draw from this seed.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> zoneDist(1, 5);
    std::uniform_int_distribution<int> valueDist(0, 40);
    std::vector<double> zones(w * h), values(w * h);
    for (LONG k = 0; k < w * h; ++k) {
        zones[k] = zoneDist(rng) * 10;
        values[k] = valueDist(rng);
        // Marks 13 of the 391 cells as NoData. The reference below skips them, so COUNT, AREA and
        // the other columns must leave them out too.
        if (k % 31 == 4) values[k] = noData;
    }
    auto zoneDs = MakeRaster(w, h, PT_LONG, zones, noData, cellSize);
    auto valueDs = MakeRaster(w, h, PT_LONG, values, noData, cellSize);
    std::map<int, std::vector<double>> reference;
    for (LONG k = 0; k < w * h; ++k)
        if (values[k] != noData) reference[static_cast<int>(zones[k])].push_back(values[k]);

    const LONG bits = ZonalOpImpl::dalkGeoAnalysisStatsMinimumBit | ZonalOpImpl::dalkGeoAnalysisStatsMaximumBit |
                      ZonalOpImpl::dalkGeoAnalysisStatsSumBit | ZonalOpImpl::dalkGeoAnalysisStatsVarietyBit |
                      ZonalOpImpl::dalkGeoAnalysisStatsMedianBit | ZonalOpImpl::dalkGeoAnalysisStatsPercentileBit;
    ComPtr<IWorkspace> folder;
    ASSERT_EQ(OpenFolderWorkspace(dalk::test::TempFolder(), folder.GetAddressOf()), S_OK);
    ComPtr<IWorkspace> memory = MemoryWorkspace("zonal_rows");
    for (IWorkspace* ws : {memory.Get(), folder.Get()}) {
        // A new operation for each workspace, so the second table does not rest on state left by
        // writing the first.
        ZonalOpImpl op(AsGeo(valueDs.Get()).Get(), AsGeo(zoneDs.Get()).Get(), dalk::host::CreateEnvironment().Get(),
                       true, bits, dalkGPRasterizeOverlapFirst);
        op.putPercentileValues({25});
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        const std::vector<TableRow> rows = WriteAndRead(op, AsGeo(zoneDs.Get()).Get(), ws, L"zonal_out");
        ASSERT_EQ(rows.size(), reference.size());
        for (const TableRow& row : rows) {
            const int zone = static_cast<int>(row.values.at(L"VALUE"));
            SCOPED_TRACE(::testing::Message() << "zone " << zone);
            // This must stop the test before the lookup below: indexing the map with an unknown
            // zone would add an empty list, and front() and back() need at least one value.
            ASSERT_EQ(reference.count(zone), 1u);
            std::vector<double> v = reference[zone];
            std::sort(v.begin(), v.end());
            double sum = 0;
            for (double x : v) sum += x;
            // Nearest rank on the sorted values, with an exact half going to the lower one. For 4
            // values and p 0.5 the rank is ceil(2.0) = 2, so index 1, the lower of the two middle
            // values. For 5 values and p 0.25 it is ceil(1.5) = 2, again index 1.
            auto rank = [&](double p) { return v[static_cast<size_t>(std::ceil(p * (v.size() - 1) + 1 - 0.5)) - 1]; };
            EXPECT_EQ(row.values.at(L"COUNT"), v.size());
            EXPECT_EQ(row.values.at(L"AREA"), v.size() * cellSize * cellSize);
            EXPECT_EQ(row.values.at(L"MIN"), v.front());
            EXPECT_EQ(row.values.at(L"MAX"), v.back());
            // Exact comparison works because the values are whole numbers up to 40, whose sums a
            // double holds without rounding.
            EXPECT_EQ(row.values.at(L"SUM"), sum);
            EXPECT_EQ(row.values.at(L"VARIETY"), std::set<double>(v.begin(), v.end()).size());
            EXPECT_EQ(row.values.at(L"MEDIAN"), rank(0.5));
            EXPECT_EQ(row.values.at(L"PCT25"), rank(0.25));
        }
    }
}

}  // namespace

namespace {

// Integer statistics that pass 2^31 (unsigned 32-bit cells from 2^31 up, the range of
// signed ones spanning more than 2^31) go into 64-bit integer fields, exactly.
TEST(ZonalStatsTableFiles, IntegerStatisticsPastTwoToThe31FitTheirFields) {
    struct Case { const char* what; rstPixelType type; double low, step; };
    // The steps reach 41, so the largest unsigned value is 2188483776, still below 2^32, and the
    // largest signed one is 1977000041, still below 2^31. The cells fit their pixel types; it is
    // the unsigned values and the signed range that outgrow a signed 32-bit field.
    const Case cases[] = {{"unsigned above 2^31", PT_ULONG, 2147483648.0 + 5, 1000003.0},
                          {"signed range past 2^31", PT_LONG, -2000000000.0, 97000001.0}};
    const LONG w = 16, h = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> zones(w * h), values(w * h);
        std::map<int, std::vector<double>> reference;
        for (LONG k = 0; k < w * h; ++k) {
            zones[k] = 1 + k % 3;
            // 42 is a multiple of 3, so each zone sees its own 14 of the 42 steps, the last 39
            // after the first. In the signed case the range within one zone is 39 times 97000001 =
            // 3783000039, past 2^31.
            values[k] = c.low + c.step * double(k % 42);
            reference[static_cast<int>(zones[k])].push_back(values[k]);
        }
        auto zoneDs = MakeRaster(w, h, PT_LONG, zones, -1.0);
        // Neither NoData value occurs among the generated cells, so all 144 cells count.
        auto valueDs = MakeRaster(w, h, c.type, values, c.type == PT_ULONG ? 0.0 : -2147483648.0);
        const LONG bits = ZonalOpImpl::dalkGeoAnalysisStatsMinimumBit | ZonalOpImpl::dalkGeoAnalysisStatsMaximumBit |
                          ZonalOpImpl::dalkGeoAnalysisStatsRangeBit | ZonalOpImpl::dalkGeoAnalysisStatsMedianBit |
                          ZonalOpImpl::dalkGeoAnalysisStatsMajorityBit;
        ComPtr<IWorkspace> folder;
        ASSERT_EQ(OpenFolderWorkspace(dalk::test::TempFolder(), folder.GetAddressOf()), S_OK);
        ComPtr<IWorkspace> memory = MemoryWorkspace("zonal_wide_rows");
        for (IWorkspace* ws : {memory.Get(), folder.Get()}) {
            ZonalOpImpl op(AsGeo(valueDs.Get()).Get(), AsGeo(zoneDs.Get()).Get(), dalk::host::CreateEnvironment().Get(),
                           true, bits, dalkGPRasterizeOverlapFirst);
            ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
            // The table name differs per case, so the second case does not reuse the name of the
            // first.
            const std::vector<TableRow> rows =
                WriteAndRead(op, AsGeo(zoneDs.Get()).Get(), ws, c.type == PT_ULONG ? L"wide_u" : L"wide_s");
            ASSERT_EQ(rows.size(), reference.size());
            for (const TableRow& row : rows) {
                const int zone = static_cast<int>(row.values.at(L"VALUE"));
                std::vector<double> v = reference.at(zone);
                std::sort(v.begin(), v.end());
                EXPECT_EQ(row.values.at(L"MIN"), v.front());
                EXPECT_EQ(row.values.at(L"MAX"), v.back());
                EXPECT_EQ(row.values.at(L"RANGE"), v.back() - v.front());
                // The same lower-middle rule as the rank in the test above: each zone has 48
                // cells, so this is ceil(24) - 1 = index 23.
                EXPECT_EQ(row.values.at(L"MEDIAN"), v[static_cast<size_t>(std::ceil(0.5 * (v.size() - 1) + 0.5)) - 1]);
            }
        }
    }
}

}  // namespace
