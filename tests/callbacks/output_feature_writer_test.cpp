// The output feature writer: contour and stream lines written into the feature class of a
// feature symbol, read back with OGR directly; the cursor, edit and load calls seen by a
// recording feature class around the host's own; the engine's CONTOUR through the writer
// against GDAL's contour generator run here on the same grid.
#include "callbacks/output_feature_writer.h"

#include "callbacks/symtbl_callbacks.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/legacy/engine_fixture.h"
#include "tests/support/feature_files.h"
#include "tests/support/table_literal.h"

#include <gdal_alg.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

using dalk::OutputFeatureWriter;

// One feature as read back. Values are held as doubles whatever the field type, so integers and
// reals compare alike. The z and m lists run parallel to the vertices and are filled even for flat
// lines, so hasZ and hasM tell whether those numbers mean anything. The GDAL reference lines fill
// in just the level and the vertices.
struct ReadLine {
    std::map<std::string, double> values;
    std::vector<std::array<double, 2>> vertices;
    bool hasZ = false, hasM = false;
    std::vector<double> z, m;
};

// Every feature of a shapefile, in file order, read by OGR itself.
std::vector<ReadLine> ReadShapefile(const std::string& path) {
    std::vector<ReadLine> lines;
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    EXPECT_NE(dataset, nullptr) << path;
    // EXPECT doesn't leave the function, so the null dataset has to be turned away here; the
    // caller then gets an empty list along with the recorded failure.
    if (!dataset) return lines;
    OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        ReadLine line;
        OGRFeatureDefnH defn = OGR_F_GetDefnRef(feature);
        for (int i = 0; i < OGR_FD_GetFieldCount(defn); ++i)
            line.values[OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, i))] = OGR_F_GetFieldAsDouble(feature, i);
        OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
        // A feature without a shape still yields an entry, with no vertices, so the number of
        // lines equals the number of features.
        if (geometry) {
            line.hasZ = OGR_G_Is3D(geometry);
            line.hasM = OGR_G_IsMeasured(geometry);
            for (int i = 0; i < OGR_G_GetPointCount(geometry); ++i) {
                line.vertices.push_back({OGR_G_GetX(geometry, i), OGR_G_GetY(geometry, i)});
                line.z.push_back(OGR_G_GetZ(geometry, i));
                line.m.push_back(OGR_G_GetM(geometry, i));
            }
        }
        lines.push_back(std::move(line));
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);
    return lines;
}

// An empty shapefile folder/name.shp with the given geometry type and fields.
void CreateShapefile(const std::string& folder, const std::string& name, OGRwkbGeometryType type,
                     const std::vector<std::pair<std::string, OGRFieldType>>& fields) {
    // The list of features passed on below is empty, so just the schema is written. The ASSERT
    // leaves this helper and not the test that called it.
    std::vector<dalk::test::FeatureField> made;
    for (const auto& [fieldName, fieldType] : fields) made.push_back({fieldName, fieldType});
    std::string reason;
    ASSERT_TRUE(dalk::test::WriteFeatureFile(folder + "/" + name + ".shp", type, made, {}, 0, &reason)) << reason;
}

// The order fixes the field positions in the file. Neither list has all the names the other kind
// of line needs, which lets a stream class serve as the output with missing contour fields.
const std::vector<std::pair<std::string, OGRFieldType>> kContourFields = {{"Id", OFTInteger}, {"Contour", OFTReal}};
const std::vector<std::pair<std::string, OGRFieldType>> kStreamFields = {
    {"arcid", OFTInteger}, {"grid_code", OFTInteger}, {"from_node", OFTInteger}, {"to_node", OFTInteger}};

// ---- a recording feature class around the host's own ------------------------------------
struct Record {
    // Shared by the workspace, class and cursor recorders, which hold it as a plain pointer. The
    // test owns it and must keep it alive for as long as recorded calls can come. Releasing a
    // recorder doesn't touch it, so the symbol table may let go of one later.
    int flushes = 0;
    std::vector<int> insertedAtFlush;  // features inserted when each flush came
    int inserted = 0;
    // Calls on the class and on the workspace go into this one list, so their order relative to
    // each other can be checked.
    std::vector<std::string> calls;    // edit, batch and load-mode calls in order
    // Looked at on each flush, so a test can switch it on after the writes have succeeded.
    bool failFlush = false;
};

// Passes every call on to the host's cursor, so features really reach the file, and counts inserts
// and flushes on the way.
class RecordingCursor final : public IFeatureCursor {
public:
    RecordingCursor(ComPtr<IFeatureCursor> inner, Record* record) : m_inner(std::move(inner)), m_record(record) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Other interfaces are refused and not passed on, so a caller can't get past the counters
        // to the host's cursor.
        if (riid == uuidof<IUnknown>() || riid == uuidof<IFeatureCursor>()) {
            *ppv = static_cast<IFeatureCursor*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT FindField(BSTR name, LONG* index) override { return m_inner->FindField(name, index); }
    HRESULT get_Fields(IFields** fields) override { return m_inner->get_Fields(fields); }
    HRESULT NextFeature(IFeature** feature) override { return m_inner->NextFeature(feature); }
    HRESULT UpdateFeature(IFeature* feature) override { return m_inner->UpdateFeature(feature); }
    HRESULT DeleteFeature() override { return m_inner->DeleteFeature(); }
    HRESULT InsertFeature(IFeatureBuffer* buffer, VARIANT* oid) override {
        const HRESULT hr = m_inner->InsertFeature(buffer, oid);
        // Failed inserts aren't counted, so the number noted at a flush is that of the features
        // the host accepted.
        if (SUCCEEDED(hr)) ++m_record->inserted;
        return hr;
    }
    HRESULT Flush() override {
        ++m_record->flushes;
        // Noted before the failure switch is tested, so a flush made to fail still appears in the
        // record. The host's Flush isn't called in that case.
        m_record->insertedAtFlush.push_back(m_record->inserted);
        if (m_record->failFlush) return STG_E_WRITEFAULT;
        return m_inner->Flush();
    }

private:
    ComPtr<IFeatureCursor> m_inner;
    Record* m_record;
    // The count starts at 1, the reference of whoever called new: Insert hands it to its caller
    // without another AddRef.
    ULONG m_refs = 1;
};

class RecordingWorkspace;

// Stands in front of the host's feature class. Schema and data calls are passed on; cursors are
// wrapped, the workspace is replaced by the recording one, and load mode is answered here. In this
// way the writer's calls are seen while the file is still written by the host.
class RecordingClass final : public IFeatureClass, public IDataset, public IGeoDataset, public IFeatureClassLoad {
public:
    // The class holds a reference to its workspace, which must outlive it for get_Workspace. The
    // workspace keeps no pointer back to the class, so the two form no cycle.
    RecordingClass(ComPtr<IFeatureClass> inner, IWorkspace* workspace, Record* record)
        : m_inner(std::move(inner)), m_workspace(ComPtr<IWorkspace>(workspace)), m_record(record) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IFeatureClass>()) *ppv = static_cast<IFeatureClass*>(this);
        else if (riid == uuidof<IDataset>()) *ppv = static_cast<IDataset*>(this);
        else if (riid == uuidof<IGeoDataset>()) *ppv = static_cast<IGeoDataset*>(this);
        else if (riid == uuidof<IFeatureClassLoad>()) *ppv = static_cast<IFeatureClassLoad*>(this);
        else return m_inner->QueryInterface(riid, ppv);  // ITable leads to the host's layer
        // Reached just for the interfaces answered here. The passed-on request has already
        // returned, with the reference counted by the host's object, so adding one here as well
        // would leak. Calls made through an interface got that way aren't recorded.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    // IFeatureClass
    HRESULT FindField(BSTR name, LONG* index) override { return m_inner->FindField(name, index); }
    HRESULT get_Fields(IFields** fields) override { return m_inner->get_Fields(fields); }
    HRESULT AddField(IField* field) override { return m_inner->AddField(field); }
    HRESULT DeleteField(IField* field) override { return m_inner->DeleteField(field); }
    HRESULT get_HasOID(VARIANT_BOOL* has) override { return m_inner->get_HasOID(has); }
    HRESULT get_OIDFieldName(BSTR* name) override { return m_inner->get_OIDFieldName(name); }
    HRESULT get_ShapeType(LONG* type) override { return m_inner->get_ShapeType(type); }
    HRESULT get_ShapeFieldName(BSTR* name) override { return m_inner->get_ShapeFieldName(name); }
    HRESULT get_AreaField(IField** field) override { return m_inner->get_AreaField(field); }
    HRESULT get_LengthField(IField** field) override { return m_inner->get_LengthField(field); }
    HRESULT GetFeature(LONGLONG oid, IFeature** feature) override { return m_inner->GetFeature(oid, feature); }
    HRESULT CreateFeatureBuffer(IFeatureBuffer** buffer) override { return m_inner->CreateFeatureBuffer(buffer); }
    HRESULT FeatureCount(IQueryFilter* filter, LONGLONG* count) override { return m_inner->FeatureCount(filter, count); }
    HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) override {
        return m_inner->Search(filter, recycling, cursor);
    }
    HRESULT Update(IQueryFilter* filter, VARIANT_BOOL recycling, IFeatureCursor** cursor) override {
        return m_inner->Update(filter, recycling, cursor);
    }
    HRESULT Insert(VARIANT_BOOL buffering, IFeatureCursor** cursor) override {
        // Logged before the host is asked, so the list also shows an insert cursor that could not
        // be opened. The text keeps the buffering flag, which the tests check.
        m_record->calls.push_back(std::string("insert ") + (buffering ? "buffered" : "direct"));
        ComPtr<IFeatureCursor> inner;
        const HRESULT hr = m_inner->Insert(buffering, &inner);
        // A failure is returned before wrapping, so no recorder is ever built around a null
        // cursor.
        if (FAILED(hr)) return hr;
        *cursor = new RecordingCursor(std::move(inner), m_record);
        return hr;
    }
    // IDataset: the recording workspace is this class's workspace.
    HRESULT get_Name(BSTR* name) override { return Dataset()->get_Name(name); }
    HRESULT get_FullName(IUnknown** name) override { return Dataset()->get_FullName(name); }
    HRESULT get_BrowseName(BSTR* name) override { return Dataset()->get_BrowseName(name); }
    HRESULT put_BrowseName(BSTR name) override { return Dataset()->put_BrowseName(name); }
    HRESULT get_Type(LONG* type) override { return Dataset()->get_Type(type); }
    HRESULT get_Category(BSTR* category) override { return Dataset()->get_Category(category); }
    HRESULT get_Subsets(IUnknown** subsets) override { return Dataset()->get_Subsets(subsets); }
    HRESULT get_Workspace(IWorkspace** workspace) override {
        *workspace = m_workspace.Get();
        // The caller receives its own reference. Handing out the recording workspace and not the
        // host's is what makes edit and batch calls visible to a writer that reaches the workspace
        // through its class.
        m_workspace->AddRef();
        return S_OK;
    }
    // Refused, so the host's files can't be deleted through the recorder.
    HRESULT Delete() override { return E_NOTIMPL; }
    // IGeoDataset
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return GeoDataset()->get_SpatialReference(sr); }
    HRESULT get_Extent(IEnvelope** extent) override { return GeoDataset()->get_Extent(extent); }
    // IFeatureClassLoad
    HRESULT put_LoadOnlyMode(VARIANT_BOOL on) override {
        // Recorded and answered with success, but not passed on to the host.
        m_record->calls.push_back(on ? "load on" : "load off");
        return S_OK;
    }

private:
    // Asks the host's class for the interface on each call. The temporary pointer holds its
    // reference until the end of the forwarding expression, so the call runs on a live object.
    ComPtr<IDataset> Dataset() { return m_inner.As<IDataset>(); }
    ComPtr<IGeoDataset> GeoDataset() { return m_inner.As<IGeoDataset>(); }
    ComPtr<IFeatureClass> m_inner;
    ComPtr<IWorkspace> m_workspace;
    Record* m_record;
    ULONG m_refs = 1;
};

// Hands out recording classes for the names it opens and answers the edit session and the write
// batch itself. Those calls end here: the host's workspace sees no edit session, and the features
// go to the file through the wrapped cursor.
class RecordingWorkspace final : public IWorkspace, public IFeatureWorkspace, public IWorkspaceEdit,
                                 public IWorkspaceWriteBatch {
public:
    RecordingWorkspace(ComPtr<IWorkspace> inner, Record* record) : m_inner(std::move(inner)), m_record(record) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // Unlike the recording class, this one refuses what it doesn't implement, so no caller can
        // slip through to the host's workspace.
        if (riid == uuidof<IUnknown>() || riid == uuidof<IWorkspace>()) *ppv = static_cast<IWorkspace*>(this);
        else if (riid == uuidof<IFeatureWorkspace>()) *ppv = static_cast<IFeatureWorkspace*>(this);
        else if (riid == uuidof<IWorkspaceEdit>()) *ppv = static_cast<IWorkspaceEdit*>(this);
        else if (riid == uuidof<IWorkspaceWriteBatch>()) *ppv = static_cast<IWorkspaceWriteBatch*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT get_PathName(BSTR* path) override { return m_inner->get_PathName(path); }
    HRESULT get_WorkspaceName(IName** name) override { return m_inner->get_WorkspaceName(name); }
    HRESULT get_Type(LONG* type) override { return m_inner->get_Type(type); }
    HRESULT OpenTable(BSTR name, ITable** table) override { return Features()->OpenTable(name, table); }
    HRESULT CreateTable(BSTR name, IFields* fields, const GUID* a, const GUID* b, BSTR keyword, ITable** table) override {
        return Features()->CreateTable(name, fields, a, b, keyword, table);
    }
    HRESULT OpenFeatureClass(BSTR name, IFeatureClass** featureClass) override {
        ComPtr<IFeatureClass> inner;
        const HRESULT hr = Features()->OpenFeatureClass(name, &inner);
        // The host's error goes back as it is, and no recorder is made for a class that did not
        // open.
        if (FAILED(hr)) return hr;
        *featureClass = new RecordingClass(std::move(inner), this, m_record);
        return hr;
    }
    HRESULT CreateFeatureClass(BSTR name, IFields* fields, LONG type, ISpatialReference* sr,
                               IFeatureClass** featureClass) override {
        // A class created here is handed out unwrapped and so isn't recorded. The tests create
        // their shapefiles first and reach them by name through OpenFeatureClass.
        return Features()->CreateFeatureClass(name, fields, type, sr, featureClass);
    }
    HRESULT StartEditing(VARIANT_BOOL) override {
        m_record->calls.push_back("edit start");
        return S_OK;
    }
    HRESULT StopEditing(VARIANT_BOOL save) override {
        // The save flag goes into the text, so a session closed without saving can't pass for a
        // saved one.
        m_record->calls.push_back(save ? "edit stop save" : "edit stop");
        return S_OK;
    }
    HRESULT put_BatchSize(LONG features) override {
        // The size is part of the text, so setting the batch to 1000 and setting it back to 0 are
        // told apart.
        m_record->calls.push_back("batch " + std::to_string(features));
        return S_OK;
    }

private:
    ComPtr<IFeatureWorkspace> Features() { return m_inner.As<IFeatureWorkspace>(); }
    ComPtr<IWorkspace> m_inner;
    Record* m_record;
    ULONG m_refs = 1;
};

// Gives each test a folder workspace and the symbol table through two of its interfaces, with the
// writer closed and the shared settings put back afterwards. AddOutput turns a name into the
// symbol text that the callbacks take.
class OutputFeatureWriterTest : public dalk::enginetest::EngineTest {
protected:
    void SetUp() override {
        // The base goes first because the folder opened as a workspace below comes from it.
        EngineTest::SetUp();
        dalk::InstallLegacyEngineHooks();
        symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        features = Thread<IVUFeatureSymbolTable>(dalk::kClsidVUSymbolTable);
        ASSERT_TRUE(symbols && features);
        ASSERT_EQ(S_OK, dalk::host::table::OpenFolderWorkspace(folder, &workspace));
        // Messages from earlier work on this thread would upset the tests that expect exactly one.
        dalk::host::ClearThreadMessages();
    }
    void TearDown() override {
        // A test stopped by a failed ASSERT may leave its writer open. It is closed first, while
        // the symbols and the workspace it was opened from still exist.
        OutputFeatureCloseCallback();
        // The estimate belongs to the class and not to one writer, so the value set by the size
        // test would otherwise carry over to the tests after it.
        OutputFeatureWriter::SetInitialSizeEstimate(4096);
        Set_SHAPEW_Contour_Callbacks(nullptr, nullptr, nullptr);
        // TearDown also runs after a SetUp that failed, when this pointer may still be null.
        if (symbols) symbols->Clear();
        features = nullptr;
        symbols = nullptr;
        workspace = nullptr;
        EngineTest::TearDown();
        RestoreLibraryHooks();
    }
    // Registers folder/name.shp (or a class of `in`) as a feature symbol; "__<id>".
    std::string AddOutput(const std::string& name, IWorkspace* in = nullptr) {
        // The feature class is null, so the symbol is registered by workspace and name. With a
        // recording workspace the class is therefore opened through it and comes back wrapped.
        BString symbol;
        EXPECT_EQ(S_OK, features->AddNewFeatureSymbol(in ? in : workspace.Get(), nullptr, BString(name.c_str()),
                                                      BString(L""), &symbol));
        return String816Helper::convert(symbol.c_str());
    }

    ComPtr<IVUSymbolTable> symbols;
    ComPtr<IVUFeatureSymbolTable> features;
    ComPtr<IWorkspace> workspace;
};

// The engine's CONTOUR written through the writer gives, feature by feature, GDAL's own
// contour lines of the same grid with their ids and levels.
TEST_F(OutputFeatureWriterTest, EngineContourThroughTheWriterEqualsGdalContours) {
    using dalk::enginetest::MakeGrid;
    // The plane rises from 0 to 4 * 13 + 3 * 10 = 82 and the cosine adds or takes at most 6, so an
    // interval of 10 is crossed at many levels and the lines bend. The second function picks out
    // one cell, at column 6 and row 3.
    auto dem = MakeGrid(14, 11, true, [](int32_t c, int32_t r) { return 4.0 * c + 3.0 * r + std::cos(c * r * 0.2) * 6; },
                        [](int32_t c, int32_t r) { return c == 6 && r == 3; });
    // A corner away from the origin and a cell size other than 1 make any mix-up of cell and map
    // coordinates show in the vertices.
    dem.left = 500;
    dem.top = 900;
    dem.cell = 25;
    dalk::enginetest::WriteGrid(Path("dem.tif"), dem);
    CreateShapefile(folder, "c", wkbLineString, kContourFields);
    const std::string output = AddOutput("c.shp");
    ASSERT_EQ(output, "__10000");

    // Installed before the run because the engine calls these three itself: open, one point call
    // for each line, then close.
    Set_SHAPEW_Contour_Callbacks(&OutputFeatureOpenCallback, &OutputFeaturePointCallback, &OutputFeatureCloseCallback);
    // The output is named as the user wrote it; the engine hands that name to the writer,
    // which finds the symbol by it.
    ASSERT_EQ(Run("c.shp = CONTOUR(" + Path("dem.tif") + ", 10)"), 0);
    Set_SHAPEW_Contour_Callbacks(nullptr, nullptr, nullptr);
    // The test has not called close, so a null writer here shows that the engine did.
    EXPECT_EQ(dalk::OpenOutputFeatureWriter(), nullptr);

    GDALDatasetH raster = GDALOpen(Path("dem.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(raster, nullptr);
    // A store with no raster size and no bands, holding just the reference lines. It never touches
    // the test's folder.
    GDALDatasetH store = GDALCreate(GDALGetDriverByName("Memory"), "reference", 0, 0, 0, GDT_Unknown, nullptr);
    OGRLayerH layer = GDALDatasetCreateLayer(store, "lines", nullptr, wkbLineString, nullptr);
    for (const char* name : {"ID", "ELEV"}) {
        // The first letter picks the type: "ID" becomes an integer and "ELEV" a real. Their order
        // makes them fields 0 and 1, the numbers given in the options below.
        OGRFieldDefnH defn = OGR_Fld_Create(name, name[0] == 'I' ? OFTInteger : OFTReal);
        OGR_L_CreateField(layer, defn, TRUE);
        OGR_Fld_Destroy(defn);
    }
    // std::to_string writes the value in fixed notation with its whole integer part, so no digits
    // are lost to rounding on the way into the option.
    const std::string noData = "NODATA=" + std::to_string(static_cast<double>(-FLT_MAX));
    char interval[] = "LEVEL_INTERVAL=10", idField[] = "ID_FIELD=0", elevField[] = "ELEV_FIELD=1";
    std::string noDataOption = noData;
    // GDAL takes writable strings and a null at the end of the list, hence the arrays and the
    // string copy. The copy must not change once its pointer is stored here.
    char* options[] = {interval, idField, elevField, noDataOption.data(), nullptr};
    ASSERT_EQ(GDALContourGenerateEx(GDALGetRasterBand(raster, 1), layer, options, nullptr, nullptr), CE_None);
    std::vector<ReadLine> expected;
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        ReadLine line;
        // The reference id isn't kept, because the written ids are checked against the position in
        // the file, starting at 1.
        line.values["Contour"] = OGR_F_GetFieldAsDouble(feature, 1);
        OGRGeometryH g = OGR_F_GetGeometryRef(feature);
        for (int i = 0; i < OGR_G_GetPointCount(g); ++i) line.vertices.push_back({OGR_G_GetX(g, i), OGR_G_GetY(g, i)});
        expected.push_back(std::move(line));
        OGR_F_Destroy(feature);
    }
    GDALClose(store);
    GDALClose(raster);

    const std::vector<ReadLine> written = ReadShapefile(Path("c.shp"));
    // Guards the comparison: two empty lists would be equal and prove nothing.
    ASSERT_GT(expected.size(), 5u);
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i].values.at("Id"), static_cast<double>(i + 1));
        // Levels must match exactly, while the coordinates below are allowed 1e-9 for rounding.
        // Lines are paired by position, so the writer must also keep the generator's order.
        EXPECT_EQ(written[i].values.at("Contour"), expected[i].values.at("Contour"));
        ASSERT_EQ(written[i].vertices.size(), expected[i].vertices.size());
        for (size_t v = 0; v < written[i].vertices.size(); ++v) {
            EXPECT_NEAR(written[i].vertices[v][0], expected[i].vertices[v][0], 1e-9);
            EXPECT_NEAR(written[i].vertices[v][1], expected[i].vertices[v][1], 1e-9);
        }
    }
}

// 1001 contour lines: the cursor is flushed once after the 1000th and once more at close;
// the load mode, the edit session and the write batch bracket the inserts.
TEST_F(OutputFeatureWriterTest, FlushesEveryThousandAndAtCloseInsideTheEditSession) {
    CreateShapefile(folder, "many", wkbLineString, kContourFields);
    Record record;
    // Attach takes over the reference the constructor starts with. A normal assignment from new
    // would add a second one that nobody releases.
    ComPtr<IWorkspace> recording = ComPtr<IWorkspace>::Attach(new RecordingWorkspace(workspace, &record));
    const std::string output = AddOutput("many", recording.Get());
    ASSERT_EQ(0, OutputFeatureOpenCallback(output.c_str()));
    // Load mode has to be on before the insert cursor is opened; the edit session and its batch
    // size follow. All four calls happen at open, before any feature arrives.
    EXPECT_EQ(record.calls, (std::vector<std::string>{"load on", "insert buffered", "edit start", "batch 1000"}));
    for (int32_t id = 1; id <= 1001; ++id) {
        // The numbers depend on the id so that a line can be recognised: id 1001 gives level 500.5
        // and the vertices (1001, 1) and (1003, 3), which are checked in the file below.
        double xy[] = {0.0 + id, 1.0, 2.0 + id, 3.0};
        ASSERT_EQ(0, OutputFeaturePointCallback(id, id * 0.5, 2, xy)) << id;
    }
    EXPECT_EQ(record.insertedAtFlush, std::vector<int>{1000});
    OutputFeatureCloseCallback();
    EXPECT_EQ(record.insertedAtFlush, (std::vector<int>{1000, 1001}));
    // Closing undoes the opening calls in reverse: batch size, then edit session, then load mode.
    // The session must end with a save.
    EXPECT_EQ(record.calls, (std::vector<std::string>{"load on", "insert buffered", "edit start", "batch 1000",
                                                      "batch 0", "edit stop save", "load off"}));
    recording = nullptr;
    const auto lines = ReadShapefile(Path("many.shp"));
    ASSERT_EQ(lines.size(), 1001u);
    // Index 1000 is the 1001st line, the one that depended on the flush at close.
    EXPECT_EQ(lines[1000].values.at("Id"), 1001);
    EXPECT_EQ(lines[1000].values.at("Contour"), 500.5);
    EXPECT_EQ(lines[1000].vertices, (std::vector<std::array<double, 2>>{{1001, 1}, {1003, 3}}));
}

// A flush that fails at close is reported (there is no result to give the engine).
TEST_F(OutputFeatureWriterTest, FailedFinalFlushIsReported) {
    CreateShapefile(folder, "lost", wkbLineString, kContourFields);
    Record record;
    ComPtr<IWorkspace> recording = ComPtr<IWorkspace>::Attach(new RecordingWorkspace(workspace, &record));
    const std::string output = AddOutput("lost", recording.Get());
    ASSERT_EQ(0, OutputFeatureOpenCallback(output.c_str()));
    double xy[] = {0, 0, 1, 1};
    ASSERT_EQ(0, OutputFeaturePointCallback(1, 5, 2, xy));
    // Switched on after the write, so open and insert succeed. With a single feature the flush at
    // 1000 isn't reached, and the one at close is the first to fail.
    record.failFlush = true;
    dalk::host::ClearThreadMessages();
    OutputFeatureCloseCallback();
    const auto posted = dalk::host::TakeThreadMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].number, 10295);
    // The message carries the cursor's own error code and not a general failure.
    EXPECT_EQ(posted[0].hr, STG_E_WRITEFAULT);
}

// Streams: the four fields in order; the grid code comes from "gridcode" in a polygon class
// and from "grid_code" elsewhere; a write whose fields are missing writes nothing.
TEST_F(OutputFeatureWriterTest, StreamFieldsAndMissingFields) {
    CreateShapefile(folder, "arcs", wkbLineString, kStreamFields);
    const std::string arcs = AddOutput("arcs");
    ASSERT_EQ(0, OutputFeatureOpenCallback(arcs.c_str()));
    double xy[] = {10, 20, 30, 40, 50, 20};
    EXPECT_EQ(0, OutputFeatureLineCallback(7, 3, 11, 12, 3, xy));
    // The 12 numbers are 6 points, and the callback is given the count of points. (1, 1) comes
    // twice and (2, 2) three times in a row, so (1, 1), (2, 2) and (3, 1) remain.
    double repeats[] = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 1};  // repeated vertices are written once
    EXPECT_EQ(0, OutputFeatureLineCallback(9, 4, 12, 13, 6, repeats));
    EXPECT_EQ(1, OutputFeaturePointCallback(1, 2.5, 3, xy));  // no "Id" or "Contour"
    OutputFeatureCloseCallback();
    EXPECT_EQ(1, OutputFeatureLineCallback(8, 3, 11, 12, 3, xy));  // no writer
    const auto lines = ReadShapefile(Path("arcs.shp"));
    // The refused contour call and the stream call after close must not have added a line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].vertices, (std::vector<std::array<double, 2>>{{1, 1}, {2, 2}, {3, 1}}));
    // Comparing the whole map also shows that each number went to its own field: 7, 3, 11 and 12
    // are all different, so a swap would be seen.
    EXPECT_EQ(lines[0].values, (std::map<std::string, double>{{"arcid", 7}, {"grid_code", 3}, {"from_node", 11}, {"to_node", 12}}));
    EXPECT_EQ(lines[0].vertices, (std::vector<std::array<double, 2>>{{10, 20}, {30, 40}, {50, 20}}));

    // Has both spellings, so the position found tells which one was chosen: 0 is "gridcode" and 1
    // would be "grid_code".
    CreateShapefile(folder, "areas", wkbPolygon, {{"gridcode", OFTInteger}, {"grid_code", OFTInteger}});
    CreateShapefile(folder, "nocontour", wkbLineString, {{"Id", OFTInteger}});
    struct Case {
        const char* name;
        // Expected positions among the attribute fields, counted from 0, with -1 for a field that
        // isn't there.
        LONG gridCode, contour;
    };
    for (const Case& c : {Case{"areas", 0, -1}, Case{"arcs", 1, -1}, Case{"nocontour", -1, -1}}) {
        SCOPED_TRACE(c.name);
        const std::string symbol = AddOutput(c.name);
        ASSERT_EQ(0, OutputFeatureOpenCallback(symbol.c_str()));
        OutputFeatureWriter* writer = dalk::OpenOutputFeatureWriter();
        ASSERT_NE(writer, nullptr);
        // positions count the object id and the shape first
        EXPECT_EQ(writer->FieldIndex(OutputFeatureWriter::kGridCode), c.gridCode < 0 ? -1 : c.gridCode + 2);
        // No case here has a contour field, so -1 is compared without the shift.
        EXPECT_EQ(writer->FieldIndex(OutputFeatureWriter::kContour), c.contour);
        if (std::string(c.name) == "nocontour") {
            // This class does have "Id", so one field missing is enough to refuse the line.
            EXPECT_EQ(1, OutputFeaturePointCallback(1, 2.5, 3, xy));
        }
        OutputFeatureCloseCallback();
    }
    // The refused call must not leave a feature with just its id filled in.
    EXPECT_TRUE(ReadShapefile(Path("nocontour.shp")).empty());
}

// Shapefile folders carry the size check: once the estimate passes the limit a write
// answers -9 (contours) or -12 (streams) and writes nothing; memory stores have no limit.
TEST_F(OutputFeatureWriterTest, SizeLimitOnlyForShapefileFolders) {
    double xy[] = {0, 0, 1, 1};
    // The estimate grows by 16 bytes for each vertex, two doubles, plus 56 for the line: 16 * 2 +
    // 56 = 88 for the two points used here.
    const int64_t perWrite = 16 * 2 + 56;
    // Set before the opens so that each new writer starts 88 below the limit. The first write
    // brings the estimate to the limit and is accepted; the second would end 88 above it and is
    // refused.
    OutputFeatureWriter::SetInitialSizeEstimate(OutputFeatureWriter::kSizeLimit - perWrite);
    CreateShapefile(folder, "big", wkbLineString, kContourFields);
    const std::string big = AddOutput("big");
    ASSERT_EQ(0, OutputFeatureOpenCallback(big.c_str()));
    EXPECT_EQ(0, OutputFeaturePointCallback(1, 1, 2, xy));   // reaches the limit exactly
    EXPECT_EQ(-9, OutputFeaturePointCallback(2, 1, 2, xy));  // passes it
    OutputFeatureCloseCallback();
    EXPECT_EQ(ReadShapefile(Path("big.shp")).size(), 1u);

    CreateShapefile(folder, "bigarcs", wkbLineString, kStreamFields);
    const std::string bigArcs = AddOutput("bigarcs");
    ASSERT_EQ(0, OutputFeatureOpenCallback(bigArcs.c_str()));
    // Accepted although the contour writer had already used up its room, so each writer starts
    // again from the initial estimate and doesn't go on from the last one.
    EXPECT_EQ(0, OutputFeatureLineCallback(1, 1, 1, 2, 2, xy));
    EXPECT_EQ(-12, OutputFeatureLineCallback(2, 1, 1, 2, 2, xy));
    OutputFeatureCloseCallback();

    ComPtr<IWorkspace> memory = dalk::test::NewMemoryStore();
    ComPtr<IFeatureClass> inMemory = dalk::test::MakeFeatureClass(dalkGeometryPolyline, "Id:int, Contour:double", memory.Get(), "mem");
    ASSERT_TRUE(inMemory);
    const std::string mem = AddOutput("mem", memory.Get());
    ASSERT_EQ(0, OutputFeatureOpenCallback(mem.c_str()));
    // The lowered starting estimate still applies, so in a shapefile folder the second of these
    // writes would be refused.
    for (int32_t id = 1; id <= 3; ++id) EXPECT_EQ(0, OutputFeaturePointCallback(id, 1, 2, xy));
    OutputFeatureCloseCallback();
    LONGLONG count = 0;
    // Counted through the class because a memory store has no file for OGR to open.
    ASSERT_EQ(S_OK, inMemory->FeatureCount(nullptr, &count));
    EXPECT_EQ(count, 3);
}

// Lines take the z and m awareness of the output's shape field as OGR reports its layer,
// z through the z interface and m through the m one; vertices of an m-aware output carry
// m 0 (none is left NaN).
TEST_F(OutputFeatureWriterTest, LinesTakeTheOutputsZAndMAwareness) {
    CreateShapefile(folder, "withz", wkbLineString25D, kContourFields);
    CreateShapefile(folder, "withm", wkbLineStringM, kContourFields);
    CreateShapefile(folder, "plain", wkbLineString, kContourFields);
    for (const char* name : {"withz", "withm", "plain"}) {
        SCOPED_TRACE(name);
        const std::string path = Path(std::string(name) + ".shp");
        GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
        ASSERT_NE(dataset, nullptr);
        // The type is asked of the file and not taken from the one requested, since the format
        // decides what awareness the layer reports.
        const OGRwkbGeometryType type = OGR_L_GetGeomType(GDALDatasetGetLayer(dataset, 0));
        // Closed before the writer opens the same file.
        GDALClose(dataset);
        const std::string symbol = AddOutput(name);
        ASSERT_EQ(0, OutputFeatureOpenCallback(symbol.c_str()));
        double xy[] = {1, 2, 3, 4};
        ASSERT_EQ(0, OutputFeaturePointCallback(1, 10, 2, xy));
        OutputFeatureCloseCallback();
        const auto lines = ReadShapefile(path);
        ASSERT_EQ(lines.size(), 1u);
        // OGR answers with an int, so the comparison turns it into a bool to match the field.
        EXPECT_EQ(lines[0].hasZ, OGR_GT_HasZ(type) != 0);
        EXPECT_EQ(lines[0].hasM, OGR_GT_HasM(type) != 0);
        EXPECT_EQ(lines[0].vertices, (std::vector<std::array<double, 2>>{{1, 2}, {3, 4}}));
        if (lines[0].hasM) {
            // NaN is not equal to anything, so comparing with 0 also catches vertices whose m was
            // never set.
            EXPECT_EQ(lines[0].m, (std::vector<double>{0, 0}));
        }
    }
    // Without this the loop would still pass if all files reported the same awareness; it shows
    // that the m case was really tried.
    EXPECT_NE(ReadShapefile(Path("withm.shp"))[0].hasM, ReadShapefile(Path("plain.shp"))[0].hasM);
}

// A second open closes (and flushes) the first writer; an open that cannot be built
// answers 1 and says why.
TEST_F(OutputFeatureWriterTest, SecondOpenClosesTheFirstAndFailedOpenIsReported) {
    CreateShapefile(folder, "first", wkbLineString, kContourFields);
    CreateShapefile(folder, "second", wkbLineString, kContourFields);
    const std::string first = AddOutput("first"), second = AddOutput("second");
    double xy[] = {0, 0, 5, 5};
    ASSERT_EQ(0, OutputFeatureOpenCallback(first.c_str()));
    ASSERT_EQ(0, OutputFeaturePointCallback(1, 1, 2, xy));
    // The count belongs to one writer. It is 1 here and 0 after the next open, which shows that
    // the second open made a new writer and did not point the old one at another class.
    ASSERT_EQ(dalk::OpenOutputFeatureWriter()->FeatureCount(), 1);
    ASSERT_EQ(0, OutputFeatureOpenCallback(second.c_str()));
    ASSERT_NE(dalk::OpenOutputFeatureWriter(), nullptr);
    EXPECT_EQ(dalk::OpenOutputFeatureWriter()->FeatureCount(), 0);
    // Read while the second writer is still open and before the test calls close, so the feature
    // can be there just because the second open finished the first writer.
    EXPECT_EQ(ReadShapefile(Path("first.shp")).size(), 1u);
    ASSERT_EQ(0, OutputFeaturePointCallback(2, 2, 2, xy));
    OutputFeatureCloseCallback();
    EXPECT_EQ(ReadShapefile(Path("second.shp")).size(), 1u);

    dalk::host::ClearThreadMessages();
    // No symbol has this id. The second writer was closed above, so the null checked next can't
    // hide one left open.
    EXPECT_EQ(1, OutputFeatureOpenCallback("__10099"));
    EXPECT_EQ(dalk::OpenOutputFeatureWriter(), nullptr);
    const auto posted = dalk::host::TakeThreadMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].number, 10028);
    // With no writer a write answers 1, so an engine that goes on after a failed open gets an
    // error for each line.
    EXPECT_EQ(1, OutputFeaturePointCallback(3, 3, 2, xy));
}

}  // namespace
