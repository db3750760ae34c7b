/*
 * Checks how the zonal op turns a table and its settings into zones and options. Building from a
 * table gives a list of zones and a map from cell value to a position in that list, so several
 * cell values can share one zone. The other tests validate a zone field against a workspace and
 * pass percentiles, field collections and overlap info in as host objects. Results are read back
 * through Record or the getters.
 */
#include "zonal/zonal_op.h"

#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

namespace {

TEST(ZoneMapTable, IntegerZoneFieldSharesIndexesAcrossCellValues) {
    auto table = dalk::test::MakeTable("VALUE:int, ZONE:int\n1, 10\n2, 20\n3, 10\n4, 20\n2, 10");
    ASSERT_TRUE(table);
    ZonalOpImpl op(0x8);
    ASSERT_EQ(op.BuildZoneMapFromTable(table.Get(), nullptr, nullptr, L"ZONE"), S_OK);
    const ZonalOpRecord& r = op.Record();
    // Five rows hold two zones: 10 takes index 0 and 20 takes index 1, and the cell values point
    // to those indexes.
    EXPECT_EQ(r.integerZoneValues, (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(r.zoneMap.at(1), 0);
    EXPECT_EQ(r.zoneMap.at(3), 0);
    EXPECT_EQ(r.zoneMap.at(4), 1);
    EXPECT_EQ(r.zoneMap.at(2), 0);  // a later row of a cell value overwrites
    EXPECT_EQ(op.BuildZoneMapFromTable(table.Get(), nullptr, nullptr, L"MISSING"), E_FAIL);
}

TEST(ZoneMapTable, StringZoneField) {
    auto table = dalk::test::MakeTable(
        "VALUE:int, NAME:text(20)\n1, abcdefghijkl\n2, b\n1, c\nnull, d\n3, null\n4, b");
    ASSERT_TRUE(table);
    ZonalOpImpl op(0x8);
    ASSERT_EQ(op.BuildZoneMapFromStringField(table.Get(), nullptr, nullptr, L"NAME"), S_OK);
    const ZonalOpRecord& r = op.Record();
    // The name c still gets its place in the list, although cell value 1 stays with index 0 and
    // nothing maps to c. The row with a null cell value and the row with a null name add nothing.
    EXPECT_EQ(r.stringZoneValues, (std::vector<std::wstring>{L"abcdefghijkl", L"b", L"c"}));
    EXPECT_EQ(r.zoneMap.at(1), 0);  // the first row of a cell value keeps it
    EXPECT_EQ(r.zoneMap.at(2), 1);
    EXPECT_EQ(r.zoneMap.at(4), 1);
    EXPECT_EQ(r.zoneMap.count(3), 0u);
    // The length of abcdefghijkl, the longest name.
    EXPECT_EQ(r.zoneStringLength, 12);

    // VALUE is an integer field, which the text path refuses with a different code from that of a
    // missing integer zone field.
    EXPECT_EQ(op.BuildZoneMapFromStringField(table.Get(), nullptr, nullptr, L"VALUE"), E_UNEXPECTED);

    auto nulls = dalk::test::MakeTable("VALUE:int, NAME:text(8)\n1, null\n2, null");
    ZonalOpImpl empty(0x8);
    // Set beforehand to show that a table without a single name leaves the length as it was.
    empty.Record().zoneStringLength = 5;
    ASSERT_EQ(empty.BuildZoneMapFromStringField(nulls.Get(), nullptr, nullptr, L"NAME"), S_OK);
    EXPECT_TRUE(empty.Record().stringZoneValues.empty());
    EXPECT_TRUE(empty.Record().zoneMap.empty());
    EXPECT_EQ(empty.Record().zoneStringLength, 5);
}

}  // namespace

namespace {

TEST(ZoneMapTable, ValidatedZoneFieldOfAnObjectId) {
    auto fields = dalk::host::table::CreateFields();
    ASSERT_TRUE(fields);
    fields->AddField(dalk::host::table::CreateField(L"NAME", 4, 20).As<IField>().Get());
    ComPtr<IField> objectId = dalk::host::table::CreateField(L"OBJECTID", 6, 4).As<IField>();
    ComPtr<IWorkspace> workspace = dalk::test::NewMemoryStore();
    ComPtr<IField> validated;
    ASSERT_EQ(ZonalOpImpl::s_ValidateZoneField(fields.As<IFields>().Get(), objectId.Get(), workspace.Get(),
                                               validated.GetAddressOf()),
              S_OK);
    ASSERT_TRUE(validated);
    LONG type = 0;
    validated->get_Type(&type);
    // The field was created as type 6 and comes back as type 1 under the same name.
    EXPECT_EQ(type, 1);
    BSTR name = nullptr;
    validated->get_Name(&name);
    EXPECT_STREQ(name, L"OBJECTID");
    // The caller owns the string from get_Name. The check above is an EXPECT, so this line is
    // reached even when the names differ.
    SysFreeString(name);
    LONG count = 0;
    fields->get_FieldCount(&count);
    EXPECT_EQ(count, 1);  // the caller's collection is left alone
    EXPECT_EQ(ZonalOpImpl::s_ValidateZoneField(nullptr, objectId.Get(), workspace.Get(), validated.GetAddressOf()),
              E_POINTER);
}

}  // namespace

namespace {

TEST(ZonalOpOptions, PercentilesAndReferencesFromHostObjects) {
    ZonalOpImpl op(0x1000);
    op.putPercentileValues({1.0, 2.0, 3.0});
    auto list = dalk::host::table::CreateDoubleArray();
    ASSERT_TRUE(list);
    list->Add(90.0);
    list->Add(2.5);
    op.putPercentileValues(list.Get());
    // The host list replaces the three values set before and keeps its own order, unsorted.
    EXPECT_EQ(op.Record().percentiles, (std::vector<double>{90.0, 2.5}));
    op.putPercentileValues(static_cast<IDoubleArray*>(nullptr));
    EXPECT_TRUE(op.Record().percentiles.empty());

    IFields* none = reinterpret_cast<IFields*>(1);
    EXPECT_EQ(op.getMultidimensionalTableFields(&none), E_FAIL);
    auto fields = dalk::host::table::CreateFields();
    op.putMultidimensionalTableFields(fields.As<IFields>().Get());
    ComPtr<IFields> back;
    EXPECT_EQ(op.getMultidimensionalTableFields(back.GetAddressOf()), S_OK);
    EXPECT_EQ(back.Get(), fields.As<IFields>().Get());

    // Address 1 is a marker, compared but not followed; a getter that wrote null here would be
    // noticed.
    IRasterizeOverlapInfoPS* info = reinterpret_cast<IRasterizeOverlapInfoPS*>(1);
    EXPECT_EQ(op.getOverlapInfo(&info), S_OK);  // nothing stored: the out-value is left alone
    EXPECT_EQ(info, reinterpret_cast<IRasterizeOverlapInfoPS*>(1));
    EXPECT_EQ(op.putOverlapInfo(nullptr), E_POINTER);
}

}  // namespace
