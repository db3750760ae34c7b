// The analysis window of both twins: extents and cell sizes of the operands by setting kind,
// the snap to a snap raster checked against GDAL's own target-aligned warp, the functions that
// escape snapping and the widened interpolations, and the mask as the engine reads it.
#include "engine/vu_progressor.h"
#include "grid/analysis_window.h"
#include "platform/host/message_channel.h"
#include "tests/grid/twin_fixtures.h"

#include <gdal_utils.h>
#include <gdal.h>

#include <cmath>

namespace {

// An envelope's corners, for comparisons.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.x0 << ", " << b.y0 << ")-(" << b.x1 << ", " << b.y1 << ")";
}
Box BoxOf(IEnvelope* e) {
    Box b;
    if (e) e->QueryCoords(&b.x0, &b.y0, &b.x1, &b.y1);
    return b;
}

void SetExtent(IRasterAnalysisEnvironment* env, LONG kind, const Box* box) {
    VARIANT value, missing;
    VariantInit(&value);
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    ComPtr<IEnvelope> envelope;
    if (box) {
        envelope = dalk::host::CreateEnvelope(box->x0, box->y0, box->x1, box->y1);
        value.vt = VT_UNKNOWN;
        value.punkVal = envelope.Get();
    }
    ASSERT_EQ(S_OK, env->SetExtent(kind, &value, &missing));
}
void SetCell(IRasterAnalysisEnvironment* env, LONG kind, double size) {
    dalk::VariantHolder value;
    if (size > 0) value = dalk::VariantHolder(size);
    ASSERT_EQ(S_OK, env->SetCellSize(kind, &value, nullptr));
}
void SetSnap(IRasterAnalysisEnvironment* env, const std::string& path) {
    ComPtr<IRasterDataset> snap;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &snap));
    ComPtr<IRasterAnalysisSnap> setter;
    ASSERT_EQ(S_OK, QueryTo(env, &setter));
    ASSERT_EQ(S_OK, setter->putref_SnapRaster(snap.Get()));
}

std::vector<double> Ramp(int n, double start = 1) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(start + i);
    return v;
}

template <class Twin>
class Window : public ::testing::Test {
protected:
    Files files;
    Twin twin{files};
    using Face = typename Twin::Face;

    std::string Path(const std::string& name) const { return files.folder + "/" + name; }
    void Raster(const std::string& name, LONG w, LONG h, double cell, double left, double top,
                const std::vector<uint8_t>& valid = {}) {
        dalk::test::MakeGeoTiff(Path(name), PT_FLOAT, w, h, Ramp(w * h), valid,
                                dalk::test::RasterOptions().Cell(cell).Origin(left, top));
    }
    ComPtr<Face> Sum(const std::string& x, const std::string& y) { return SumOf(twin, twin.Input(x), twin.Input(y)); }
    ComPtr<Face> Negated(const std::string& x) {
        ComPtr<Face> face = twin.NewFace();
        BString minus(L"-");
        auto a = twin.Input(x);
        EXPECT_EQ(S_OK, face->UnaryOperator(minus.Get(), Twin::Raw(a)));
        return face;
    }
    Box ExtentOf(Face* face) {
        ComPtr<IEnvelope> extent;
        EXPECT_EQ(S_OK, face->get_Extent(&extent));
        return BoxOf(extent.Get());
    }
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(Window, TwinTypes);

TYPED_TEST(Window, ExtentAndCellSizeOfTheOperandsByKind) {
    this->Raster("p.tif", 10, 10, 10, 0, 100);   // (0,0)-(100,100), cells of 10
    this->Raster("q.tif", 5, 5, 20, 50, 150);    // (50,50)-(150,150), cells of 20
    struct Case {
        LONG extentKind;
        Box extent;
        LONG cellKind;
        double cell;
    } cases[] = {
        {2, {50, 50, 100, 100}, 2, 10},
        {1, {0, 0, 150, 150}, 1, 20},
        {3, {50, 50, 100, 100}, 3, 10},  // kind 3 without a value: the intersection, the first size
    };
    for (const Case& c : cases) {
        SetExtent(this->files.environment.Get(), c.extentKind, nullptr);
        SetCell(this->files.environment.Get(), c.cellKind, 0);
        auto sum = this->Sum("p.tif", "q.tif");
        ASSERT_EQ(S_OK, sum->putref_AnalysisSettings(this->files.environment.Get()));
        if (c.extentKind != 3) {
            EXPECT_EQ(c.extent, this->ExtentOf(sum.Get())) << c.extentKind;
        }
        double cell = 0;
        EXPECT_EQ(S_OK, sum->get_CellSize(&cell));
        EXPECT_EQ(c.cell, cell) << c.cellKind;
    }
}

// GDAL's warp with target-aligned pixels puts the cells of size 10 on multiples of 10 that
// cover the input: a snap raster with cells of 10 from (0, 0) must give the same grid, and
// the engine's cells then carry the values GDAL samples at the same centres.
TYPED_TEST(Window, SnappedWindowMeetsGdalsTargetAlignedCells) {
    this->Raster("r.tif", 4, 8, 11, 3.5, 93.5);   // (3.5, 5.5)-(47.5, 93.5)
    this->Raster("snap.tif", 10, 10, 10, 0, 100);
    SetCell(this->files.environment.Get(), 3, 10);
    SetExtent(this->files.environment.Get(), 2, nullptr);
    SetSnap(this->files.environment.Get(), this->Path("snap.tif"));
    auto negated = this->Negated("r.tif");
    ASSERT_EQ(S_OK, negated->putref_AnalysisSettings(this->files.environment.Get()));
    EXPECT_EQ((Box{0, 0, 50, 100}), this->ExtentOf(negated.Get()));
    ASSERT_EQ(S_OK, negated->Evaluate());
    dalk::test::Cells ours = this->twin.Output(negated.Get());

    GDALDatasetH source = GDALOpen(this->Path("r.tif").c_str(), GA_ReadOnly);
    ASSERT_TRUE(source);
    char* args[] = {const_cast<char*>("-tap"), const_cast<char*>("-tr"), const_cast<char*>("10"),
                    const_cast<char*>("10"), const_cast<char*>("-of"), const_cast<char*>("MEM"),
                    const_cast<char*>("-dstnodata"), const_cast<char*>("-9999"), nullptr};
    GDALWarpAppOptions* options = GDALWarpAppOptionsNew(args, nullptr);
    int usageError = 0;
    GDALDatasetH warped = GDALWarp("", nullptr, 1, &source, options, &usageError);
    GDALWarpAppOptionsFree(options);
    ASSERT_TRUE(warped);
    double gt[6] = {};
    GDALGetGeoTransform(warped, gt);
    const int width = GDALGetRasterXSize(warped), height = GDALGetRasterYSize(warped);
    EXPECT_EQ((Box{0, 0, 50, 100}), (Box{gt[0], gt[3] + gt[5] * height, gt[0] + gt[1] * width, gt[3]}));
    std::vector<float> reference(static_cast<size_t>(width) * height);
    ASSERT_EQ(CE_None, GDALRasterIO(GDALGetRasterBand(warped, 1), GF_Read, 0, 0, width, height, reference.data(), width,
                                    height, GDT_Float32, 0, 0));
    GDALClose(warped);
    GDALClose(source);
    ASSERT_EQ(reference.size(), ours.values.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        const bool inside = reference[i] != -9999.0f;
        EXPECT_EQ(inside, ours.valid[i] != 0) << i;
        if (inside && ours.valid[i]) {
            EXPECT_EQ(-reference[i], ours.values[i]) << i;
        }
    }
}

TYPED_TEST(Window, FunctionsThatEscapeTheSnapAndTheWidenedInterpolations) {
    this->Raster("snap.tif", 20, 20, 5, 0, 100);  // cells of 5 from (0, 0)
    this->Raster("r.tif", 4, 8, 11, 3.5, 93.5);
    struct Case {
        const wchar_t* function;
        bool snap;
        Box gridBox, bandBox;
    } cases[] = {
        // The band snaps table outputs that the grid leaves alone.
        {L"HISTOGRAM", true, {3.5, 5.5, 47.5, 93.5}, {0, 5, 50, 95}},
        {L"histogram", true, {3.5, 5.5, 47.5, 93.5}, {0, 5, 50, 95}},
        {L"ABS", true, {0, 5, 50, 95}, {0, 5, 50, 95}},
        {L"BUILDVAT", true, {3.5, 5.5, 47.5, 93.5}, {3.5, 5.5, 47.5, 93.5}},
        // Without a snap raster an interpolation keeps its operands' extent.
        {L"IDW", false, {3.5, 5.5, 47.5, 93.5}, {3.5, 5.5, 47.5, 93.5}},
    };
    for (const Case& c : cases) {
        Files files;
        TypeParam twin(files);
        dalk::test::MakeGeoTiff(files.folder + "/snap.tif", PT_FLOAT, 20, 20, Ramp(400), {},
                                dalk::test::RasterOptions().Cell(5).Origin(0, 100));
        dalk::test::MakeGeoTiff(files.folder + "/r.tif", PT_FLOAT, 4, 8, Ramp(32), {},
                                dalk::test::RasterOptions().Cell(11).Origin(3.5, 93.5));
        if (c.snap) SetSnap(files.environment.Get(), files.folder + "/snap.tif");
        SetCell(files.environment.Get(), 3, 10);
        auto face = twin.NewFace();
        auto r = twin.Input("r.tif");
        BString name(c.function);
        ASSERT_EQ(S_OK, face->Function1(name.Get(), TypeParam::Raw(r), nullptr));
        ASSERT_EQ(S_OK, face->putref_AnalysisSettings(files.environment.Get()));
        ComPtr<IEnvelope> extent;
        ASSERT_EQ(S_OK, face->get_Extent(&extent));
        EXPECT_EQ(TypeParam::kIsGrid ? c.gridBox : c.bandBox, BoxOf(extent.Get())) << dalk::WideToUtf8(c.function);
    }
}

// An explicit extent that the snap leaves alone is widened by the snap raster's cell at the
// lower left and by the analysis cell plus that at the upper right, and the engine is set up
// on the widened extent from the first run on (the grid; the band keeps its explicit extent).
TYPED_TEST(Window, AWidenedExtentReachesTheEngineOnTheFirstRun) {
    this->Raster("snap.tif", 20, 20, 5, 0, 100);
    this->Raster("r.tif", 10, 10, 10, 0, 100);
    SetCell(this->files.environment.Get(), 3, 10);
    const Box given{0, 0, 100, 100};
    SetExtent(this->files.environment.Get(), 3, &given);
    SetSnap(this->files.environment.Get(), this->Path("snap.tif"));
    auto face = this->twin.NewFace();
    auto r = this->twin.Input("r.tif");
    BString name(L"IDW");
    ASSERT_EQ(S_OK, face->Function1(name.Get(), TypeParam::Raw(r), nullptr));
    ComPtr<RecordingEngine> engine = ComPtr<RecordingEngine>::Attach(new RecordingEngine(RecordingEngine::Mode::Fail));
    this->twin.Use(face.Get(), engine.Get());
    EXPECT_NE(S_OK, face->Evaluate());
    ASSERT_EQ(4u, engine->setup.size());
    // The band works under a copy of that environment, whose explicit extent stands as given.
    EXPECT_EQ(TypeParam::kIsGrid ? L"SetWindow -5 -5 115 115" : L"SetWindow 0 0 100 100", engine->setup[1]);
    EXPECT_EQ(L"SetCell 10", engine->setup[0]);
}

// A mask the engine reads as it is goes to the engine by its path; an in-memory one is
// written as a copy in the workspace for the statement, and the copy is gone after a run,
// a failed run and a cancel, while the caller's environment keeps its own mask.
TYPED_TEST(Window, MaskAsTheEngineReadsItAndNoCopyLeftBehind) {
    const std::vector<uint8_t> valid = {1, 0, 1, 1, 1, 0};
    dalk::test::MakeGeoTiff(this->Path("m.tif"), PT_FLOAT, 3, 2, Ramp(6), valid,
                            dalk::test::RasterOptions().Cell(10).Origin(0, 20));
    dalk::test::TestRaster memory = dalk::test::MakeMemRaster(PT_FLOAT, 3, 2, Ramp(6), valid,
                                                              dalk::test::RasterOptions().Cell(10).Origin(0, 20));
    ComPtr<IGeoDataset> memoryMask;
    ASSERT_EQ(S_OK, QueryTo(memory.dataset.Get(), &memoryMask));
    ComPtr<IRasterDataset> fileMask;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(this->Path("m.tif"), &fileMask));

    enum class Run { Success, Failure, Cancel };
    for (IGeoDataset* mask : {fileMask.template As<IGeoDataset>().Get(), memoryMask.Get()}) {
        for (Run run : {Run::Success, Run::Failure, Run::Cancel}) {
            ASSERT_EQ(S_OK, this->files.environment->putref_Mask(mask));
            const auto before = this->files.Entries();
            auto sum = this->Sum("a.tif", "b.tif");
            ComPtr<RecordingEngine> engine = ComPtr<RecordingEngine>::Attach(
                new RecordingEngine(run == Run::Failure ? RecordingEngine::Mode::Fail : RecordingEngine::Mode::Run));
            this->twin.Use(sum.Get(), engine.Get());
            ComPtr<IVUProgressor> progressor;
            ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(),
                                             progressor.AsVoid()));
            if (run == Run::Cancel)
                progressor->putref_TrackCancel(dalk::host::CreateTrackCancel([] { return false; }).Get());
            const HRESULT hr = sum->Evaluate();
            progressor->putref_TrackCancel(nullptr);
            EXPECT_EQ(run == Run::Success, hr == S_OK);
            ASSERT_EQ(4u, engine->setup.size());
            const std::wstring maskPath = engine->setup[2].substr(std::wstring(L"SetMask ").size());
            if (mask == memoryMask.Get()) {
                EXPECT_EQ(std::filesystem::path(this->files.folder), std::filesystem::path(maskPath).parent_path());
                EXPECT_FALSE(std::filesystem::exists(maskPath)) << dalk::WideToUtf8(maskPath);
            } else {
                EXPECT_EQ(std::filesystem::path(this->Path("m.tif")), std::filesystem::path(maskPath));
            }
            ComPtr<IGeoDataset> kept;
            this->files.environment->get_Mask(&kept);
            EXPECT_EQ(mask, kept.Get());
            if (run == Run::Success) {
                dalk::test::Cells cells = this->twin.Output(sum.Get());
                for (size_t i = 0; i < valid.size(); ++i) {
                    EXPECT_EQ(valid[i], cells.valid[i]) << i;
                    if (valid[i]) {
                        EXPECT_EQ(this->files.a[i] + this->files.b[i], cells.values[i]) << i;
                    }
                }
            }
            // Nothing but the run's own output is new in the folder.
            auto after = this->files.Entries();
            std::vector<std::string> added;
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
            EXPECT_LE(added.size(), run == Run::Success ? 1u : 0u) << (added.empty() ? "" : added[0]);
        }
    }
}

}  // namespace
