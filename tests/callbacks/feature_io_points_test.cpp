// Feature-class access and point reading through the callback manager's feature interface,
// on shapefiles written here; coordinates and values are checked against OGR's own reading
// of the same files.
#include "tests/callbacks/feature_symbols.h"

#include "platform/host/host.h"

#include <gdal.h>

#include <cmath>
#include <thread>

namespace {

using namespace dalk::test;

// The order matters: the strings of a written row follow it, and
// PutFeatureValuesWritesEveryFeature reads H back as field index 1.
const std::vector<FeatureField> kFields = {{"CODE", OFTInteger}, {"H", OFTReal}, {"NAME", OFTString}};

// Runs a test body on a thread of its own and joins before returning, so locals captured by
// reference outlive it. A failed ASSERT inside the body returns from the lambda alone; code after
// the call in the test still runs.
template <class Fn>
void OnFreshThread(Fn&& fn) {
    std::thread(std::forward<Fn>(fn)).join();
}

// Release returns the count after its decrement, so pairing it with AddRef reads the count and
// leaves it as it was: one holder goes 1, 2, 1 and the answer is 1.
ULONG RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// Reads one file through three choices of value field. Each round registers, opens, reads to the
// end, closes, reads once more and empties the symbol table, so the next round starts without the
// earlier symbol.
TEST(FeatureIOPoints, ReadPointSkipsUnusableShapesAndReadsValues) {
    const std::string path = FeaturePath("wells.shp");
    ASSERT_TRUE(WriteFeatureFile(path, wkbPoint, kFields,
                                 {{"POINT (1 2)", {"5", "1.5", "a"}},
                                  {"", {"6", "2.5", "b"}},           // no shape: passed over
                                  {"POINT (3 4)", {"7", "", "c"}},   // H is null
                                  {"POINT (5 6)", {"8", "4.5", "d"}}},
                                 0));
    // Keeps an entry for the row without a shape, as an empty vertex list, so its index is the row
    // in the file: four entries, with entry 1 empty.
    const auto reference = ReadVertices(path);
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        ASSERT_TRUE(manager);
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        // values and statuses run in parallel with one entry per shaped feature, three here, and
        // not one per row written.
        struct Case {
            const wchar_t* field;
            std::vector<double> values;
            std::vector<LONG> statuses;
        };
        // The value of each shaped feature by the value field, from the rows written above.
        const Case cases[] = {
            {L"CODE", {5, 7, 8}, {0, 0, 0}},
            {L"H", {1.5, 0, 4.5}, {0, -3, 0}},
            {L"shape", {0, 0, 0}, {0, 0, 0}},  // neither z- nor m-aware
        };
        // In these expectations status 0 goes with a value that could be read. The null H of the
        // third row gives status -3 with value 0, while the call still returns S_OK and the
        // coordinates are delivered.
        for (const Case& c : cases) {
            FeatureSymbol symbol = RegisterFeatureFile(path, c.field);
            LONG id = -1;
            ASSERT_EQ(S_OK, io->OpenFeatureClass(symbol.name, BString(L""), &id));
            EXPECT_EQ(symbol.id, id);
            // Both the thread's messages and the manager's own message are emptied here, so the
            // warning checked after the loop must come from the reads.
            dalk::host::ClearThreadMessages();
            manager->SetMessage(dalk::kMessageNone, 0, nullptr, nullptr);
            // next counts shaped features while row counts file rows. For CODE, row 0 takes
            // values[0] = 5, row 1 is skipped, row 2 takes values[1] = 7 and row 3 takes values[2]
            // = 8.
            size_t next = 0;
            for (size_t row = 0; row < reference.size(); ++row) {
                if (reference[row].empty()) continue;
                // The starting -1 and 99 appear in no expectation, so an output the call leaves
                // untouched fails the comparison.
                double x = 0, y = 0, value = -1;
                LONG status = 99;
                ASSERT_EQ(S_OK, io->ReadPoint(id, &x, &y, &value, &status)) << row;
                EXPECT_EQ(reference[row][0].x, x);
                EXPECT_EQ(reference[row][0].y, y);
                EXPECT_EQ(c.values[next], value);
                EXPECT_EQ(c.statuses[next], status);
                ++next;
            }
            // Three shaped features have been handed out, so this fourth read runs past the end.
            // It must fail with status -1 and leave a warning with code 957 in the manager.
            double x = 0, y = 0, value = 0;
            LONG status = 99;
            EXPECT_EQ(E_FAIL, io->ReadPoint(id, &x, &y, &value, &status));
            EXPECT_EQ(-1, status);
            LONG kind = 0, code = 0;
            BString t1, t2;
            manager->GetMessage(&kind, &code, &t1, &t2);
            EXPECT_EQ(957, code);
            EXPECT_EQ(dalk::kMessageWarning, kind);

            // Closing rewinds the symbol's cursor.
            ASSERT_EQ(S_OK, io->CloseFeatureClass(id));
            // -1 is the state between a close and the next open;
            // OpenDecidesProjectionAndCompareOverridesIt shows an open setting 0 or 1.
            EXPECT_EQ(-1, ReaderOf(manager.Get()).projectFeatures);
            // No open comes before this read: the id still belongs to a registered symbol, which
            // is enough for ReadPoint to start again at the first point.
            ASSERT_EQ(S_OK, io->ReadPoint(id, &x, &y, &value, &status));
            EXPECT_EQ(reference[0][0].x, x);
            io->CloseFeatureClass(id);
            // The table must be emptied before the count is taken, because the expected 1 leaves
            // room for symbol.featureClass and no other holder.
            Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
            EXPECT_EQ(1u, RefCount(symbol.featureClass.Get()));  // only this test holds it again
        }
    });
}

// ReadPoint has to remember its place inside a feature between calls: two features with three and
// two points take five successful reads, and the sixth fails.
TEST(FeatureIOPoints, MultipointsAreHandedOutPointByPoint) {
    const std::string path = FeaturePath("multi.shp");
    ASSERT_TRUE(WriteFeatureFile(path, wkbMultiPoint25D, kFields,
                                 {{"MULTIPOINT Z (1 1 10, 2 2 20, 3 3 30)", {"1", "", ""}},
                                  {"MULTIPOINT Z (4 4 40, 5 5 50)", {"2", "", ""}}},
                                 0));
    const auto reference = ReadVertices(path);
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        // With Shape.Z as the value field, the value of a read is the z of the vertex itself and
        // comes from no attribute column; the first point gives 10.
        FeatureSymbol symbol = RegisterFeatureFile(path, L"Shape.Z");
        LONG id = -1;
        ASSERT_EQ(S_OK, io->OpenFeatureClass(symbol.name, nullptr, &id));
        size_t read = 0;
        for (const auto& feature : reference)
            for (const Vertex& vertex : feature) {
                double x = 0, y = 0, value = 0;
                LONG status = -1;
                ASSERT_EQ(S_OK, io->ReadPoint(id, &x, &y, &value, &status));
                EXPECT_EQ(vertex.x, x);
                EXPECT_EQ(vertex.y, y);
                EXPECT_EQ(vertex.z, value);
                // The third read hands out the last point of the first multipoint. Right after it,
                // and before the second feature is asked for, the reader must be marked for
                // reopening its cursor with its record count back at 0.
                if (++read == 3) {
                    EXPECT_EQ(1, ReaderOf(manager.Get()).cursorReopen);
                    EXPECT_EQ(0, ReaderOf(manager.Get()).recordsSinceOpen);
                }
            }
        EXPECT_EQ(5u, read);
        double x, y, value;
        // Starts at 0, the status of a good read, so the -1 below has to be written by the failing
        // call.
        LONG status = 0;
        EXPECT_EQ(E_FAIL, io->ReadPoint(id, &x, &y, &value, &status));
        EXPECT_EQ(-1, status);

        // Counts points and not features, 3 + 2 = 5 from two records, and does so although the
        // reads above have already run to the end.
        LONG count = 0;
        ASSERT_EQ(S_OK, io->GetPointCount(id, &count));
        EXPECT_EQ(5, count);
        io->CloseFeatureClass(id);
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    });
}

// Nothing in this test calls OpenFeatureClass. Whole reads, reads by record and counts work
// straight from the id given at registration.
TEST(FeatureIOPoints, RecordsCountsAndAllPoints) {
    const std::string points = FeaturePath("all.shp");
    const std::string lines = FeaturePath("notpoints.shp");
    ASSERT_TRUE(WriteFeatureFile(points, wkbPoint, kFields,
                                 {{"POINT (10 20)", {"3", "0.25", ""}},
                                  {"POINT (11 21)", {"4", "0.5", ""}},
                                  {"POINT (12 22)", {"5", "0.75", ""}}},
                                 0));
    // A class that holds no points, used below to see how the point calls answer for a line
    // symbol.
    ASSERT_TRUE(WriteFeatureFile(lines, wkbLineString, kFields, {{"LINESTRING (0 0, 1 1)", {"1", "", ""}}}, 0));
    const auto reference = ReadVertices(points);
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        FeatureSymbol symbol = RegisterFeatureFile(points, L"H");
        FeatureSymbol line = RegisterFeatureFile(lines, L"CODE");

        // Three numbers per point, x, y and the symbol's value field, so the caller supplies 3 *
        // count doubles. The value of the second point sits at index 5.
        double triples[9] = {};
        LONG count = 0;
        ASSERT_EQ(S_OK, io->ReadAllPoints(symbol.id, &count, triples));
        ASSERT_EQ(3, count);
        // These fractions are exact in binary, which allows comparison without a tolerance.
        const double heights[] = {0.25, 0.5, 0.75};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(reference[i][0].x, triples[3 * i]);
            EXPECT_EQ(reference[i][0].y, triples[3 * i + 1]);
            EXPECT_EQ(heights[i], triples[3 * i + 2]);
        }

        // Shapefile records are their object ids (folder workspaces count from 0).
        const LONG records[] = {2, 0};
        double xy[4] = {};
        // The pairs follow the order of the request, not of the file: record 2 fills xy[0] and
        // xy[1], record 0 fills xy[2] and xy[3]. So xy[0] is the 12 of the last point and xy[3]
        // the 20 of the first.
        ASSERT_EQ(S_OK, io->ReadPointsByRecord(symbol.id, 2, records, xy));
        EXPECT_EQ(reference[2][0].x, xy[0]);
        EXPECT_EQ(reference[0][0].y, xy[3]);
        // No point in either file has a coordinate of -7, so the value tells a written output from
        // an untouched one.
        double x = -7, y = -7;
        ASSERT_EQ(S_OK, io->GetPointByRecord(symbol.id, 1, &x, &y));
        EXPECT_EQ(reference[1][0].x, x);
        x = y = -7;
        EXPECT_EQ(S_OK, io->GetPointByRecord(line.id, 0, &x, &y));  // a polyline: nothing written
        EXPECT_EQ(-7, x);
        double value = 0;
        // The value is taken from H, the field the symbol was registered with. Record 2 exists and
        // gives 0.75; record 9 is beyond the three rows and fails.
        ASSERT_EQ(S_OK, io->GetFeatureValue(symbol.id, 2, &value));
        EXPECT_EQ(0.75, value);
        EXPECT_EQ(E_FAIL, io->GetFeatureValue(symbol.id, 9, &value));

        // A class without points is a successful call with count -1, whereas an id without a
        // symbol fails and posts a message.
        EXPECT_EQ(S_OK, io->GetPointCount(line.id, &count));
        EXPECT_EQ(-1, count);
        // An id that is no feature symbol: 10410 with the id.
        dalk::host::ClearThreadMessages();
        EXPECT_TRUE(FAILED(io->GetPointCount(10999, &count)));
        EXPECT_TRUE(Posted(10410, L"10999"));
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    });
}

// Values are matched to features by position, values[0] to the first. The result is read back
// through GDAL after the thread has ended, independently of the engine.
TEST(FeatureIOPoints, PutFeatureValuesWritesEveryFeature) {
    const std::string path = FeaturePath("put.shp");
    ASSERT_TRUE(WriteFeatureFile(path, wkbPoint, kFields,
                                 {{"POINT (0 0)", {"1", "", ""}}, {"POINT (1 1)", {"2", "", ""}}}, 0));
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        // Both numbers are exact as float and as double, so the widened values can be compared for
        // equality after the round trip through the file.
        const float values[] = {2.5f, -1.25f};
        // A class that refuses the writes fails the call instead of answering success.
        FeatureSymbol readOnly = RegisterFeatureFile(path, L"CODE", false);
        EXPECT_TRUE(FAILED(io->PutFeatureValues(readOnly.id, BString(L"H"), values)));
        // The same file is registered a second time, now accepting writes. The unknown field is
        // tried before the good write and must fail with E_FAIL.
        FeatureSymbol symbol = RegisterFeatureFile(path, L"CODE", true);
        EXPECT_EQ(E_FAIL, io->PutFeatureValues(symbol.id, BString(L"NOPE"), values));
        ASSERT_EQ(S_OK, io->PutFeatureValues(symbol.id, BString(L"H"), values));
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    });
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_TRUE(dataset);
    OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
    const double expected[] = {2.5, -1.25};
    for (int i = 0; i < 2; ++i) {
        // Shapefile feature ids start at 0, so i is both the id and the position in expected.
        // OGR_L_GetFeature hands ownership to the caller, hence the destroy before the dataset is
        // closed.
        OGRFeatureH feature = OGR_L_GetFeature(layer, i);
        ASSERT_TRUE(feature);
        EXPECT_EQ(expected[i], OGR_F_GetFieldAsDouble(feature, 1));
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);
}

// projectFeatures becomes 0 when the opened class already has the output reference and 1 when it
// has to be projected. CompareSpatialReferences then sets the same flag again from two names.
TEST(FeatureIOPoints, OpenDecidesProjectionAndCompareOverridesIt) {
    const std::string geographic = FeaturePath("geo.shp");
    const std::string projected = FeaturePath("utm.shp");
    ASSERT_TRUE(WriteFeatureFile(geographic, wkbPoint, kFields, {{"POINT (9.5 47.25)", {"1", "", ""}}}, 4326));
    ASSERT_TRUE(WriteFeatureFile(projected, wkbPoint, kFields, {{"POINT (500000 5200000)", {"1", "", ""}}}, 32632));
    // The geographic point as OGR projects it to 32632, the output reference set below; this is
    // what ReadPoint should deliver.
    const auto reference = ReadVertices(geographic, 32632);
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        auto* concrete = static_cast<dalk::VUCallbackManager*>(manager.Get());
        // Has to come before the opens, which decide about projection against this output
        // reference.
        concrete->WindowEnvironment()->putref_OutSpatialReference(dalk::host::CreateSpatialReference(32632).Get());
        FeatureSymbol geo = RegisterFeatureFile(geographic, L"CODE");
        FeatureSymbol utm = RegisterFeatureFile(projected, L"CODE");

        LONG id = -1;
        ASSERT_EQ(S_OK, io->OpenFeatureClass(utm.name, nullptr, &id));
        EXPECT_EQ(0, ReaderOf(manager.Get()).projectFeatures);
        io->CloseFeatureClass(id);
        EXPECT_FALSE(ReaderOf(manager.Get()).featureProjection);

        ASSERT_EQ(S_OK, io->OpenFeatureClass(geo.name, nullptr, &id));
        EXPECT_EQ(1, ReaderOf(manager.Get()).projectFeatures);
        double x = 0, y = 0, value = 0;
        LONG status = -1;
        ASSERT_EQ(S_OK, io->ReadPoint(id, &x, &y, &value, &status));
        // The projected coordinates come from two separate calculations, so they get a tolerance
        // of a millionth of a metre where stored coordinates are compared exactly.
        EXPECT_NEAR(reference[0][0].x, x, 1e-6);
        EXPECT_NEAR(reference[0][0].y, y, 1e-6);

        // Two inputs in different references are projected even when the first agrees
        // with the output; a name that is no symbol compares nothing.
        EXPECT_EQ(S_OK, io->CompareSpatialReferences(utm.name, utm.name));
        EXPECT_EQ(0, ReaderOf(manager.Get()).projectFeatures);
        EXPECT_EQ(S_OK, io->CompareSpatialReferences(utm.name, geo.name));
        EXPECT_EQ(1, ReaderOf(manager.Get()).projectFeatures);
        // S_FALSE reports that nothing was compared, and the flag keeps the 1 set by the call
        // before.
        EXPECT_EQ(S_FALSE, io->CompareSpatialReferences(utm.name, BString(L"__10999")));
        EXPECT_EQ(1, ReaderOf(manager.Get()).projectFeatures);
        io->CloseFeatureClass(id);
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    });
}

// Asks for kind and extent twice per file, by symbol name and by path, and expects the same
// answers from both; after that come names and ids that lead nowhere.
TEST(FeatureIOPoints, KindsExtentsAndUnknownNames) {
    // kind is 1 for points and multipoints and 2 for lines. A polygon gives -1, yet the call
    // itself succeeds.
    struct Case {
        const char* file;
        OGRwkbGeometryType type;
        const char* wkt;
        LONG kind;
    };
    const Case cases[] = {
        {"kp.shp", wkbPoint, "POINT (1 1)", 1},
        {"km.shp", wkbMultiPoint, "MULTIPOINT (1 1, 2 3)", 1},
        {"kl.shp", wkbLineString, "LINESTRING (0 0, 4 2)", 2},
        {"ka.shp", wkbPolygon, "POLYGON ((0 0, 1 0, 1 1, 0 0))", -1},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(WriteFeatureFile(FeaturePath(c.file), c.type, kFields, {{c.wkt, {"1", "", ""}}}, 0));
    OnFreshThread([&] {
        auto manager = dalk::ThreadCallbackManager();
        IVUFeatureIOCallbacks* io = FeatureIO(manager.Get());
        for (const Case& c : cases) {
            const std::string path = FeaturePath(c.file);
            FeatureSymbol symbol = RegisterFeatureFile(path, L"CODE");
            LONG kind = 0;
            ASSERT_EQ(S_OK, io->GetFeatureDatasetKind(symbol.name, &kind)) << c.file;
            EXPECT_EQ(c.kind, kind) << c.file;
            // The same file by its path is the engine's own shape file.
            kind = 0;
            // kind went back to 0, which no case expects, so a result left over from the symbol
            // call cannot pass here.
            ASSERT_EQ(S_OK, io->GetFeatureDatasetKind(BString(path.c_str()), &kind));
            EXPECT_EQ(c.kind, kind) << c.file;

            OGREnvelope envelope;
            GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
            OGR_L_GetExtent(GDALDatasetGetLayer(dataset, 0), &envelope, TRUE);
            GDALClose(dataset);
            // The box is minimum x, minimum y, maximum x, maximum y; OGREnvelope stores its
            // members in another order, so they are compared by name. The multipoint file gives 1,
            // 1, 2, 3.
            for (const BString& name : {symbol.name, BString(path.c_str())}) {
                double box[4] = {};
                ASSERT_EQ(S_OK, io->GetFeatureExtent(name, box)) << c.file;
                EXPECT_EQ(envelope.MinX, box[0]);
                EXPECT_EQ(envelope.MinY, box[1]);
                EXPECT_EQ(envelope.MaxX, box[2]);
                EXPECT_EQ(envelope.MaxY, box[3]);
            }
        }
        LONG kind = 0;
        // A path that cannot be found answers like a polygon, S_OK with kind -1, while the extent
        // call below fails and posts 10410 with the name.
        EXPECT_EQ(S_OK, io->GetFeatureDatasetKind(BString(L"/nowhere/none"), &kind));
        EXPECT_EQ(-1, kind);
        dalk::host::ClearThreadMessages();
        double box[4];
        EXPECT_EQ(E_FAIL, io->GetFeatureExtent(BString(L"/nowhere/none.shp"), box));
        EXPECT_TRUE(Posted(10410, L"/nowhere/none.shp"));
        // Starts at 0 so that the -1 has to be written by the failed open.
        LONG id = 0;
        EXPECT_EQ(E_FAIL, io->OpenFeatureClass(BString(L"__10999"), nullptr, &id));
        EXPECT_EQ(-1, id);
        EXPECT_TRUE(Posted(10410, L"__10999"));
        // Closing an id that was not opened here is accepted and answers S_OK.
        EXPECT_EQ(S_OK, io->CloseFeatureClass(5));
        Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
    });
}

}  // namespace
