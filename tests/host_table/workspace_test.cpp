// Workspaces, their factory class chain, the field checker's rules per workspace, and the
// small collections.
#include "platform/com/class_registry.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/win/profile.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace dalk::host::table;
using dalk::VariantHolder;

// The way callers tell workspace kinds apart: workspace slot 4, name slot 8, factory class id.
CLSID FactoryClassOf(IWorkspace* ws) {
    ComPtr<IName> name;
    EXPECT_EQ(ws->get_WorkspaceName(&name), S_OK);
    ComPtr<IWorkspaceFactory> factory;
    EXPECT_EQ(name->get_WorkspaceFactory(&factory), S_OK);
    ComPtr<IWorkspaceFactoryClass> klass = factory.As<IWorkspaceFactoryClass>();
    // Zeroed so that a factory lacking the class interface still returns a defined id for the
    // caller to compare.
    CLSID clsid{};
    EXPECT_TRUE(klass);
    if (klass) klass->GetClassID(&clsid, nullptr);
    return clsid;
}

TEST(Workspaces, FactoryChainTypesAndRegisteredFactories) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> dbf, text, memory;
    ASSERT_EQ(OpenFolderWorkspace(folder, &dbf), S_OK);
    ASSERT_EQ(OpenTextFileWorkspace(folder, &text), S_OK);
    memory = dalk::test::NewMemoryStore();
    // The workspace pointers are borrowed: dbf, text and memory hold the references and outlive
    // the loop.
    struct Case { IWorkspace* ws; CLSID factory; LONG type; };
    const Case cases[] = {
        {dbf.Get(), CLSID_ShapefileWorkspaceFactory, 0},
        {text.Get(), CLSID_TextFileWorkspaceFactory, 0},
        {memory.Get(), CLSID_InMemoryFeatureWorkspaceFactory, 1},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(FactoryClassOf(c.ws) == c.factory);
        // Starts at -1, which is neither expected type, so a getter that writes nothing fails the
        // comparison instead of passing as 0.
        LONG type = -1;
        c.ws->get_Type(&type);
        EXPECT_EQ(type, c.type);
    }

    // Through the class registry: the shapefile factory opens the folder and creates a new one.
    ComPtr<IWorkspaceFactory> factory;
    ASSERT_EQ(CoCreateInstance(CLSID_ShapefileWorkspaceFactory, nullptr, CLSCTX_ALL, uuidof<IWorkspaceFactory>(),
                               factory.AsVoid()), S_OK);
    VARIANT_BOOL is = VARIANT_FALSE;
    // The iterator copy turns each char into one wchar_t, which gives the right path as long as
    // the temp folder's path is ASCII.
    factory->IsWorkspace(BString(std::wstring(folder.begin(), folder.end())), &is);
    EXPECT_EQ(is, VARIANT_TRUE);
    ComPtr<IName> created;
    // Create hands back a name object, not an open workspace. The name has to be opened, and the
    // result asked for its feature interface, before tables can be reached.
    ASSERT_EQ(factory->Create(BString(std::wstring(folder.begin(), folder.end())), BString(L"sub"), nullptr, nullptr, &created), S_OK);
    ComPtr<IUnknown> opened;
    ASSERT_EQ(created->Open(&opened), S_OK);
    ComPtr<IFeatureWorkspace> sub = opened.As<IFeatureWorkspace>();
    ASSERT_TRUE(sub);
    // Making a table inside shows that the new folder works as a workspace, beyond merely opening.
    EXPECT_TRUE(dalk::test::MakeTable("A:int\n1", opened.As<IWorkspace>().Get(), "inner"));
    // 0x800700B7 is the HRESULT form of Win32 error 183, ERROR_ALREADY_EXISTS: a second Create for
    // the same folder is refused, not answered with the existing one.
    EXPECT_EQ(factory->Create(BString(std::wstring(folder.begin(), folder.end())), BString(L"sub"), nullptr, nullptr, &created),
              static_cast<HRESULT>(0x800700B7u));

    ComPtr<ITable> missing;
    // 0x80070002 wraps ERROR_FILE_NOT_FOUND. A missing table and, below, a missing folder both
    // report it, so callers can test for one code.
    EXPECT_EQ(sub->OpenTable(BString(L"nosuch"), &missing), static_cast<HRESULT>(0x80070002u));
    ComPtr<IWorkspace> none;
    EXPECT_EQ(OpenFolderWorkspace(folder + "/nosuch", &none), static_cast<HRESULT>(0x80070002u));
}

// The raster side's workspaces get a feature side: the in-memory one is the store "InMemory".
TEST(Workspaces, FeatureSideOfHostWorkspaces) {
    ComPtr<IFeatureWorkspace> features;
    ASSERT_EQ(FeatureWorkspaceOf(dalk::host::InMemoryWorkspace().Get(), &features), S_OK);
    ComPtr<IFieldsEdit> fields = CreateFields();
    fields->AddField(CreateField(L"OBJECTID", dalkFieldTypeOID).As<IField>().Get());
    fields->AddField(CreateField(L"VALUE", dalkFieldTypeInteger).As<IField>().Get());
    fields->AddField(CreateField(L"COUNT", dalkFieldTypeDouble).As<IField>().Get());
    ComPtr<ITable> vat;
    // The table is created through the raster side's workspace and reopened below through the
    // store found by name, which works only if both lead to the same tables. The table name must
    // still be free in that store when this test runs.
    ASSERT_EQ(features->CreateTable(BString(L"vat_feature_side"), fields.Get(), nullptr, nullptr, BString(L""), &vat), S_OK);
    ComPtr<IWorkspace> store;
    ASSERT_EQ(OpenMemoryWorkspace("InMemory", &store), S_OK);
    ComPtr<ITable> again;
    ASSERT_EQ(store.As<IFeatureWorkspace>()->OpenTable(BString(L"vat_feature_side"), &again), S_OK);
    BString oid;
    // No call names the id column; it is recognised by the field's type, dalkFieldTypeOID.
    again->get_OIDFieldName(&oid);
    EXPECT_STREQ(oid.c_str(), L"OBJECTID");
    // Creating over an existing name fails with the already-exists code and does not replace the
    // table.
    EXPECT_EQ(features->CreateTable(BString(L"vat_feature_side"), fields.Get(), nullptr, nullptr, BString(L""), &vat),
              static_cast<HRESULT>(0x800700B7u));
}

// A text table whose schema.ini says it is tab delimited.
TEST(Workspaces, TextFileFollowsSchemaFormat) {
    const std::string folder = dalk::test::NewTempFolder();
    { std::ofstream(folder + "/hist.txt") << "VALUE\tCOUNT\n1\t10\n2\t20\n"; }
    std::wstring ini = std::wstring(folder.begin(), folder.end()) + L"/schema.ini";
    // The section is the bare file name, and schema.ini sits in the same folder as the table it
    // describes.
    ASSERT_TRUE(WritePrivateProfileStringW(L"hist.txt", L"Format", L"TabDelimited", ini.c_str()));
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenTextFileWorkspace(folder, &ws), S_OK);
    ComPtr<ITable> table;
    ASSERT_EQ(ws.As<IFeatureWorkspace>()->OpenTable(BString(L"hist.txt"), &table), S_OK);
    LONG count = -1;
    table->FindField(BString(L"COUNT"), &count);
    // The file has two columns, yet COUNT is at index 2: the table puts one field of its own ahead
    // of VALUE at 1 and COUNT at 2. A header not split at the tab would give no field called
    // COUNT.
    ASSERT_EQ(count, 2);
    ComPtr<ICursor> cursor;
    table->Search(CreateQueryFilter(L"VALUE = 2").Get(), VARIANT_FALSE, &cursor);
    ComPtr<IRow> row;
    ASSERT_EQ(cursor->NextRow(&row), S_OK);
    VariantHolder v;
    row->get_Value(count, &v);
    double n = 0;
    v.ToDouble(&n);
    EXPECT_EQ(n, 20);
}

// Runs the field checker against a workspace, or an object standing for one, and returns the
// corrected names in field order. Each input name becomes a double field, so the type plays no
// part in the differences. If the checker gives no corrected fields the result is empty, which
// makes the at(0) calls in the tests throw, and changes is left as it was.
std::vector<std::wstring> Validated(IUnknown* workspace, const std::vector<std::wstring>& names, LONG* changes = nullptr) {
    ComPtr<IFieldChecker> checker;
    EXPECT_EQ(CoCreateInstance(CLSID_FieldChecker, nullptr, CLSCTX_ALL, uuidof<IFieldChecker>(), checker.AsVoid()), S_OK);
    EXPECT_EQ(checker->putref_ValidateWorkspace(workspace), S_OK);
    ComPtr<IFieldsEdit> fields = CreateFields();
    for (const auto& name : names) fields->AddField(CreateField(name, dalkFieldTypeDouble).As<IField>().Get());
    ComPtr<IUnknown> errors;
    ComPtr<IFields> fixed;
    EXPECT_EQ(checker->Validate(fields.Get(), &errors, &fixed), S_OK);
    std::vector<std::wstring> out;
    if (!fixed) return out;
    LONG count = 0;
    fixed->get_FieldCount(&count);
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        fixed->get_Field(i, &field);
        BString name;
        field->get_Name(&name);
        out.push_back(name.c_str());
    }
    // The count is set to 0 first because the checker may hand back no error object. Otherwise it
    // is the number of entries in the error list.
    if (changes) {
        *changes = 0;
        if (errors) errors.As<IStringArray>()->get_Count(changes);
    }
    return out;
}

TEST(FieldChecker, NamesPerWorkspace) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> dbf;
    ASSERT_EQ(OpenFolderWorkspace(folder, &dbf), S_OK);
    ComPtr<IWorkspace> memory = dalk::test::NewMemoryStore();

    // The probe that tells the longest name: 20 characters in, the limit out.
    EXPECT_EQ(Validated(dbf.Get(), {L"PCT99_99999999999999"}).at(0).size(), 10u);
    // The memory store returns all 20 characters, so its limit is at least 20, where the folder
    // workspace cuts the same name to 10.
    EXPECT_EQ(Validated(memory.Get(), {L"PCT99_99999999999999"}).at(0).size(), 20u);
    // The raster side's in-memory workspace takes long names; a table stands for its workspace.
    EXPECT_EQ(Validated(dalk::host::InMemoryWorkspace().Get(), {L"ABCDEFGHIJKLMN"}).at(0), L"ABCDEFGHIJKLMN");
    // The table is passed in place of its workspace, and the folder's limit still applies: 14
    // letters come back as the first 10.
    ComPtr<ITable> table = dalk::test::MakeTable("A:int", dbf.Get(), "tt");
    EXPECT_EQ(Validated(table.Get(), {L"ABCDEFGHIJKLMN"}).at(0), L"ABCDEFGHIJ");

    // Illegal characters become underscores, a leading digit gets an F in front and a reserved
    // word gets an underscore behind. Cutting comes before the check for duplicates: both
    // elevation names shorten to "elevation_", so the second gives up two more letters for its
    // suffix and becomes "elevatio_1", still 10 long. Duplicates are found without regard to case
    // but keep their own spelling, as in "pct50_1" and "PCT50_2".
    struct Case { std::vector<std::wstring> in; std::vector<std::wstring> out; };
    const Case dbfCases[] = {
        {{L"MEAN", L"ZONE-CODE", L"2ND", L"a b.c"}, {L"MEAN", L"ZONE_CODE", L"F2ND", L"a_b_c"}},
        {{L"elevation_COUNT", L"elevation_MEAN"}, {L"elevation_", L"elevatio_1"}},
        {{L"PCT50", L"pct50", L"PCT50"}, {L"PCT50", L"pct50_1", L"PCT50_2"}},
        {{L"SELECT", L"Value"}, {L"SELECT_", L"Value"}},
    };
    for (const Case& c : dbfCases) EXPECT_EQ(Validated(dbf.Get(), c.in), c.out);
    LONG changes = -1;
    Validated(dbf.Get(), {L"OK", L"NOT OK"}, &changes);
    // Two fields go in and one name is altered, so the list counts corrections, not fields.
    EXPECT_EQ(changes, 1);
    Validated(dbf.Get(), {L"OK"}, &changes);
    EXPECT_EQ(changes, 0);

    ComPtr<IFieldChecker> checker = CreateFieldChecker();
    ComPtr<IFields> fixed;
    // Null fields are refused with E_POINTER even though this checker has no workspace set.
    EXPECT_EQ(checker->Validate(nullptr, nullptr, &fixed), E_POINTER);
    // A field collection is neither a workspace nor a table, so it cannot supply naming rules.
    EXPECT_EQ(checker->putref_ValidateWorkspace(CreateFields().As<IUnknown>().Get()), E_INVALIDARG);
}

TEST(Fields, TypesCloneAndLookup) {
    // Pairs a field type with the variant type its values carry. An OID field shares VT_I4 with
    // the plain integer, so the variant type alone does not identify the field type.
    struct Case { LONG type; LONG vt; };
    const Case cases[] = {{dalkFieldTypeSmallInteger, VT_I2}, {dalkFieldTypeInteger, VT_I4}, {dalkFieldTypeSingle, VT_R4},
                          {dalkFieldTypeDouble, VT_R8}, {dalkFieldTypeString, VT_BSTR}, {dalkFieldTypeDate, VT_DATE},
                          {dalkFieldTypeOID, VT_I4}, {dalkFieldTypeBigInteger, VT_I8}};
    for (const Case& c : cases) {
        ComPtr<IFieldEdit> field = CreateField(L"F", c.type);
        ASSERT_TRUE(field);
        LONG vt = -1;
        field.As<IField>()->get_VarType(&vt);
        EXPECT_EQ(vt, c.vt) << c.type;
    }
    // 42 is not a known field type; creation returns null rather than a field with a default type.
    EXPECT_FALSE(CreateField(L"F", 42));

    ComPtr<IFieldsEdit> fields = CreateFields();
    fields->AddField(CreateField(L"Alpha", dalkFieldTypeInteger).As<IField>().Get());
    ComPtr<IClone> copy;
    // The clone must be deep. The copy gains a field and has its first one renamed to Gamma; if
    // the field objects were shared, the original would no longer find Alpha.
    ASSERT_EQ(fields.As<IClone>()->Clone(&copy), S_OK);
    ComPtr<IFieldsEdit> edited = copy.As<IFieldsEdit>();
    edited->AddField(CreateField(L"Beta", dalkFieldTypeDouble).As<IField>().Get());
    ComPtr<IField> first;
    edited->get_Field(0, &first);
    first.As<IFieldEdit>()->put_Name(BString(L"Gamma"));
    LONG count = 0, at = -1;
    fields->get_FieldCount(&count);
    EXPECT_EQ(count, 1);  // the original keeps its own fields
    // Lookup ignores case and a qualifier before the dot, so "zone.ALPHA" finds Alpha at index 0.
    EXPECT_EQ(fields->FindField(BString(L"zone.ALPHA"), &at), S_OK);
    EXPECT_EQ(at, 0);
    // A miss is S_FALSE, which SUCCEEDED accepts; callers have to compare with S_OK or look at the
    // index.
    EXPECT_EQ(edited->FindField(BString(L"Alpha"), &at), S_FALSE);
}

TEST(Arrays, ElementsAndBounds) {
    ComPtr<IDoubleArray> doubles = CreateDoubleArray();
    ComPtr<IStringArray> texts = CreateStringArray();
    ComPtr<IArray> objects;
    ASSERT_EQ(CoCreateInstance(CLSID_Array, nullptr, CLSCTX_ALL, uuidof<IArray>(), objects.AsVoid()), S_OK);
    for (int i = 0; i < 3; ++i) {
        doubles->Add(i * 1.5);
        texts->Add(BString(std::to_wstring(i)));
        // The same object goes in three times, so the array has to accept duplicates.
        objects->Add(doubles.As<IUnknown>().Get());
    }
    double d = 0;
    EXPECT_EQ(doubles->get_Element(2, &d), S_OK);
    EXPECT_EQ(d, 3.0);
    // Three elements make 0 to 2 the valid indexes; the count itself is already out of range, and
    // so is -1 below.
    EXPECT_EQ(doubles->get_Element(3, &d), E_INVALIDARG);
    BString text;
    EXPECT_EQ(texts->get_Element(1, &text), S_OK);
    EXPECT_STREQ(text.c_str(), L"1");
    ComPtr<IUnknown> element;
    EXPECT_EQ(objects->get_Element(-1, &element), E_INVALIDARG);
    // Removal goes by position: one entry disappears although the other two point to the same
    // object.
    ASSERT_EQ(objects->Remove(0), S_OK);
    LONG count = 0;
    objects->get_Count(&count);
    EXPECT_EQ(count, 2);
}

}  // namespace
