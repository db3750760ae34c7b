// IGrid::Kriging and IVUBand::Kriging over a shapefile: the composite's bands (the variance
// only when asked for) with the dense solve's cells, the parameters written back under the
// type asked for, the refusals of each twin with their messages and nothing written, and a
// cancel from the caller's tracker as 10017.
#include "engine/vu_progressor.h"
#include "filters/raster_radius.h"
#include "grid/kriging_face.h"
#include "platform/host/message_channel.h"
#include "platform/host/semivariogram.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/host/table/table_host.h"
#include "tests/grid/twin_fixtures.h"
#include "tests/support/feature_files.h"
#include "tests/support/kriging_reference.h"

#include <gdal.h>

#include <cmath>

namespace {

using dalk::test::Pt;

// Matches a number anywhere among the messages TakeThreadMessages returns for this thread, not
// just the last one. The tests clear the messages before the call they examine; otherwise a number
// left by an earlier refusal could satisfy the check.
bool Posted(LONG number) {
    for (const auto& m : dalk::host::TakeThreadMessages())
        if (m.number == number) return true;
    return false;
}

// The fixture runs the same tests on two faces. Twin supplies the face type, kIsGrid and NewFace,
// and Krige hides the difference between the two Kriging signatures. SetUp fixes the analysis
// window that the cell counts in the tests depend on.
template <class Twin>
class KrigingFace : public ::testing::Test {
protected:
    void SetUp() override {
        shapefile = files.folder + "/pts.shp";
        pts = dalk::test::ScatteredSamples();
        std::string reason;
        ASSERT_TRUE(dalk::test::WriteSamples(shapefile, pts, true, &reason)) << reason;
        // Together with the cell size of 2 set below, this extent gives 24 / 2 = 12 columns and 14
        // / 2 = 7 rows, the 84 cells that the composite test indexes.
        ComPtr<IEnvelope> extent = dalk::host::CreateEnvelope(0, 0, 24, 14);
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UNKNOWN;
        // The VARIANT only borrows the envelope: no reference is added and VariantClear is not
        // called, so extent has to stay alive until SetExtent has returned.
        value.punkVal = extent.Get();
        ASSERT_EQ(S_OK, files.environment->SetExtent(dalk::analysis::kKindExplicit, &value, nullptr));
        dalk::VariantHolder cell(2.0);
        ASSERT_EQ(S_OK, files.environment->SetCellSize(dalk::analysis::kKindExplicit, &cell, nullptr));
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidRasterRadius, nullptr, 23, uuidof<IRasterRadius>(), radius.AsVoid()));
        VARIANT none;
        VariantInit(&none);
        ASSERT_EQ(S_OK, radius->SetVariable(14, none));
    }
    // Opens the shapefile anew and wraps it in a descriptor that names the field to interpolate.
    // Callers pass Points(...).Get() straight into Krige; the temporary ComPtr lives to the end of
    // that full expression, so the raw pointer stays valid during the run.
    ComPtr<IUnknown> Points(const std::string& field) {
        ComPtr<IFeatureClass> featureClass;
        // EXPECT is used because gtest's ASSERT macros return without a value and do not compile
        // in a function that returns one.
        EXPECT_EQ(S_OK, dalk::host::table::OpenFeatureClassFile(shapefile, &featureClass));
        ComPtr<IUnknown> descriptor;
        EXPECT_EQ(S_OK, dalk::host::table::CreateFeatureInput(featureClass.Get(), W(field), L"", 0, &descriptor));
        return descriptor;
    }
    // One run on a new face; `variance` asks for the variance raster.
    HRESULT Krige(IUnknown* points, LONG type, ISemivariogram* semivariogram, bool variance, IGeoDataset** result,
                  typename Twin::Face** face = nullptr) {
        ComPtr<typename Twin::Face> made = twin.NewFace();
        VARIANT props;
        VariantInit(&props);
        // Without a semivariogram props stays VT_EMPTY, but its address is still passed, so the
        // face sees an empty variant and not a null pointer.
        if (semivariogram) {
            props.vt = VT_UNKNOWN;
            // Borrowed as well. The caller keeps its reference and can read from the same object
            // what the run wrote back.
            props.punkVal = semivariogram;
        }
        HRESULT hr;
        // The two Kriging methods take different argument lists. As the condition depends on Twin,
        // the branch not taken is never instantiated; an ordinary if would have to compile both
        // calls for both faces.
        if constexpr (Twin::kIsGrid) {
            hr = made->Kriging(points, nullptr, type, radius.Get(), variance ? VARIANT_TRUE : VARIANT_FALSE, &props,
                               nullptr, result);
        } else {
            // The band takes a symbol naming the shapefile in addition to the descriptor. The
            // symbol is complete even when points is null, so the null-points refusal is about the
            // descriptor alone.
            ComPtr<IVUSymbol> symbol = dalk::CreateSymbolObject();
            symbol->put_Kind(dalk::kSymbolFeature);
            symbol->put_Name(BString(W(shapefile).c_str()).Get());
            BSTR varianceName = nullptr;
            // The comma keeps both steps under the if: first a second face is made, then its
            // output name is fetched. The band is asked for a variance raster by that name, and a
            // null name means none. The face is kept in the fixture so that it outlives the call.
            if (variance) varianceFace = twin.NewFace(), varianceFace->get_OutputName(&varianceName);
            hr = made->Kriging(points, symbol.Get(), nullptr, type, radius.Get(), varianceName, &props, nullptr, result);
            SysFreeString(varianceName);
        }
        // Detach passes the reference on to the caller, whatever hr says. If no face was asked
        // for, made releases it on return.
        if (face) *face = made.Detach();
        return hr;
    }
    // Must stay declared before twin: members are initialized in declaration order, and twin's
    // initializer takes files.
    Files files;
    Twin twin{files};
    std::vector<Pt> pts;
    std::string shapefile;
    ComPtr<IRasterRadius> radius;
    ComPtr<typename Twin::Face> varianceFace;
};

using Twins = ::testing::Types<GridTwin, BandTwin>;
// Instantiates each TYPED_TEST below once per twin. The fixture is a dependent base there, which
// is why the bodies reach its members through this->.
TYPED_TEST_SUITE(KrigingFace, Twins);

// The cells of a band of the composite, through the file it was opened on.
std::vector<double> BandCells(IRasterBandCollection* bands, LONG index, double* transform) {
    ComPtr<IRasterBand> band;
    EXPECT_EQ(S_OK, bands->Item(index, &band));
    std::string path;
    ComPtr<IRasterDataset> dataset;
    BSTR name = nullptr;
    // The file name is first sought through the band's own dataset interface. If a step fails or
    // yields a null name, path stays empty and the GDAL description is used below.
    if (band && SUCCEEDED(QueryTo(band.Get(), &dataset)) && SUCCEEDED(dataset->get_CompleteName(&name)) && name)
        path = dalk::WideToUtf8(name);
    SysFreeString(name);
    if (path.empty()) {
        dalk::host::WithGdalBand(band.Get(), [&](void* ds, int) -> HRESULT {
            path = GDALGetDescription(static_cast<GDALDatasetH>(ds));
            return S_OK;
        });
    }
    // Reads the first band of the file found, so index matters only through the file that the
    // composite's band leads to. The call also fills transform for the caller.
    std::vector<double> cells = dalk::test::FirstBandCells(path, transform);
    EXPECT_FALSE(cells.empty()) << path;
    return cells;
}

TYPED_TEST(KrigingFace, TheCompositeHoldsTheDenseSolveAndTheVarianceOnlyWhenAsked) {
    for (bool variance : {false, true}) {
        SCOPED_TRACE(variance);
        ComPtr<ISemivariogram> semivariogram = dalk::host::CreateSemivariogram();
        // The last three numbers are the ones read back through get_First, get_Second and
        // get_Third and the ones handed to Reference, so the run and the dense solve use one
        // model.
        ASSERT_EQ(S_OK, semivariogram->DefineVariogram(2, 12, 4, 0.5));
        ComPtr<IGeoDataset> result;
        ComPtr<typename TypeParam::Face> face;
        ASSERT_EQ(S_OK, this->Krige(this->Points("Z").Get(), 2, semivariogram.Get(), variance, &result, &face));
        EXPECT_EQ(op::kStateExecuted, StateOf(face.Get()));
        ComPtr<IRasterBandCollection> bands;
        ASSERT_EQ(S_OK, QueryTo(result.Get(), &bands));
        LONG count = 0;
        bands->get_Count(&count);
        ASSERT_EQ(variance ? 2 : 1, count);
        double gt[6] = {};
        const std::vector<double> cells = BandCells(bands.Get(), 0, gt);
        // An ASSERT, because the loops below index cells by r * 12 + c up to 83.
        ASSERT_EQ(84u, cells.size());
        std::vector<double> vars;
        // This overwrites gt, so with a variance band the cell centres of both comparisons come
        // from its transform. That works because the two bands share one frame.
        if (variance) vars = BandCells(bands.Get(), 1, gt);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 12; ++c) {
                // Adding 0.5 gives the cell's centre; gt[5] is negative in a north-up raster. With
                // an origin of (0, 14) and cells of 2, cell (0, 0) is solved at (1, 13).
                const auto expected = dalk::test::Reference(this->pts, gt[0] + (c + 0.5) * gt[1],
                                                            gt[3] + (r + 0.5) * gt[5], 12, 4, 0.5);
                // The tolerance is relative for values above 1 and absolute below: 250 may be off
                // by 2.5e-4, and 0.01 by 1e-6.
                EXPECT_NEAR(expected[0], cells[r * 12 + c], 1e-6 * std::max(1.0, std::fabs(expected[0])));
                if (variance) {
                    EXPECT_NEAR(expected[1], vars[r * 12 + c], 1e-6 * std::max(1.0, expected[1]));
                }
            }
        double values[3] = {};
        semivariogram->get_First(&values[0]);
        semivariogram->get_Second(&values[1]);
        semivariogram->get_Third(&values[2]);
        // Parameters given in full must come back unchanged, hence the exact comparison.
        EXPECT_EQ(12, values[0]);
        EXPECT_EQ(4, values[1]);
        EXPECT_EQ(0.5, values[2]);
    }
}

TYPED_TEST(KrigingFace, AFitIsWrittenBackUnderTheTypeAskedForAndNoObjectIsNotWritten) {
    ComPtr<ISemivariogram> semivariogram = dalk::host::CreateSemivariogram();
    ASSERT_EQ(S_OK, semivariogram->put_Distance(2));  // a lag only: the routine fits
    ComPtr<IGeoDataset> result;
    ASSERT_EQ(S_OK, this->Krige(this->Points("Z").Get(), 7, semivariogram.Get(), false, &result));
    // The object was never given a type, and 0 is not the expected answer, so a 7 here has to come
    // from the run.
    LONG type = 0;
    EXPECT_EQ(S_OK, semivariogram->get_VariogramType(&type));
    EXPECT_EQ(7, type);
    // Emptied so that the last check can only be met by a raster from the second run.
    result.Reset();
    EXPECT_EQ(S_OK, this->Krige(this->Points("Z").Get(), 2, nullptr, false, &result));
    EXPECT_TRUE(result);
}

TYPED_TEST(KrigingFace, RefusalsAreTheirMessagesAndWriteNothing) {
    // Taken once before the refusals and compared once after them, so a file left by any of these
    // calls shows up at the end.
    const auto before = this->files.Entries();
    ComPtr<IGeoDataset> result;
    EXPECT_EQ(E_POINTER, this->Krige(this->Points("Z").Get(), 2, nullptr, false, nullptr));
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(kStateMessageResult, this->Krige(this->Points("FID").Get(), 2, nullptr, false, &result));
    EXPECT_TRUE(Posted(dalk::analysis::kMsgKrigingFieldIsFid));
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(TypeParam::kIsGrid ? kStateMessageResult : E_FAIL, this->Krige(this->Points("Z").Get(), 9, nullptr, false, &result));
    EXPECT_TRUE(Posted(TypeParam::kIsGrid ? dalk::analysis::kMsgKrigingType : 606));
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, this->Krige(nullptr, 2, nullptr, false, &result));
    EXPECT_TRUE(Posted(TypeParam::kIsGrid ? dalk::analysis::kMsgKrigingNoPoints : dalk::analysis::kMsgKrigingFeatureClass));
    // A feature class is no descriptor: no field, no message.
    ComPtr<IFeatureClass> bare;
    ASSERT_EQ(S_OK, dalk::host::table::OpenFeatureClassFile(this->shapefile, &bare));
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, this->Krige(bare.Get(), 2, nullptr, false, &result));
    EXPECT_TRUE(dalk::host::TakeThreadMessages().empty());
    // The refused calls with an out pointer share this one variable, so a raster handed out by any
    // of them would still be here.
    EXPECT_FALSE(result);
    EXPECT_EQ(before, this->files.Entries());
}

TYPED_TEST(KrigingFace, ACancelFromTheTrackerIs10017AndLeavesNoRaster) {
    ComPtr<IVUProgressor> progressor;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid()));
    const auto before = this->files.Entries();
    dalk::host::ClearThreadMessages();
    // The callback answers false from its first call, which stops the run. Krige is not given the
    // progressor, so the tracker reaches the run through state behind it.
    ASSERT_EQ(S_OK, progressor->putref_TrackCancel(dalk::host::CreateTrackCancel([] { return false; }).Get()));
    ComPtr<IGeoDataset> result;
    const HRESULT hr = this->Krige(this->Points("Z").Get(), 2, nullptr, false, &result);
    // Taken off before the checks, as a tracker left in place could cancel later runs too.
    progressor->putref_TrackCancel(nullptr);
    EXPECT_EQ(kStateMessageResult, hr);
    EXPECT_TRUE(Posted(dalk::analysis::kMsgCancelled));
    EXPECT_EQ(before, this->files.Entries());
}

}  // namespace

namespace {

// With a snap raster the window lands on the snap raster's cell lines, and the outputs carry
// the statement's spatial reference.
TYPED_TEST(KrigingFace, ASnapRasterAlignsTheWindowAndTheOutputsTakeTheStatementsSystem) {
    // The origin is deliberately off the analysis extent's lines: a window starting at x = 0 would
    // lie (0 - 0.7) / 2 = -0.35 cells from the snap origin and fail the check below.
    constexpr double kSnapX = 0.7, kSnapY = 20.3, kSnapCell = 2.0;
    const std::string snapPath = this->files.folder + "/snap.tif";
    const ComPtr<ISpatialReference> utm = dalk::host::CreateSpatialReference(32633);
    dalk::test::MakeGeoTiff(snapPath, PT_FLOAT, 4, 4, std::vector<double>(16, 1.0), {},
                            dalk::test::RasterOptions().Cell(kSnapCell).Origin(kSnapX, kSnapY).Srs(utm));
    ComPtr<IRasterDataset> snap;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(snapPath, &snap));
    ComPtr<IRasterAnalysisSnap> setter;
    ASSERT_EQ(S_OK, QueryTo(this->files.environment.Get(), &setter));
    ASSERT_EQ(S_OK, setter->putref_SnapRaster(snap.Get()));
    ASSERT_EQ(S_OK, this->files.environment->putref_OutSpatialReference(utm.Get()));
    ComPtr<IGeoDataset> result;
    ComPtr<typename TypeParam::Face> face;
    ASSERT_EQ(S_OK, this->Krige(this->Points("Z").Get(), 2, nullptr, true, &result, &face));
    ComPtr<IRasterBandCollection> bands;
    ASSERT_EQ(S_OK, QueryTo(result.Get(), &bands));
    for (LONG index : {0, 1}) {
        SCOPED_TRACE(index);
        double gt[6] = {};
        ASSERT_FALSE(BandCells(bands.Get(), index, gt).empty());
        // Offsets from the snap origin in whole cells, with rows counted downward. They may be
        // negative: a left edge of -1.3 gives -1, which is aligned.
        const double columns = (gt[0] - kSnapX) / kSnapCell, rows = (kSnapY - gt[3]) / kSnapCell;
        EXPECT_NEAR(std::round(columns), columns, 1e-9) << gt[0];
        EXPECT_NEAR(std::round(rows), rows, 1e-9) << gt[3];
        ComPtr<IRasterBand> band;
        ASSERT_EQ(S_OK, bands->Item(index, &band));
        ComPtr<IRasterDataset> dataset;
        ASSERT_EQ(S_OK, band->get_RasterDataset(&dataset));
        ComPtr<IGeoDataset> geo;
        ASSERT_EQ(S_OK, QueryTo(dataset.Get(), &geo));
        ComPtr<ISpatialReference> own;
        geo->get_SpatialReference(&own);
        EXPECT_TRUE(GEOUTIL_IsValidSpatialReference(own.Get()));
        EXPECT_TRUE(GEOUTIL_IsSameSpatialReference(own.Get(), utm.Get()));
    }
}

}  // namespace
