// Line reading through the callback manager's feature interface, and the field and feature
// helpers, on shapefiles written here; vertices and part sizes are checked against OGR's
// own reading of the same files.
#include "callbacks/feature_helpers.h"
#include "tests/callbacks/feature_symbols.h"

#include <cstdlib>
#include <numeric>
#include <thread>

namespace {

using namespace dalk::test;

// Checks line reading by writing kLines to a shapefile and comparing what the callbacks return
// with what ReadVertices and ReadPartCounts take from the same file. The line tests share that one
// file and only read it; each works on a fresh thread, where it takes the callback manager,
// registers the file as a symbol with the field to read, and clears the symbol table at the end.
// Sequential reads move through the records, so a second pass first closes the feature class. The
// later tests try the field, shape and path helpers directly.
const std::vector<FeatureField> kFields = {{"CODE", OFTInteger}, {"H", OFTReal}};

// Polylines of 2+3+4, 3 and 3+4 vertices, then 5 parts; all z-aware.
const std::vector<FeatureRow> kLines = {
    {"MULTILINESTRING Z ((0 0 1, 1 0 2), (2 0 3, 3 0 4, 4 0 5), (5 0 6, 6 0 7, 7 0 8, 8 0 9))", {"11", "1.5"}},
    {"LINESTRING Z (0 1 1, 1 1 1, 2 2 2)", {"12", ""}},
    {"MULTILINESTRING Z ((0 0 0, 0 1 0, 0 2 0), (1 0 0, 1 1 0, 1 2 0, 1 3 0))", {"13", "3.5"}},
    {"MULTILINESTRING Z ((0 0 0, 1 1 1), (2 2 2, 3 3 3), (4 4 4, 5 5 5), (6 6 6, 7 7 7), (8 8 8, 9 9 9))",
     {"14", "4.5"}},
};

// The file is written once for the whole suite, so a test here must not change it. Path is static
// because the suite setup runs without a fixture object.
struct LineFixture : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_TRUE(WriteFeatureFile(Path(), wkbMultiLineString25D, kFields, kLines, 0)); }
    static std::string Path() { return FeaturePath("lines.shp"); }
};

// Joins before returning, which lets the callable capture the test's locals by reference. A fatal
// assertion inside the callable ends only the callable, so the clean-up at its end is then
// skipped.
template <class Fn>
void OnFreshThread(Fn&& fn) {
    std::thread(std::forward<Fn>(fn)).join();
}

TEST_F(LineFixture, ReadLineGivesEveryVertexInOneRun) {
    const auto reference = ReadVertices(Path());
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        FeatureSymbol symbol = RegisterFeatureFile(Path(), L"CODE");
        LONG count = 0;
        ASSERT_EQ(S_OK, io->GetLineCount(symbol.id, &count));
        EXPECT_EQ(static_cast<LONG>(kLines.size()), count);
        // ReadLine takes no record number: each call delivers the next record, so one call per
        // pass keeps it in step with the reference.
        for (size_t line = 0; line < reference.size(); ++line) {
            // Coordinates arrive as x, y pairs, with room for one more pair than needed. The first
            // line has 9 vertices, so the buffer holds 20 doubles and 18 of them are compared.
            std::vector<double> xy(2 * reference[line].size() + 2, -1.0);
            double value = 0;
            LONG vertices = 0;
            ASSERT_EQ(S_OK, io->ReadLine(symbol.id, xy.data(), &value, &vertices));
            ASSERT_EQ(static_cast<LONG>(reference[line].size()), vertices);
            for (size_t i = 0; i < reference[line].size(); ++i) {
                EXPECT_EQ(reference[line][i].x, xy[2 * i]);
                EXPECT_EQ(reference[line][i].y, xy[2 * i + 1]);
            }
            // The symbol was registered with CODE, so the value that comes with each line is that
            // attribute, for example 11 for the first record.
            EXPECT_EQ(std::stod(kLines[line].values[0]), value);
        }
        double xy[2], value = 0;
        LONG vertices = 0;
        // All four records are used up by now, so this fifth call must fail and overwrite the zero
        // in vertices with -1.
        EXPECT_EQ(E_FAIL, io->ReadLine(symbol.id, xy, &value, &vertices));
        EXPECT_EQ(-1, vertices);

        // Vertices of one record; past the last record nothing is read.
        LONG perLine = 0;
        // Record numbers start at zero: 2 is the third row, whose parts of 3 and 4 vertices make
        // 7. The path may be null because the symbol id already names the file.
        ASSERT_EQ(S_OK, io->GetPointsPerLine(symbol.id, nullptr, 2, &perLine));
        EXPECT_EQ(static_cast<LONG>(reference[2].size()), perLine);
        // count is 4 while the last record is 3, so this is the first number past the end.
        EXPECT_EQ(E_FAIL, io->GetPointsPerLine(symbol.id, nullptr, count, &perLine));
        EXPECT_EQ(-1, perLine);
        // Any other id asks the engine's own shape files.
        ASSERT_EQ(S_OK, io->GetPointsPerLine(5, BString(Path().c_str()), 3, &perLine));
        EXPECT_EQ(static_cast<LONG>(reference[3].size()), perLine);
        EXPECT_EQ(E_FAIL, io->GetPointsPerLine(5, BString(L"/nowhere/x.shp"), 0, &perLine));
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    });
}

TEST_F(LineFixture, ReadLinePartsGivesPartStartsOrRunningTotals) {
    const auto reference = ReadVertices(Path());
    const auto parts = ReadPartCounts(Path());
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        FeatureSymbol symbol = RegisterFeatureFile(Path(), L"H");
        // Both layouts are read through the same symbol, one full pass over the file for each.
        for (VARIANT_BOOL flag : {VARIANT_FALSE, VARIANT_TRUE}) {
            // With the flag off the vertices start at index 1 of x and y, with it on at index 0.
            // The arrays are one longer than the line to leave room for that shift.
            const LONG first = flag == VARIANT_TRUE ? 0 : 1;
            for (size_t line = 0; line < reference.size(); ++line) {
                // The outputs start with values the checks would reject, so a slot that is left
                // unwritten shows up. Five parts with the flag off need 6 entries, which the 8 of
                // partArray cover.
                LONG objectId = -1, record[6] = {9, 9, 9, 9, 9, 9}, partCount = 0, partArray[8] = {};
                std::vector<double> x(reference[line].size() + 1), y(x.size());
                double value = -1;
                ASSERT_EQ(S_OK, io->ReadLineParts(symbol.id, flag, &objectId, record, &partCount, partArray,
                                                  x.data(), y.data(), &value));
                EXPECT_EQ(static_cast<LONG>(line), objectId);
                EXPECT_EQ(static_cast<LONG>(line), record[0]);
                EXPECT_EQ(0, record[1] + record[2] + record[3] + record[4]);
                EXPECT_EQ(static_cast<LONG>(reference[line].size()), record[5]);
                ASSERT_EQ(static_cast<LONG>(parts[line].size()), partCount);
                // For a line with one part the contents of partArray are not checked, only the
                // count.
                if (partCount > 1) {
                    // Flag 0: each part's first vertex and then the last part's size;
                    // otherwise the running totals up to each part's end.
                    std::vector<LONG> expected;
                    LONG total = 0;
                    for (int size : parts[line]) {
                        // Adding before or after the total grows gives the two layouts. Parts of
                        // 2, 3 and 4 vertices become 0, 2, 5 and then 4 with the flag off, and 2,
                        // 5, 9 with it on.
                        if (flag == VARIANT_FALSE) expected.push_back(total);
                        total += size;
                        if (flag == VARIANT_TRUE) expected.push_back(total);
                    }
                    if (flag == VARIANT_FALSE) expected.push_back(parts[line].back());
                    for (size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(expected[j], partArray[j]) << line;
                }
                for (size_t i = 0; i < reference[line].size(); ++i) {
                    EXPECT_EQ(reference[line][i].x, x[i + first]);
                    EXPECT_EQ(reference[line][i].y, y[i + first]);
                }
                const std::string& h = kLines[line].values[1];
                // The second row has no H. Its value must come back as 0, and since value starts
                // at -1 the call has to write that zero itself.
                EXPECT_EQ(h.empty() ? 0.0 : std::stod(h), value);
            }
            // Closing puts the reading position back to the start; without it the second flag's
            // pass would begin after the last record.
            io->CloseFeatureClass(symbol.id);
        }
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    });
}

TEST_F(LineFixture, ReadLineMultiAllocatesArraysAndGrowsPartSizes) {
    const auto reference = ReadVertices(Path());
    const auto parts = ReadPartCounts(Path());
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        struct Case {
            const wchar_t* field;
            bool perVertexZ;  // the value array holds each vertex's z
            bool attribute;   // entry 0 holds the attribute and the flag is 1
        };
        // The field name given at registration selects what the value array holds: one z per
        // vertex, no array at all, or the attribute in entry 0.
        const Case cases[] = {{L"Shape.Z", true, false}, {L"NONE", false, false}, {L"CODE", false, true}};
        for (const Case& c : cases) {
            FeatureSymbol symbol = RegisterFeatureFile(Path(), c.field);
            for (size_t line = 0; line < reference.size(); ++line) {
                // The array comes from calloc because the callee may replace it with a larger one,
                // and the test releases whatever it gets back with free.
                LONG* sizes = static_cast<LONG*>(std::calloc(2, sizeof(LONG)));
                // Kept only to compare addresses. Once the array has grown this pointer may be
                // stale, so it must not be read through.
                LONG* before = sizes;
                // Both start null and are allocated by the call; the caller owns them afterwards
                // and frees them for each line.
                double* coordinates = nullptr;
                double* values = nullptr;
                LONG partCount = 0, flag = -1, total = 0;
                ASSERT_EQ(S_OK, io->ReadLineMulti(symbol.id, &partCount, &sizes, &coordinates, &values, &flag, &total));
                ASSERT_EQ(static_cast<LONG>(reference[line].size()), total);
                ASSERT_EQ(static_cast<LONG>(parts[line].size()), partCount);
                if (partCount < 3) {
                    EXPECT_EQ(before, sizes);  // not grown for one or two parts
                }
                // The sizes of a one-part line are left unchecked. With more parts each entry is a
                // plain part size, such as 2, 3, 4 for the first line, not a running total.
                if (partCount > 1) {
                    for (LONG j = 0; j < partCount; ++j) EXPECT_EQ(parts[line][j], sizes[j]);
                }
                for (LONG i = 0; i < total; ++i) {
                    EXPECT_EQ(reference[line][i].x, coordinates[2 * i]);
                    EXPECT_EQ(reference[line][i].y, coordinates[2 * i + 1]);
                }
                if (c.perVertexZ) {
                    ASSERT_TRUE(values);
                    for (LONG i = 0; i < total; ++i) EXPECT_EQ(reference[line][i].z, values[i]);
                }
                // A null array is expected for NONE and for no other field; free accepts the null
                // below.
                EXPECT_EQ(c.field == std::wstring(L"NONE"), values == nullptr);
                EXPECT_EQ(c.attribute ? 1 : 0, flag);
                if (c.attribute) {
                    EXPECT_EQ(std::stod(kLines[line].values[0]), values[0]);
                }
                std::free(sizes);
                std::free(coordinates);
                std::free(values);
            }
            // The same file is registered again for the next field, so this symbol is closed and
            // removed first.
            io->CloseFeatureClass(symbol.id);
            Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
        }
    });
}

TEST(FeatureHelpers, ItemDefinitionsBecomeFields) {
    struct Case {
        LONG typeCode;
        LONG hostType;  // -1: no type set
        bool precision;
    };
    // Code 9 has no host type, so its field must keep the type a new field starts with. Precision
    // and scale are carried over for codes 4 and 6 and stay 0 for the others.
    const Case cases[] = {{1, 5, false}, {2, 4, false}, {3, 1, false}, {4, 3, true},
                          {5, 0, false}, {6, 2, true},  {9, -1, false}};
    for (const Case& c : cases) {
        ComPtr<IField> field;
        // The 8 comes back as the length, the 3 as the scale and the 12 as the precision, so a
        // mix-up between them would be seen.
        const dalk::ItemDefinition item{1, 8, c.typeCode, 3, 12};
        ASSERT_EQ(S_OK, dalk::ItemDefToField(nullptr, BString(L"ITEM"), item, &field));
        LONG type = -7, length = 0, precision = 0, scale = 0;
        field->get_Length(&length);
        field->get_Precision(&precision);
        field->get_Scale(&scale);
        BString name;
        field->get_Name(&name);
        EXPECT_STREQ(L"ITEM", name.c_str());
        EXPECT_EQ(8, length);
        // A new field's own type stands when no type is set.
        ComPtr<IField> untouched;
        dalk::ItemDefToField(nullptr, BString(L"X"), dalk::ItemDefinition{1, 8, 0, 0, 0}, &untouched);
        LONG defaultType = 0;
        // The default type is read from a field made with type code 0 instead of being written
        // into the test as a constant.
        untouched->get_Type(&defaultType);
        field->get_Type(&type);
        EXPECT_EQ(c.hostType < 0 ? defaultType : c.hostType, type) << c.typeCode;
        EXPECT_EQ(c.precision ? 12 : 0, precision) << c.typeCode;
        EXPECT_EQ(c.precision ? 3 : 0, scale) << c.typeCode;
    }
    ComPtr<IFields> clone;
    // Having no fields to copy counts as success, and the result stays null.
    EXPECT_EQ(S_OK, dalk::CloneFields(nullptr, &clone));
    EXPECT_FALSE(clone);
}

TEST(FeatureHelpers, ValueFieldsShapesAndPaths) {
    const std::string path = FeaturePath("helpers.shp");
    ASSERT_TRUE(WriteFeatureFile(path, wkbPolygon25D, kFields, {{"POLYGON Z ((0 0 1, 1 0 1, 1 1 1, 0 0 1))", {"1", ""}}},
                                 0));
    std::thread([&] {
        auto manager = dalk::ThreadCallbackManager();
        auto* concrete = static_cast<dalk::VUCallbackManager*>(manager.Get());
        auto features = Thread<IVUFeatureSymbolTable>(dalk::kClsidVUSymbolTable);
        BString shapeField;
        // The three stored names cover the z of the shape itself, written in lower case, a field
        // that does not exist, and an ordinary attribute.
        for (const wchar_t* stored : {L"shape.z", L"MISSING", L"H"}) {
            FeatureSymbol symbol = RegisterFeatureFile(path, stored);
            LONG index = -1, fieldIndex = -7;
            features->IndexFromId(symbol.id, &index);
            BString name;
            // The stored name comes back unchanged even when it matches no field; only the index
            // tells whether one was found.
            ASSERT_EQ(S_OK, dalk::ResolveZField(concrete, symbol.featureClass.Get(), index, &name, &fieldIndex));
            EXPECT_STREQ(stored, name.c_str());
            symbol.featureClass->get_ShapeFieldName(&shapeField);
            // For the z of the shape the expected index is that of the shape field, and for the
            // missing name it stays at -1.
            LONG expected = -1;
            if (stored != std::wstring(L"MISSING"))
                symbol.featureClass->FindField(stored == std::wstring(L"H") ? BString(L"H") : shapeField, &expected);
            EXPECT_EQ(expected, fieldIndex) << stored;
            // Makes sure the two real names were found by FindField at all; otherwise two equal
            // values of -1 would pass the check above.
            EXPECT_GE(stored == std::wstring(L"MISSING") ? 0 : expected, 0);
        }
        BString name;
        LONG fieldIndex = 0;
        // Without a feature class the call fails and also resets both outputs: the name becomes
        // empty and the index goes from 0 to -1.
        EXPECT_EQ(E_FAIL, dalk::ResolveZField(concrete, nullptr, 0, &name, &fieldIndex));
        EXPECT_STREQ(L"", name.c_str());
        EXPECT_EQ(-1, fieldIndex);

        // A z-aware polygon: z but no m; an envelope type: neither.
        ComPtr<IGeometry> polygon;
        ASSERT_EQ(S_OK, dalk::host::table::CreateShapeFromWkt("POLYGON Z ((0 0 1, 1 0 1, 1 1 1, 0 0 1))", nullptr,
                                                              &polygon));
        LONG hasZ = -1, hasM = -1;
        ASSERT_EQ(S_OK, dalk::GetShapeZMFlags(concrete, 4, polygon.Get(), &hasZ, &hasM));
        EXPECT_EQ(1, hasZ);
        EXPECT_EQ(0, hasM);
        // The same z-aware polygon is passed again, so the change to no z and no m comes from the
        // type argument alone.
        ASSERT_EQ(S_OK, dalk::GetShapeZMFlags(concrete, 5, polygon.Get(), &hasZ, &hasM));
        EXPECT_EQ(0, hasZ + hasM);

        // Unusable shapes leave 957 as a warning.
        ComPtr<IGeometry> empty;
        ASSERT_EQ(S_OK, dalk::host::table::CreateShapeFromWkt("POINT EMPTY", nullptr, &empty));
        // Clears the message first, so the code of 0 read below shows that a usable shape leaves
        // none.
        manager->SetMessage(dalk::kMessageNone, 0, nullptr, nullptr);
        EXPECT_EQ(0, dalk::IsUnusableShape(concrete, polygon.Get()));
        LONG kind = 0, code = 0;
        BString t1, t2;
        manager->GetMessage(&kind, &code, &t1, &t2);
        EXPECT_EQ(0, code);
        // An empty geometry and a null one are both unusable; the message is read once, after the
        // two calls.
        EXPECT_EQ(1, dalk::IsUnusableShape(concrete, empty.Get()));
        EXPECT_EQ(1, dalk::IsUnusableShape(concrete, nullptr));
        manager->GetMessage(&kind, &code, &t1, &t2);
        EXPECT_EQ(957, code);
        EXPECT_EQ(dalk::kMessageWarning, kind);

        // A feature class by its path, or nothing (still S_OK).
        ComPtr<IFeatureClass> opened;
        LONG pathKind = -1;
        ASSERT_EQ(S_OK, dalk::OpenFeatureClassFromPath(BString(path.c_str()), &pathKind, &opened));
        EXPECT_EQ(3, pathKind);
        EXPECT_TRUE(opened);
        opened.Reset();
        // pathKind still holds 3 from the first call, so reading 0 afterwards shows that a failed
        // open rewrites it.
        ASSERT_EQ(S_OK, dalk::OpenFeatureClassFromPath(BString(L"/nowhere/none.shp"), &pathKind, &opened));
        EXPECT_EQ(0, pathKind);
        EXPECT_FALSE(opened);
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    }).join();
}

}  // namespace
