// Temporary outputs of statements that are files (shapefiles and text outputs): recorded by
// the grid object and the band and deleted with them, nothing left in the output folder;
// and the grid's statement into a feature class.
#include "band/vu_band.h"
#include "grid/dalk_grid.h"
#include "grid/feature_output.h"
#include "platform/com/utf16.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/profile.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>
#include <gdal.h>
#include <ogr_api.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

// These tests check how long file outputs live: one without a given name goes with the object that
// made it, and a named one stays. Each test lists a fresh folder at the start, usually evaluates
// inside an inner block, and looks at the folder again once the block has released its objects.
// The shapefile tests run over a small zone raster and compare polygon areas for each code with
// areas counted from the cells. The failure test and the text tests put in a stub engine through
// UseEngine before the statement runs, which fixes exactly what is written.
std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

// 4 x 3 zones of 30-unit cells.
const std::vector<double> kZones = {1, 1, 2, 3, 1, 2, 2, 3, 5, 5, 5, 5};

struct Folder {
    Folder() {
        dalk::test::StartLibrary();
        // Registered before any test opens a text output as a table.
        dalk::host::table::RegisterTableClasses();
        path = dalk::test::TempFolder();
        dalk::test::MakeGeoTiff(path + "/zones.tif", PT_LONG, 4, 3, kZones, {},
                                dalk::test::RasterOptions().Cell(30).Origin(0, 90));
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(path, &workspace));
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                         uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid()));
        environment->putref_OutWorkspace(workspace.Get());
        // Taken last, so the zone raster and anything the set-up itself created do not count as
        // added.
        before = Files();
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        // Only names directly in the folder are listed, without their path and without going into
        // subfolders.
        for (const auto& entry : std::filesystem::directory_iterator(path)) names.insert(entry.path().filename().string());
        return names;
    }
    // What is in the folder now and was not at the start.
    std::set<std::string> Added() const {
        std::set<std::string> added;
        // Only new names are found. A file that was there at the start and has been deleted or
        // changed does not show up here.
        for (const auto& name : Files())
            if (!before.count(name)) added.insert(name);
        return added;
    }
    ComPtr<IGrid> NewGrid() {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        // The environment carries the output workspace, which is how the outputs of every grid
        // made here land in the watched folder.
        EXPECT_EQ(S_OK, grid->putref_Environment(environment.Get()));
        return grid;
    }
    std::string path;
    std::set<std::string> before;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

// Polygon area by GRIDCODE (or GRID_CODE) of the shapefile, read through OGR.
std::map<int, double> AreaByCode(const std::string& shapefile) {
    std::map<int, double> areas;
    GDALDatasetH data = GDALOpenEx(shapefile.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    // An unreadable file gives an empty map, which the callers' size checks then report.
    if (!data) return areas;
    OGRLayerH layer = GDALDatasetGetLayer(data, 0);
    int code = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "GRIDCODE");
    // Either spelling of the field is accepted. If neither exists the index stays -1, no area is
    // added and the map comes back empty.
    if (code < 0) code = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), "GRID_CODE");
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        // Areas are added up because one code may be spread over several polygons.
        if (code >= 0) areas[OGR_F_GetFieldAsInteger(feature, code)] += OGR_G_Area(OGR_F_GetGeometryRef(feature));
        // Each feature handed out by the layer belongs to the caller, and it has to be destroyed
        // before the dataset is closed.
        OGR_F_Destroy(feature);
    }
    GDALClose(data);
    return areas;
}

std::map<int, double> ExpectedAreas() {
    std::map<int, double> areas;
    // Each cell adds 900. Zones 1 and 2 have three cells and give 2700 each, zone 3 has two and
    // gives 1800, and zone 5 has four and gives 3600.
    for (double z : kZones) areas[static_cast<int>(z)] += 30.0 * 30.0;
    return areas;
}

std::string OnlyShapefile(const std::set<std::string>& names) {
    // The set is sorted, so this is the first shapefile by name. An empty string means there is
    // none.
    for (const auto& name : names)
        if (std::filesystem::path(name).extension() == ".shp") return name;
    return {};
}

TEST(GridFeatureClass, ATemporaryShapefileGoesWithTheGrid) {
    Folder f;
    {
        ComPtr<IGrid> grid = f.NewGrid();
        ASSERT_EQ(S_OK, grid->put_ExpressionText(BString(W("GRIDSHAPE(" + f.path + "/zones.tif, NOWEED)").c_str()).Get()));
        ComPtr<IFeatureClass> features;
        ASSERT_EQ(S_OK, grid->EvaluateToFeatureClass(&features));
        ASSERT_TRUE(features);
        const std::string shapefile = OnlyShapefile(f.Added());
        ASSERT_FALSE(shapefile.empty());
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(0u, shapefile.rfind("g_f", 0)) << shapefile;
        LONGLONG count = 0;
        EXPECT_EQ(S_OK, features->FeatureCount(nullptr, &count));
        const auto areas = AreaByCode(f.path + "/" + shapefile);
        const auto expected = ExpectedAreas();
        ASSERT_EQ(expected.size(), areas.size());
        for (const auto& [code, area] : expected) EXPECT_NEAR(area, areas.at(code), 1e-6) << code;
        // A zone may be cut into several polygons, so the feature count has the number of codes,
        // 4, as its lower limit and is not compared exactly.
        EXPECT_GE(count, static_cast<LONGLONG>(expected.size()));
    }
    // The message is evaluated only when the check fails, and then the set has a first name to
    // read.
    EXPECT_TRUE(f.Added().empty()) << *f.Added().begin();
}

TEST(GridFeatureClass, ANamedShapefileStays) {
    Folder f;
    {
        ComPtr<IGrid> grid = f.NewGrid();
        // The name is set before the evaluation. It is the one difference from the temporary case,
        // and it makes the file outlive the grid.
        ASSERT_EQ(S_OK, grid->put_OutputName(BString(L"regions.shp").Get()));
        ASSERT_EQ(S_OK, grid->put_ExpressionText(BString(W("GRIDSHAPE(" + f.path + "/zones.tif, NOWEED)").c_str()).Get()));
        ComPtr<IFeatureClass> features;
        ASSERT_EQ(S_OK, grid->EvaluateToFeatureClass(&features));
    }
    EXPECT_TRUE(f.Added().count("regions.shp"));
    EXPECT_EQ(ExpectedAreas().size(), AreaByCode(f.path + "/regions.shp").size());
}

// An engine that reports success and writes nothing.
class SilentEngine final : public dalk::host::detail::Object<IGridEngine> {
public:
    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase*) override { return S_OK; }
    // Success without a file means the grid cannot rely on the engine's result: it has to notice
    // by itself that there is no shapefile to open.
    HRESULT ExecuteCommand(BSTR) override { return S_OK; }
};

TEST(GridFeatureClass, FailuresAreResults) {
    Folder f;
    ComPtr<IGrid> grid = f.NewGrid();
    EXPECT_EQ(E_POINTER, grid->EvaluateToFeatureClass(nullptr));
    ComPtr<IGridEngine> engine = ComPtr<IGridEngine>::Attach(new SilentEngine);
    static_cast<dalk::DalkGrid*>(grid.Get())->UseEngine(engine.Get());
    ASSERT_EQ(S_OK, grid->put_ExpressionText(BString(L"GRIDSHAPE(x, NOWEED)").Get()));
    // The variable starts with a non-null value, its own address, so the null check below proves
    // that the failing call cleared it.
    IFeatureClass* out = reinterpret_cast<IFeatureClass*>(&out);
    EXPECT_TRUE(FAILED(grid->EvaluateToFeatureClass(&out)));
    EXPECT_EQ(nullptr, out);
    // The grid is released first, so that the folder is judged after its clean-up.
    grid.Reset();
    EXPECT_TRUE(f.Added().empty());
}

TEST(GridFeatureClass, RasterToFeaturesWithoutANameLeavesNothing) {
    Folder f;
    {
        ComPtr<IGrid> input = f.NewGrid();
        // The input is bound to a raster that was there from the start. Only the output of the
        // second grid may be deleted.
        ASSERT_EQ(S_OK, input->BindPath(BString(W(f.path + "/zones.tif").c_str()).Get(), VARIANT_FALSE, nullptr));
        ComPtr<IGrid> grid = f.NewGrid();
        ComPtr<IFeatureClass> features;
        ASSERT_EQ(S_OK, grid->RasterToFeatures(input.Get(), VARIANT_FALSE, VARIANT_FALSE, 0.0, &features));
        const std::string shapefile = OnlyShapefile(f.Added());
        // Outputs of this call begin with "t_f", not "g_f". An empty name fails here as well,
        // since the prefix is then not found.
        ASSERT_EQ(0u, shapefile.rfind("t_f", 0)) << shapefile;
        EXPECT_EQ(ExpectedAreas().size(), AreaByCode(f.path + "/" + shapefile).size());
    }
    EXPECT_TRUE(f.Added().empty()) << *f.Added().begin();
}

// Writes a text at the statement's output, with a ".prj", as a function with a text output would.
class TextEngine final : public dalk::host::detail::Object<IGridEngine> {
public:
    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase*) override { return S_OK; }
    HRESULT ExecuteCommand(BSTR statement) override {
        const std::wstring text(statement);
        // A statement arrives as "path = expression". What stands before the first " = " is the
        // output path, so "/tmp/d/t = SAMPLE(points, a)" writes to "/tmp/d/t".
        const size_t equals = text.find(L" = ");
        if (equals == std::wstring::npos) return E_FAIL;
        const std::string out = dalk::WideToUtf8(text.substr(0, equals));
        std::ofstream(out, std::ios::binary) << "X,Y,V\n1,2,3\n";
        std::ofstream(out + ".prj", std::ios::binary) << "none";
        return S_OK;
    }
};

struct GridText {
    static HRESULT Open(Folder& f, IGridEngine* engine, ComPtr<IUnknown>& owner, ITable** table) {
        ComPtr<IGrid> grid = f.NewGrid();
        static_cast<dalk::DalkGrid*>(grid.Get())->UseEngine(engine);
        grid->put_ExpressionText(BString(L"SAMPLE(points, a)").Get());
        // The caller's owner keeps the grid alive after this function returns. Without it the
        // temporary text would be deleted before the table could be read.
        owner = ComPtr<IUnknown>(grid.Get());
        // The grid passes itself as the raster whose statement is to be opened.
        return grid->OpenTextAsTable(owner.Get(), table);
    }
};
struct BandText {
    static HRESULT Open(Folder& f, IGridEngine* engine, ComPtr<IUnknown>& owner, ITable** table) {
        ComPtr<IVUBand> band;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
        band->putref_Environment(f.environment.Get());
        // The engine is set on the class before the text is opened, so the statement runs on the
        // stub.
        static_cast<dalk::VUBand*>(band.Get())->UseEngine(engine);
        band->put_ExpressionText(BString(L"SAMPLE(points, a)").Get());
        owner = ComPtr<IUnknown>(band.Get());
        return band->OpenTextAsTable(table);
    }
};

template <class Twin>
class TextOutputs : public ::testing::Test {};
using TextTwins = ::testing::Types<GridText, BandText>;
TYPED_TEST_SUITE(TextOutputs, TextTwins);

// The text, its ".prj" and its schema.ini section go with the object; another file's
// section of schema.ini stays.
TYPED_TEST(TextOutputs, TheTextFileGoesWithTheObject) {
    // Without another section, schema.ini is itself new and must disappear. With one, the file
    // must stay and lose only the section of the temporary text.
    for (const bool otherSection : {false, true}) {
        Folder f;
        const std::wstring ini = W(f.path + "/schema.ini");
        if (otherSection) {
            WritePrivateProfileStringW(L"kept.txt", L"Format", L"TabDelimited", ini.c_str());
            // The list is taken again so that the schema.ini just written counts as present from
            // the start.
            f.before = f.Files();
        }
        ComPtr<IGridEngine> engine = ComPtr<IGridEngine>::Attach(new TextEngine);
        {
            // Declared before the table and so released after it: the table lets go of the text
            // before the owner deletes it.
            ComPtr<IUnknown> owner;
            ComPtr<ITable> table;
            ASSERT_EQ(S_OK, TypeParam::Open(f, engine.Get(), owner, &table));
            LONGLONG rows = 0;
            EXPECT_EQ(S_OK, table->RowCount(nullptr, &rows));
            // The stub writes a header and one line of values, and the header is not counted as a
            // row.
            EXPECT_EQ(1, rows);
            EXPECT_FALSE(f.Added().empty());
        }
        EXPECT_TRUE(f.Added().empty()) << *f.Added().begin();
        if (otherSection) {
            wchar_t buffer[78] = {};
            // The default is empty, so a lost section or key fails the comparison.
            GetPrivateProfileStringW(L"kept.txt", L"Format", L"", buffer, 78, ini.c_str());
            EXPECT_EQ(std::wstring(L"TabDelimited"), buffer);
        }
    }
}

}  // namespace
