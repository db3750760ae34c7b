// What the grid object and the band delete after a run and at destruction, and only that;
// an explicit extent in another system projected into the statement's, and the output given
// the statement's spatial reference (a run whose output cannot take it leaves nothing).
#include "grid/analysis_window.h"
#include "grid/cleanup.h"
#include "tests/grid/twin_fixtures.h"

#include <gdal.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <fstream>
#include <numbers>

namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(Cleanup, AuxAndStackCompanionsOnlyInsideTheWorkspace) {
    const std::string folder = dalk::test::TempFolder();
    const std::string other = dalk::test::TempFolder();
    const std::wstring wfolder = W(folder);
    struct Case {
        std::string file;     // created first
        std::wstring aux;     // the aux name
        bool recorded;        // the object wrote the file itself
        bool deleted;
    } cases[] = {
        {folder + "/x.aux", L"___" + W(folder) + L"/x.aux", false, true},
        {folder + "/X.AUX", L"___" + W(folder) + L"/X.AUX", false, true},
        {folder + "/y.aux", W(folder) + L"/y.aux", false, false},                      // no mark
        {other + "/z.aux", L"___" + W(folder) + L"/../" + W(fs::path(other).filename().string()) + L"/z.aux", false,
         false},                                                                       // climbs out
        {other + "/w.aux", L"___" + W(other) + L"/w.aux", false, false},               // another folder
        {folder + "/data.tif", L"___" + W(folder) + L"/data.tif", false, false},       // not a companion
        {folder + "/own.txt", L"___" + W(folder) + L"/own.txt", true, true},           // recorded by the object
        {folder + "/rel.aux", L"___rel.aux", false, false},                            // no full path
    };
    for (const Case& c : cases) {
        Touch(c.file);
        const std::vector<std::wstring> recorded = c.recorded ? std::vector<std::wstring>{W(c.file)}
                                                              : std::vector<std::wstring>{};
        EXPECT_EQ(c.deleted, dalk::analysis::DeleteAuxCompanion(c.aux, wfolder, recorded)) << c.file;
        EXPECT_EQ(!c.deleted, fs::exists(c.file)) << c.file;
    }

    // Stack members: three plain names lose their companions; the others reach nothing.
    for (const char* member : {"m1", "m2", "m3"}) Touch(folder + "/" + member + ".aux");
    Touch(other + "/out.aux");
    Touch(folder + "/ab.aux");
    Touch(folder + "/.aux");
    const std::wstring up = L"../" + W(fs::path(other).filename().string()) + L"/out";
    EXPECT_EQ(3u, dalk::analysis::DeleteStackCompanions(wfolder, {L"m1", L"m2", L"m3"}, true));
    EXPECT_EQ(0u, dalk::analysis::DeleteStackCompanions(wfolder, {up, W(other) + L"/out", L"a/b", L"a\\b", L"..",
                                                                  L"", L".", L"c:ab", L"x..y"},
                                                         false));
    EXPECT_TRUE(fs::exists(other + "/out.aux"));
    EXPECT_TRUE(fs::exists(folder + "/ab.aux"));
    EXPECT_TRUE(fs::exists(folder + "/.aux"));
    for (const char* member : {"m1", "m2", "m3"}) EXPECT_FALSE(fs::exists(folder + "/" + member + ".aux"));
}

// A temporary dataset that refuses to be deleted until allowed.
class RefusingDataset final : public dalk::host::detail::Object<IDataset> {
public:
    HRESULT get_Name(BSTR* name) override { *name = nullptr; return E_NOTIMPL; }
    HRESULT get_FullName(IUnknown** object) override { *object = nullptr; return E_NOTIMPL; }
    HRESULT get_BrowseName(BSTR* name) override { *name = nullptr; return E_NOTIMPL; }
    HRESULT put_BrowseName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Type(LONG*) override { return E_NOTIMPL; }
    HRESULT get_Category(BSTR* category) override { *category = nullptr; return E_NOTIMPL; }
    HRESULT get_Subsets(IUnknown** subsets) override { *subsets = nullptr; return E_NOTIMPL; }
    HRESULT get_Workspace(IWorkspace** workspace) override { *workspace = nullptr; return E_NOTIMPL; }
    HRESULT Delete() override {
        ++attempts;
        return allow ? S_OK : E_ACCESSDENIED;
    }
    int attempts = 0;
    bool allow = false;
};

template <class Twin>
class Cleanup : public ::testing::Test {
protected:
    Files files;
    Twin twin{files};
    using Face = typename Twin::Face;

    // The object the statement records for an operand (the grid itself, the symbol's raster).
    ComPtr<IUnknown> Recorded(const typename Twin::Operand& operand) {
        ComPtr<IUnknown> object;
        if constexpr (Twin::kIsGrid) object = ComPtr<IUnknown>(Twin::Raw(operand));
        else operand->get_Band(&object);
        return object;
    }
    // A temporary dataset of the environment's own for `input`.
    ComPtr<IRasterDataset> Temporary(const std::string& name, IUnknown* input) {
        dalk::test::MakeGeoTiff(files.folder + "/" + name, PT_FLOAT, 3, 2, files.a, {},
                                dalk::test::RasterOptions().Cell(10).Origin(0, 20));
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/" + name, &dataset));
        ComPtr<IRasterDatasetRegistry> registry;
        EXPECT_EQ(S_OK, QueryTo(files.environment.Get(), &registry));
        EXPECT_EQ(S_OK, registry->RegisterTempDataset(dataset.Get(), input));
        return dataset;
    }
    ComPtr<Face> Sum(const typename Twin::Operand& x, const typename Twin::Operand& y) { return SumOf(twin, x, y); }
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(Cleanup, TwinTypes);

// The environment's temporary for an executed operand goes with the run; one for an open
// operand statement stays; one that refuses is deleted when the object goes.
TYPED_TEST(Cleanup, TemporariesOfExecutedOperandsGoAfterTheRunAndRefusalsAtDestruction) {
    auto& t = this->twin;
    const std::string folder = this->files.folder;
    auto a = t.Input("a.tif"), b = t.Input("b.tif");
    auto inner = this->Sum(a, b);
    auto wrapped = t.Wrap(inner);
    this->Temporary("ta.tif", this->Recorded(a).Get());
    this->Temporary("tinner.tif", this->Recorded(wrapped).Get());
    ComPtr<RefusingDataset> refusing = ComPtr<RefusingDataset>::Attach(new RefusingDataset);
    ComPtr<IRasterDatasetRegistry> registry;
    ASSERT_EQ(S_OK, QueryTo(this->files.environment.Get(), &registry));
    ASSERT_EQ(S_OK, registry->RegisterTempDataset(static_cast<IDataset*>(refusing.Get()), this->Recorded(b).Get()));
    BString minus(L"-");
    {
        auto outer = t.NewFace();
        ASSERT_EQ(S_OK, outer->BinaryOperator(minus.Get(), TypeParam::Raw(wrapped), TypeParam::Raw(a)));
        ASSERT_EQ(S_OK, outer->Evaluate());
        EXPECT_FALSE(fs::exists(folder + "/ta.tif"));
        EXPECT_TRUE(fs::exists(folder + "/tinner.tif"));  // its statement never ran on its own
    }
    {
        auto twice = this->Sum(b, b);
        ASSERT_EQ(S_OK, twice->Evaluate());
        EXPECT_EQ(2, refusing->attempts);  // once per operand entry; kept for the destructor
        refusing->allow = true;
    }
    EXPECT_EQ(3, refusing->attempts);
    EXPECT_TRUE(fs::exists(folder + "/tinner.tif"));
}

// A spatial reference from its EPSG code, and web mercator's formula as the reference.
ComPtr<ISpatialReference> Epsg(int code) { return dalk::host::CreateSpatialReference(code); }
constexpr double kRadius = 6378137.0;
double MercatorX(double lon) { return kRadius * lon * std::numbers::pi / 180.0; }
double MercatorY(double lat) { return kRadius * std::log(std::tan(std::numbers::pi / 4 + lat * std::numbers::pi / 360.0)); }

std::string WktOfFile(const std::string& path) {
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!dataset) return "<none>";
    std::string wkt = GDALGetProjectionRef(dataset);
    GDALClose(dataset);
    return wkt;
}

TYPED_TEST(Cleanup, ExplicitExtentProjectedAndTheOutputTakesTheStatementsSystem) {
    auto& t = this->twin;
    // The settings' extent is in degrees; the statement works in web mercator.
    ComPtr<IEnvelope> degrees = dalk::host::CreateEnvelope(10, 50, 11, 51, Epsg(4326).Get());
    VARIANT value, missing;
    VariantInit(&value);
    VariantInit(&missing);
    value.vt = VT_UNKNOWN;
    value.punkVal = degrees.Get();
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    ASSERT_EQ(S_OK, this->files.environment->SetExtent(3, &value, &missing));
    auto a = t.Input("a.tif"), b = t.Input("b.tif");
    auto sum = this->Sum(a, b);
    ASSERT_EQ(S_OK, sum->putref_SpatialReference(Epsg(3857).Get()));
    LONG kind = 0;
    ComPtr<IEnvelope> projected;
    ASSERT_EQ(S_OK, this->files.environment->GetExtent(&kind, &projected));
    EXPECT_EQ(3, kind);
    double x0, y0, x1, y1;
    projected->QueryCoords(&x0, &y0, &x1, &y1);
    EXPECT_NEAR(MercatorX(10), x0, 1e-3);
    EXPECT_NEAR(MercatorY(50), y0, 1e-3);
    EXPECT_NEAR(MercatorX(11), x1, 1e-3);
    EXPECT_NEAR(MercatorY(51), y1, 1e-3);

    // The run's output on the rasters' own cells carries the statement's system.
    Files plain;
    TypeParam other(plain);
    auto pa = other.Input("a.tif"), pb = other.Input("b.tif");
    auto placed = other.NewFace();
    BString plus(L"+");
    ASSERT_EQ(S_OK, placed->BinaryOperator(plus.Get(), TypeParam::Raw(pa), TypeParam::Raw(pb)));
    ASSERT_EQ(S_OK, placed->putref_SpatialReference(Epsg(3857).Get()));
    ASSERT_EQ(S_OK, placed->Evaluate());
    {
        // The system is in the file once the dataset is written out.
        ComPtr<IRasterBand> band;
        ComPtr<IRasterDataset> dataset;
        ComPtr<IRasterStorage> storage;
        ASSERT_EQ(S_OK, QueryTo(placed.Get(), &band));
        ASSERT_EQ(S_OK, band->get_RasterDataset(&dataset));
        ASSERT_EQ(S_OK, QueryTo(dataset.Get(), &storage));
        ASSERT_EQ(S_OK, storage->Complete());
    }
    BSTR name = nullptr;
    std::string output;
    if constexpr (TypeParam::kIsGrid) {
        ASSERT_EQ(S_OK, placed->get_ExpressionText(&name));
        output = dalk::WideToUtf8(name);
    } else {
        output = plain.folder + "/" + other.outputFiles[placed.Get()];
    }
    SysFreeString(name);
    OGRSpatialReferenceH written = OSRNewSpatialReference(WktOfFile(output).c_str());
    OGRSpatialReferenceH expected = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(expected, 3857);
    EXPECT_TRUE(OSRIsSame(written, expected)) << WktOfFile(output);
    OSRDestroySpatialReference(written);
    OSRDestroySpatialReference(expected);
}

// A system the host cannot write into the output fails the run: state -1, no output left.
class ForeignSystem final : public dalk::host::detail::Object<ISpatialReference> {
public:
    HRESULT get_Name(BSTR* name) override { *name = SysAllocString(L"foreign"); return S_OK; }
    HRESULT ExportToWkt(BSTR*) override { return E_FAIL; }
    HRESULT IsSame(ISpatialReference* other, VARIANT_BOOL* same) override {
        *same = other == this ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_IsProjected(VARIANT_BOOL* projected) override { *projected = VARIANT_TRUE; return S_OK; }
    HRESULT ProjectExtent(IEnvelope*, IEnvelope**) override { return E_FAIL; }
    HRESULT ProjectCellSize(ISpatialReference*, IEnvelope*, double*, double*) override { return E_FAIL; }
};

TYPED_TEST(Cleanup, AnOutputThatCannotTakeTheSystemFailsTheRunAndLeavesNothing) {
    auto& t = this->twin;
    auto a = t.Input("a.tif"), b = t.Input("b.tif");
    auto sum = this->Sum(a, b);
    ComPtr<ISpatialReference> foreign = ComPtr<ISpatialReference>::Attach(new ForeignSystem);
    ASSERT_EQ(S_OK, sum->putref_SpatialReference(foreign.Get()));
    const auto before = this->files.Entries();
    EXPECT_TRUE(FAILED(sum->Evaluate()));
    EXPECT_EQ(op::kStateFailed, StateOf(sum.Get()));
    if constexpr (TypeParam::kIsGrid) {
        EXPECT_EQ(before, this->files.Entries());
    }
}

}  // namespace
