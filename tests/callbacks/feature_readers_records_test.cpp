// The value file, the dataset queries and the record readers with item values, on small
// feature classes made here; stored values read back through OGR.
#include "tests/callbacks/surface_reader_fixture.h"

#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <ogr_api.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// The list opens with an empty string, so the first name sits at index 1. The tests size their
// flags and itemValues one larger than the list of names and leave element 0 out of their checks;
// three names go with arrays of 4.
ComPtr<IStringArray> Items(std::initializer_list<const wchar_t*> names) {
    ComPtr<IStringArray> list = dalk::host::table::CreateStringArray();
    list->Add(BString(L""));
    for (const wchar_t* name : names) list->Add(BString(name));
    return list;
}

class FeatureReadersRecordsTest : public dalk::surfacetest::SurfaceReaderTest {
protected:
    // Turns a symbol name into the id that the reader calls take. A failed open is reported but
    // does not stop the test, and the caller closes the id with CloseFeatureClass.
    LONG Open(const BString& name) {
        LONG id = -1;
        EXPECT_EQ(S_OK, readers->OpenFeatureClass(name.Get(), BString(L""), &id));
        return id;
    }
    // A binary file of the given bytes, opened for reading.
    int ValueFile(const std::vector<uint8_t>& bytes) {
        // Each call gets a new folder, so the fixed file name cannot collide with an earlier one.
        // The stream is closed before the file is opened again, because buffered bytes reach the
        // file only then. The caller owns the returned descriptor and closes it.
        const std::string path = dalk::test::NewTempFolder() + "/values.bin";
        FILE* out = std::fopen(path.c_str(), "wb");
        // A non-fatal check, since the ASSERT macros work only in functions that return void.
        EXPECT_NE(out, nullptr);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        return ::open(path.c_str(), O_RDONLY);
    }
};

// Appends the bytes of the value as they lie in memory, in the byte order of the host. Callers
// name T explicitly so that the width is certain: Put<int32_t> and Put<float> add 4 bytes each.
template <class T>
void Put(std::vector<uint8_t>& bytes, T value) {
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), at, at + sizeof(T));
}

// ReadFeaturesToBuffer walks the points of multipoints one per call, and then fails with
// status -1; a null attribute gives status -3 with the coordinates set; "Shape.Z" in any
// case takes the point's value and a text item's flag becomes 0.
TEST_F(FeatureReadersRecordsTest, BufferWalksMultipoints) {
    // Three points and then two make five successful calls. Calls 0 to 2 walk the first feature
    // with V 7.5, calls 3 and 4 the second, whose V is null.
    const BString name = AddSymbol(dalkGeometryMultipoint,
                                   "V:double, T:text(4), W:int\n"
                                   "MULTIPOINT((1 2),(3 4),(5 6)); 7.5, ab, 3\n"
                                   "MULTIPOINT((7 8),(9 10)); null, cd, 4",
                                   L"V");
    const LONG id = Open(name);
    ComPtr<IStringArray> items = Items({L"SHAPE.z", L"T", L"W"});
    const double expected[][2] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
    for (int call = 0; call < 5; ++call) {
        SCOPED_TRACE(call);
        // Set afresh for each call because the reader changes the flags: the text item's flag
        // comes back as 0. Status 9 and the -1 values are results no call should give, so an
        // output left unwritten shows.
        LONG flags[4] = {0, 1, 1, 1}, status = 9;
        double x = 0, y = 0, value = -1, itemValues[4] = {0, -1, -1, -1};
        ASSERT_EQ(S_OK, readers->ReadFeaturesToBuffer(id, items.Get(), flags, &x, &y, &value, itemValues, &status));
        EXPECT_EQ(x, expected[call][0]);
        EXPECT_EQ(y, expected[call][1]);
        EXPECT_EQ(status, call < 3 ? 0 : -3);
        EXPECT_EQ(value, call < 3 ? 7.5 : 0.0);
        // Item 1 is "SHAPE.z", which follows the point's value: 7.5 for the first feature, 0 for
        // the second, although these points carry no z.
        EXPECT_EQ(itemValues[1], value);
        EXPECT_EQ(flags[2], 0);
        // The text item stores no number, so its slot keeps the -1 it started with.
        EXPECT_EQ(itemValues[2], -1);
        EXPECT_EQ(itemValues[3], call < 3 ? 3 : 4);
    }
    LONG flags[4] = {0, 1, 1, 1}, status = 9;
    double x = 0, y = 0, value = 0, itemValues[4] = {};
    // The sixth call finds no point left after 3 + 2.
    EXPECT_EQ(E_FAIL, readers->ReadFeaturesToBuffer(id, items.Get(), flags, &x, &y, &value, itemValues, &status));
    EXPECT_EQ(status, -1);
    readers->CloseFeatureClass(id);
}

// ReadFeaturesToBufferEx: a two-part line of 3 and 4 vertices as arrays the caller frees,
// the attribute in the first value; "Shape" on a line without z reads z; "Shape.Z" as an
// item is a field name.
TEST_F(FeatureReadersRecordsTest, BufferExHandsOutLineArrays) {
    const BString name = AddSymbol(dalkGeometryPolyline,
                                   "V:double\nMULTILINESTRING((0 0,1 1,2 0),(5 5,6 6,7 5,8 6)); 42.5", L"V");
    const LONG id = Open(name);
    ComPtr<IStringArray> items = Items({L"Shape.Z", L"V"});
    // Flags and item values start at index 1 here too: "Shape.Z" is item 1 and V is item 2.
    LONG flags[3] = {0, 1, 1}, parts = 0, status = -7, count = 0;
    LONG* partCounts = nullptr;
    double *coordinates = nullptr, *values = nullptr, itemValues[3] = {0, -1, -1};
    ASSERT_EQ(S_OK, readers->ReadFeaturesToBufferEx(id, items.Get(), flags, &parts, &partCounts, &coordinates, &values,
                                                    &status, itemValues, &count));
    EXPECT_EQ(parts, 2);
    // Fatal, because the next lines read through the pointer; the check of count likewise guards
    // the loops over the coordinates and values.
    ASSERT_NE(partCounts, nullptr);
    EXPECT_EQ(partCounts[0], 3);
    EXPECT_EQ(partCounts[1], 4);
    ASSERT_EQ(count, 7);
    // Coordinates come as x, y pairs with the parts joined end to end, so 3 + 4 vertices give 14
    // doubles.
    const double xy[] = {0, 0, 1, 1, 2, 0, 5, 5, 6, 6, 7, 5, 8, 6};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(coordinates[i], xy[i]) << i;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(values[0], 42.5);
    // The attribute belongs to the whole line, so it stands once at the first vertex and the other
    // six values are 0.
    for (int i = 1; i < 7; ++i) EXPECT_EQ(values[i], 0) << i;
    EXPECT_EQ(flags[1], 1);
    // The class has no field named "Shape.Z", so the slot keeps its -1 while the flag stays 1.
    EXPECT_EQ(itemValues[1], -1);
    EXPECT_EQ(itemValues[2], 42.5);
    // Three separate blocks, each released with free and not delete.
    std::free(partCounts);
    std::free(coordinates);
    std::free(values);
    readers->CloseFeatureClass(id);

    const BString shapeField = AddSymbol(dalkGeometryPolyline, "V:double\nLINESTRING(0 0,1 1,2 0); 1", L"Shape");
    const LONG second = Open(shapeField);
    // The old pointer was freed above. It must be null before the call, since a line of one part
    // is expected to give no part array and a stale address would fail that check.
    partCounts = nullptr;
    ASSERT_EQ(S_OK, readers->ReadFeaturesToBufferEx(second, items.Get(), flags, &parts, &partCounts, &coordinates,
                                                    &values, &status, itemValues, &count));
    EXPECT_EQ(parts, 1);
    EXPECT_EQ(partCounts, nullptr);
    ASSERT_EQ(count, 3);
    // NaN compares unequal even to itself, so EXPECT_EQ could not test this.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(values[i])) << i;  // z of a line without z
    std::free(coordinates);
    std::free(values);
    readers->CloseFeatureClass(second);
}

// ReadFeatureAttributes hands out (object id, 0, x, y) and 0.0 for "Shape" on points
// without z or m; the next call reads the next feature; after the last, E_FAIL.
TEST_F(FeatureReadersRecordsTest, AttributeRecords) {
    const BString name = AddSymbol(dalkGeometryPoint, "V:double\nPOINT(10 20); 1\nPOINT(30 40); 2", L"Shape");
    const LONG id = Open(name);
    for (int call = 0; call < 2; ++call) {
        LONG oid = -1, status = 5;
        // The record is 24 bytes: two 32-bit integers at 0 and 4, then x at 8 and y at 16. It is
        // taken apart with memcpy because a byte array has no alignment guarantee for doubles.
        uint8_t record[24];
        double value = -1;
        ASSERT_EQ(S_OK, readers->ReadFeatureAttributes(id, &oid, record, &value, &status));
        int32_t words[2];
        double x, y;
        std::memcpy(words, record, 8);
        std::memcpy(&x, record + 8, 8);
        std::memcpy(&y, record + 16, 8);
        EXPECT_EQ(words[0], oid);
        EXPECT_EQ(words[1], 0);
        EXPECT_EQ(x, call ? 30 : 10);
        EXPECT_EQ(y, call ? 40 : 20);
        // V holds 1 and 2, so the 0 shows that the value came from "Shape" and not from the
        // attribute.
        EXPECT_EQ(value, 0.0);
        EXPECT_EQ(status, 0);
    }
    LONG oid = -1, status = 5;
    uint8_t record[24];
    double value = 0;
    EXPECT_EQ(E_FAIL, readers->ReadFeatureAttributes(id, &oid, record, &value, &status));
    EXPECT_EQ(status, -1);
}

// The value file: an integer main value equal to the match value takes 4 bytes and stores
// null (in-memory store) or the value itself (shapefile folder); other records take 8 with
// their float item; "count" and unknown items read nothing; a short file fails without
// storing what it lacks.
TEST_F(FeatureReadersRecordsTest, ValueFileIntoTheFeatures) {
    // The same literal goes into a folder store and an in-memory store, because the two differ in
    // what they keep for a main value equal to the match value.
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> files;
    ASSERT_EQ(S_OK, dalk::host::table::OpenFolderWorkspace(folder, &files));
    const std::string literal = "MAIN:int, F:double\nPOINT(1 1); 1, 1\nPOINT(2 2); 1, 1\nPOINT(3 3); 1, 1";
    ComPtr<IFeatureClass> inFolder = dalk::test::MakeFeatureClass(dalkGeometryPoint, literal, files.Get(), "vals");
    ASSERT_TRUE(inFolder);
    BString folderSymbol;
    ASSERT_EQ(S_OK, features->AddFeatureClass(inFolder.Get(), inFolder.Get(), BString(L""), &folderSymbol));
    const BString memorySymbol = AddSymbol(dalkGeometryPoint, literal);

    // Records have no fixed length: 4 bytes for the first, whose main value is the match value,
    // then 8 and 8, 20 in all. Taking 8 for the first would shift every later record.
    std::vector<uint8_t> bytes;
    Put<int32_t>(bytes, -9999);
    Put<int32_t>(bytes, 7);
    Put<float>(bytes, 2.5f);
    Put<int32_t>(bytes, 8);
    Put<float>(bytes, 3.5f);
    // Built by hand and not with Items, so there is no empty entry in front: the names start at
    // index 0. Their number is the 3 passed to ReadValueFile.
    ComPtr<IStringArray> names = dalk::host::table::CreateStringArray();
    for (const wchar_t* item : {L"count", L"F", L"missing"}) names->Add(BString(item));
    const dalk::ItemDefinition items[3] = {{1, 4, 3, 0, 4}, {5, 4, 4, 2, 8}, {9, 4, 3, 0, 4}};

    // The cast gives both pointers one type, which the braced list needs, as only memorySymbol is
    // const. std::addressof yields the object's own address even for a class that overloads the &
    // operator.
    for (const BString* symbol : {std::addressof(memorySymbol), static_cast<const BString*>(std::addressof(folderSymbol))}) {
        const bool inMemory = symbol == std::addressof(memorySymbol);
        SCOPED_TRACE(inMemory ? "memory" : "folder");
        const LONG id = Open(*symbol);
        const int fd = ValueFile(bytes);
        ASSERT_EQ(S_OK, readers->ReadValueFile(id, BString(L"MAIN"), fd, 3, names.Get(), items, -9999));
        ::close(fd);
        // The id leads to the index and the index to the class, so the check reads the stored rows
        // through a new cursor of its own.
        LONG index = -1;
        features->IndexFromId(id, &index);
        ComPtr<IFeatureClass> fc;
        features->GetFeatureClass(index, &fc);
        ComPtr<IFeatureCursor> cursor;
        ASSERT_EQ(S_OK, fc->Search(nullptr, VARIANT_FALSE, &cursor));
        // The variant type is kept beside the number because a null has none; main is then set to
        // 0 and only mainType tells.
        struct Row {
            VARTYPE mainType;
            double main, f;
        };
        std::vector<Row> rows;
        ComPtr<IFeature> feature;
        while (cursor->NextFeature(&feature) == S_OK && feature) {
            dalk::VariantHolder main, f;
            // MAIN is read at field index 2 and F at 3.
            feature->get_Value(2, &main);
            feature->get_Value(3, &f);
            dalk::VariantHolder mainNumber, fNumber;
            VariantChangeType(&fNumber, &f, 0, VT_R8);
            // Numbers are converted to double so that one comparison serves both stores, whatever
            // numeric type each returns. Null is left out, as it has no conversion to a double.
            if (main.vt != VT_NULL) VariantChangeType(&mainNumber, &main, 0, VT_R8);
            rows.push_back({main.vt, main.vt == VT_NULL ? 0 : mainNumber.dblVal, fNumber.dblVal});
            feature.Reset();
        }
        ASSERT_EQ(rows.size(), 3u);
        if (inMemory) {
            EXPECT_EQ(rows[0].mainType, VT_NULL);
        } else {
            EXPECT_EQ(rows[0].main, -9999);
        }
        // The first record carries no float, so F keeps the 1 from the literal.
        EXPECT_EQ(rows[0].f, 1);
        EXPECT_EQ(rows[1].main, 7);
        EXPECT_EQ(rows[1].f, 2.5);
        EXPECT_EQ(rows[2].main, 8);
        EXPECT_EQ(rows[2].f, 3.5);
        readers->CloseFeatureClass(id);
    }

    // four bytes short: the third feature keeps its values
    std::vector<uint8_t> shortFile(bytes.begin(), bytes.end() - 4);
    // Byte 4 is the low byte of the second main value on a little-endian host, after the 4 bytes
    // of the first record, so 7 becomes 11. The file is now 16 bytes and ends after the third main
    // value, without its float.
    shortFile[4] = 11;  // the second record's main value becomes 11
    // The in-memory class still holds what the first run stored.
    const LONG id = Open(memorySymbol);
    const int fd = ValueFile(shortFile);
    EXPECT_EQ(E_FAIL, readers->ReadValueFile(id, BString(L"MAIN"), fd, 3, names.Get(), items, -9999));
    ::close(fd);
    LONG index = -1;
    features->IndexFromId(id, &index);
    ComPtr<IFeatureClass> fc;
    features->GetFeatureClass(index, &fc);
    ComPtr<IFeatureCursor> rows;
    ASSERT_EQ(S_OK, fc->Search(nullptr, VARIANT_FALSE, &rows));
    ComPtr<IFeature> firstRow, second, third;
    rows->NextFeature(&firstRow);
    rows->NextFeature(&second);
    rows->NextFeature(&third);
    ASSERT_TRUE(second && third);
    dalk::VariantHolder secondMain, thirdMain;
    second->get_Value(2, &secondMain);
    third->get_Value(2, &thirdMain);
    // Reads the 32-bit integer member directly, without the conversion used above, as MAIN is an
    // int field in this store.
    EXPECT_EQ(secondMain.lVal, 11);
    EXPECT_EQ(thirdMain.lVal, 8);  // as the first run stored it
}

// Min-max ranges: attributes in mode 1, points only in other modes, nothing for "Shape" in
// mode 1; the symbol's cursor is rewound afterwards. Record counts; tolerances of a store
// without them.
TEST_F(FeatureReadersRecordsTest, RangesCountsAndTolerances) {
    const BString points = AddSymbol(dalkGeometryPoint, "V:double\nPOINT(1 1); 4\nPOINT(2 2); -3.5\nPOINT(3 3); 12", L"V");
    const BString lines = AddSymbol(dalkGeometryPolyline, "V:double\nLINESTRING(0 0,1 1); 5", L"V");
    // One call and the range expected from it. A minimum of DBL_MAX with a maximum of -DBL_MAX
    // stands for no value found, as any value would lower the first and raise the second.
    struct Case {
        const BString* name;
        LONG mode;
        const wchar_t* field;
        double minimum, maximum;
    };
    const Case cases[] = {{&points, 1, L"V", -3.5, 12},
                          {&points, 0, L"V", -3.5, 12},
                          {&points, 1, L"Shape", DBL_MAX, -DBL_MAX},
                          {&lines, 0, L"V", DBL_MAX, -DBL_MAX},
                          {&lines, 1, L"V", 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.minimum));
        // Starting at 0 shows that the empty range is really written by the reader.
        double low = 0, high = 0;
        ASSERT_EQ(S_OK, readers->ComputeMinMaxRanges(c.name->Get(), c.mode, BString(c.field), &low, &high));
        EXPECT_EQ(low, c.minimum);
        EXPECT_EQ(high, c.maximum);
    }
    LONG kind = 0, index = -1;
    symbols->Find(points.Get(), &kind, &index);
    ComPtr<IUnknown> first;
    // Takes the next feature from the symbol's own cursor, which the calls above have used. It is
    // compared with the first feature of a fresh cursor on the same class.
    ASSERT_EQ(S_OK, features->NextFeature(index, &first));
    ComPtr<IFeature> feature;
    first.As(feature);
    ComPtr<IFeatureClass> pointClass;
    features->GetFeatureClass(index, &pointClass);
    ComPtr<IFeatureCursor> fresh;
    ASSERT_EQ(S_OK, pointClass->Search(nullptr, VARIANT_FALSE, &fresh));
    ComPtr<IFeature> firstInClass;
    fresh->NextFeature(&firstInClass);
    // The two start values differ, so ids that were never filled in cannot compare equal.
    LONGLONG oid = -1, firstOid = -2;
    feature->get_OID(&oid);
    firstInClass->get_OID(&firstOid);
    EXPECT_EQ(oid, firstOid);  // rewound

    std::string many = "V:int";
    for (int i = 0; i < 12; ++i) many += "\nPOINT(" + std::to_string(i) + " 0); " + std::to_string(i);
    const BString twelve = AddSymbol(dalkGeometryPoint, many);
    const LONG id = Open(twelve);
    LONG count = 0;
    ASSERT_EQ(S_OK, readers->GetRecordCount(id, &count));
    EXPECT_EQ(count, 12);
    // Cleared first, so that the message at position 0 comes from the failing call. The id 10999
    // was not opened here; the count of 12 from the call before must be replaced by -1.
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, readers->GetRecordCount(10999, &count));
    EXPECT_EQ(count, -1);
    EXPECT_EQ(dalk::host::TakeThreadMessages().at(0).number, 10410);

    const LONG codes[2] = {3, 7};
    // The start values tell written from untouched: the tolerances change from 9 to 0, while the
    // flags keep -5 and -6.
    LONG flags[2] = {-5, -6}, status = -1;
    double values[2] = {9, 9};
    ASSERT_EQ(S_OK, readers->GetDatasetTolerances(points.Get(), 2, codes, flags, values, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[1], 0);
    EXPECT_EQ(flags[0], -5);
    EXPECT_EQ(flags[1], -6);
}

}  // namespace
