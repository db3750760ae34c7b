// The band's working environment: a copy of its environment that it keeps, whose explicit
// extent, output system and attached object rule the band's window, and whose copy serves
// the callbacks; and an explicit cell size read from the environment in its carrier's units.
#include "callbacks/vu_callback_manager.h"
#include "grid/analysis_window.h"
#include "platform/pramlet/conversion_op.h"
#include "tests/grid/twin_fixtures.h"

#include <ogr_spatialref.h>

#include <array>
#include <cmath>
#include <memory>

namespace {

// An envelope's corners: xmin, ymin, xmax, ymax.
using Box = std::array<double, 4>;
Box BoxOf(IEnvelope* e) {
    Box b{};
    if (e) e->QueryCoords(&b[0], &b[1], &b[2], &b[3]);
    return b;
}

ComPtr<IRasterAnalysisEnvironment> NewEnvironment() {
    ComPtr<IRasterAnalysisEnvironment> env;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                     uuidof<IRasterAnalysisEnvironment>(), env.AsVoid()));
    return env;
}

void SetExtent(IRasterAnalysisEnvironmentBase* env, LONG kind, const Box* box) {
    dalk::VariantHolder value, missing;
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    if (box) value = dalk::VariantHolder(static_cast<IUnknown*>(
                 dalk::host::CreateEnvelope((*box)[0], (*box)[1], (*box)[2], (*box)[3]).Get()));
    ASSERT_EQ(S_OK, env->SetExtent(kind, &value, &missing));
}

struct Extent {
    LONG kind = -1;
    Box box;
};
Extent ExtentOf(IRasterAnalysisEnvironmentBase* env) {
    Extent e;
    ComPtr<IEnvelope> envelope;
    EXPECT_TRUE(SUCCEEDED(env->GetExtent(&e.kind, &envelope)));
    e.box = BoxOf(envelope.Get());
    return e;
}

class BandEnvironment : public ::testing::Test {
protected:
    Files files;  // a.tif and b.tif: (0, 0)-(30, 20), cells of 10
    BandTwin twin{files};

    dalk::VUBand* Core(IVUBand* band) { return static_cast<dalk::VUBand*>(band); }
    // A band rebound to its symbol under the test's environment and `provider`.
    ComPtr<IVUBand> SumUnder(IUnknown* provider) {
        ComPtr<IVUBand> band = twin.NewFace();
        ComPtr<IVUSymbol> symbol;
        EXPECT_EQ(S_OK, band->get_Symbol(&symbol));
        EXPECT_EQ(S_OK, band->InitFromSymbol(symbol.Get(), files.environment.Get(), provider));
        auto a = twin.Input("a.tif");
        auto b = twin.Input("b.tif");
        BString plus(L"+");
        EXPECT_EQ(S_OK, band->BinaryOperator(plus.Get(), a.Get(), b.Get()));
        return band;
    }
    Box BandExtent(IVUBand* band) {
        ComPtr<IEnvelope> extent;
        EXPECT_EQ(S_OK, band->get_Extent(&extent));
        return BoxOf(extent.Get());
    }
};

// The working environment is the provider's when one is given, else a clone of the band's
// environment: its explicit extent is the band's extent whatever the operands and the
// settings say, unsnapped, and later changes to the environment do not reach it.
TEST_F(BandEnvironment, WorkingEnvironmentsExplicitExtentStandsWhateverTheOperands) {
    const Box operands{0, 0, 30, 20}, own{3, 4, 17, 13}, provided{-5, 1, 44, 19};
    dalk::test::MakeGeoTiff(files.folder + "/snap.tif", PT_FLOAT, 2, 2, {1, 2, 3, 4}, {},
                            dalk::test::RasterOptions().Cell(10).Origin(0, 20));
    ComPtr<IRasterDataset> snap;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/snap.tif", &snap));
    ComPtr<IRasterAnalysisSnap> snapSetter;
    ASSERT_EQ(S_OK, QueryTo(files.environment.Get(), &snapSetter));
    ASSERT_EQ(S_OK, snapSetter->putref_SnapRaster(snap.Get()));
    ComPtr<IRasterAnalysisEnvironment> provider = NewEnvironment();
    SetExtent(provider.Get(), 3, &provided);

    // Without an explicit extent anywhere the operands rule.
    EXPECT_EQ(operands, BandExtent(SumUnder(nullptr).Get()));

    SetExtent(files.environment.Get(), 3, &own);
    ComPtr<IVUBand> cloned = SumUnder(nullptr);
    ComPtr<IVUBand> fromProvider = SumUnder(provider.Get());
    EXPECT_EQ(own, BandExtent(cloned.Get()));
    EXPECT_EQ(provided, BandExtent(fromProvider.Get()));

    // The clone is a copy: a new extent of the environment reaches the settings only.
    const Box later{10, 0, 20, 10};
    SetExtent(files.environment.Get(), 3, &later);
    ASSERT_EQ(S_OK, cloned->putref_AnalysisSettings(files.environment.Get()));
    ASSERT_EQ(S_OK, fromProvider->putref_AnalysisSettings(files.environment.Get()));
    EXPECT_EQ(own, BandExtent(cloned.Get()));
    EXPECT_EQ(provided, BandExtent(fromProvider.Get()));
    // The grid follows its settings.
    GridTwin grids(files);
    ComPtr<IGrid> grid = SumOf(grids, grids.Input("a.tif"), grids.Input("b.tif"));
    ComPtr<IEnvelope> extent;
    ASSERT_EQ(S_OK, grid->get_Extent(&extent));
    EXPECT_EQ(later, BoxOf(extent.Get()));
}

// A second environment does not replace the working environment; a new band clones its own.
TEST_F(BandEnvironment, WorkingEnvironmentKeptBySecondEnvironmentAndClonedOnANewBand) {
    const Box first{0, 0, 20, 20}, second{10, 0, 30, 10};
    ComPtr<IRasterAnalysisEnvironment> other = NewEnvironment();
    ComPtr<IWorkspace> workspace;
    ASSERT_EQ(S_OK, files.environment->get_OutWorkspace(&workspace));
    ASSERT_EQ(S_OK, other->putref_OutWorkspace(workspace.Get()));
    SetExtent(other.Get(), 3, &second);
    SetExtent(files.environment.Get(), 3, &first);

    ComPtr<IVUBand> band = SumUnder(nullptr);
    IRasterAnalysisEnvironment* working = Core(band.Get())->m_workingEnvironment.Get();
    ASSERT_NE(nullptr, working);
    EXPECT_NE(static_cast<IUnknown*>(files.environment.Get()), static_cast<IUnknown*>(working));
    ASSERT_EQ(S_OK, band->putref_Environment(other.Get()));
    EXPECT_EQ(working, Core(band.Get())->m_workingEnvironment.Get());
    EXPECT_EQ(first, BandExtent(band.Get()));
    ComPtr<IRasterAnalysisEnvironmentBase> settings;
    ASSERT_EQ(S_OK, band->get_AnalysisSettings(&settings));
    EXPECT_EQ(second, ExtentOf(settings.Get()).box);

    // A band that the symbol utility made without an environment, and one made without a
    // symbol, get theirs from their first environment.
    ComPtr<IVUBand> made = twin.NewFace();
    IRasterAnalysisEnvironment* madeWorking = Core(made.Get())->m_workingEnvironment.Get();
    ASSERT_NE(nullptr, madeWorking);
    EXPECT_EQ(first, ExtentOf(madeWorking).box);
    ComPtr<IVUBand> fresh;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), fresh.AsVoid()));
    EXPECT_EQ(nullptr, Core(fresh.Get())->m_workingEnvironment.Get());
    ASSERT_EQ(S_OK, fresh->putref_Environment(other.Get()));
    IRasterAnalysisEnvironment* clone = Core(fresh.Get())->m_workingEnvironment.Get();
    ASSERT_NE(nullptr, clone);
    EXPECT_NE(static_cast<IUnknown*>(other.Get()), static_cast<IUnknown*>(clone));
    EXPECT_EQ(3, ExtentOf(clone).kind);
    EXPECT_EQ(second, ExtentOf(clone).box);
}

// An environment that cannot be cloned (a conversion operation's) is taken all the same; the
// band then has no working environment and follows the environment alone.
TEST_F(BandEnvironment, AnEnvironmentThatCannotBeClonedLeavesNoWorkingEnvironment) {
    ComPtr<IRasterDataset> a;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/a.tif", &a));
    ComPtr<IGeoDataset> geo;
    ASSERT_EQ(S_OK, QueryTo(a.Get(), &geo));
    ComPtr<IConversionOpPrivate> op;
    ASSERT_EQ(S_OK, GRID_SetConversionOp1(files.environment.Get(), &op, geo.Get()));
    ComPtr<IRasterAnalysisEnvironment> none;
    EXPECT_EQ(E_NOINTERFACE, dalk::analysis::CloneAnalysisEnvironment(op.Get(), &none));
    EXPECT_EQ(nullptr, none.Get());
    EXPECT_EQ(S_OK, dalk::analysis::CloneAnalysisEnvironment(nullptr, &none));
    EXPECT_EQ(nullptr, none.Get());

    ComPtr<IVUBand> band;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
    EXPECT_EQ(S_OK, band->putref_Environment(op.Get()));
    EXPECT_EQ(nullptr, Core(band.Get())->m_workingEnvironment.Get());
    // A host environment later is cloned.
    EXPECT_EQ(S_OK, band->putref_Environment(files.environment.Get()));
    EXPECT_NE(nullptr, Core(band.Get())->m_workingEnvironment.Get());
}

// The extent the band reports is the extent the engine is set up on, and the working
// environment keeps it: an explicit extent of the working environment always, the operands'
// intersection when the working environment has an analysis object attached. The callbacks
// serve the statement under the working environment's settings with the engine's window.
TEST_F(BandEnvironment, ExtentWrittenForTheEngineAndTheCallbacksServeTheWorkingEnvironment) {
    const Box intersection{0, 0, 30, 20}, provided{10, 0, 30, 10};
    struct Case {
        const char* name;
        bool explicitExtent, attached;
        LONG settingsKind;  // the kind the settings carry after the set-up
        Box engine;
    } cases[] = {
        {"plain", false, false, 2, {}},
        {"attached object", false, true, 3, intersection},
        {"explicit extent", true, false, 3, provided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetExtent(files.environment.Get(), 2, nullptr);
        ComPtr<IRasterAnalysisEnvironment> provider = NewEnvironment();
        if (c.explicitExtent) SetExtent(provider.Get(), 3, &provided);
        ComPtr<IRasterAnalysisSettings> providerSettings;
        ASSERT_EQ(S_OK, QueryTo(provider.Get(), &providerSettings));
        ASSERT_EQ(S_OK, providerSettings->put_ParallelFactor(7));
        if (c.attached) {
            ASSERT_EQ(S_OK, providerSettings->putref_AnalysisObject(files.workspace.Get()));
        }
        ComPtr<IVUBand> band = SumUnder(provider.Get());
        ComPtr<RecordingEngine> engine =
            ComPtr<RecordingEngine>::Attach(new RecordingEngine(RecordingEngine::Mode::Fail));
        twin.Use(band.Get(), engine.Get());
        EXPECT_NE(S_OK, band->Evaluate());

        const Extent settings = ExtentOf(files.environment.Get());
        EXPECT_EQ(c.settingsKind, settings.kind);
        IRasterAnalysisEnvironment* working = Core(band.Get())->m_workingEnvironment.Get();
        ASSERT_NE(nullptr, working);
        if (c.settingsKind == 3) {
            EXPECT_EQ(c.engine, settings.box);
            const Extent kept = ExtentOf(working);
            EXPECT_EQ(3, kept.kind);
            EXPECT_EQ(c.engine, kept.box);
            ASSERT_EQ(4u, engine->setup.size());
            std::wstring window = L"SetWindow";
            for (double corner : c.engine) window += L" " + std::to_wstring(static_cast<int>(corner));
            EXPECT_EQ(window, engine->setup[1]);
        } else {
            EXPECT_EQ(0, ExtentOf(working).kind);
        }

        ComPtr<IVUCallbackManager> manager;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, 23, uuidof<IVUCallbackManager>(),
                                         manager.AsVoid()));
        ComPtr<IRasterAnalysisEnvironment> served;
        ASSERT_EQ(S_OK, manager->GetAnalysisEnvironment(&served));
        ComPtr<IRasterAnalysisSettings> servedSettings;
        ASSERT_EQ(S_OK, QueryTo(served.Get(), &servedSettings));
        LONG factor = 0;
        servedSettings->get_ParallelFactor(&factor);
        EXPECT_EQ(7, factor);
        EXPECT_EQ(settings.kind, ExtentOf(served.Get()).kind);
        EXPECT_EQ(settings.box, ExtentOf(served.Get()).box);
    }
    SetExtent(files.environment.Get(), 2, nullptr);
}

// An explicit cell size of 30 carried by a raster in a geographic system is projected into
// the band's UTM system at the centre of the carrier, written into the settings and reported;
// the same size given as a number stands as it is.
TEST_F(BandEnvironment, ExplicitCellSizeProjectedFromItsCarrierIntoTheBandsSystem) {
    const double left = -12, top = 60, degrees = 30;
    dalk::test::TestRaster carrier = dalk::test::MakeMemRaster(
        PT_FLOAT, 1, 1, {1}, {}, dalk::test::RasterOptions().Cell(degrees).Origin(left, top).Srs(
                                      dalk::host::CreateSpatialReference(4326)));
    for (const char* file : {"u.tif", "v.tif"})
        dalk::test::MakeGeoTiff(files.folder + "/" + file, PT_FLOAT, 3, 2, {1, 2, 3, 4, 5, 6}, {},
                                dalk::test::RasterOptions().Cell(10).Origin(500000, 5000020).Srs(
                                    dalk::host::CreateSpatialReference(32631)));

    // The reference: the carrier's centre and its right neighbour one size away, in UTM 31N.
    OGRSpatialReference geographic, utm;
    geographic.importFromEPSG(4326);
    utm.importFromEPSG(32631);
    geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> toUtm(OGRCreateCoordinateTransformation(&geographic, &utm));
    ASSERT_TRUE(toUtm);
    double xs[2] = {left + degrees / 2, left + degrees / 2 + degrees}, ys[2] = {top - degrees / 2, top - degrees / 2};
    ASSERT_TRUE(toUtm->Transform(2, xs, ys));
    const double expected = std::hypot(xs[1] - xs[0], ys[1] - ys[0]);
    ASSERT_GT(expected, 1e6);

    struct Case {
        const char* name;
        bool byCarrier;
        double size;
    } cases[] = {{"carried", true, expected}, {"number", false, degrees}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dalk::VariantHolder value = c.byCarrier ? dalk::VariantHolder(static_cast<IUnknown*>(carrier.raster.Get()))
                                                : dalk::VariantHolder(degrees);
        ASSERT_EQ(S_OK, files.environment->SetCellSize(3, &value, nullptr));
        ComPtr<IVUBand> band = SumOf(twin, twin.Input("u.tif"), twin.Input("v.tif"));
        double cell = 0;
        EXPECT_EQ(S_OK, band->get_CellSize(&cell));
        EXPECT_NEAR(c.size, cell, c.size * 1e-9);
        LONG kind = 0;
        double written = 0;
        ComPtr<IRasterAnalysisEnvironmentBase> settings;
        ASSERT_EQ(S_OK, band->get_AnalysisSettings(&settings));
        ASSERT_EQ(S_OK, settings->GetCellSize(&kind, &written, nullptr));
        EXPECT_EQ(3, kind);
        EXPECT_NEAR(c.size, written, c.size * 1e-9);
    }
}

// The working environment's output system is the band's; without one the raster operand's.
TEST_F(BandEnvironment, SpatialReferenceOfTheWorkingEnvironmentFirst) {
    dalk::test::MakeGeoTiff(files.folder + "/u.tif", PT_FLOAT, 3, 2, {1, 2, 3, 4, 5, 6}, {},
                            dalk::test::RasterOptions().Cell(10).Origin(500000, 5000020).Srs(
                                dalk::host::CreateSpatialReference(32631)));
    ComPtr<ISpatialReference> other = dalk::host::CreateSpatialReference(32633);
    for (bool withSystem : {false, true}) {
        ComPtr<IRasterAnalysisEnvironment> provider = NewEnvironment();
        if (withSystem) {
            ASSERT_EQ(S_OK, provider->putref_OutSpatialReference(other.Get()));
        }
        ComPtr<IVUBand> band = twin.NewFace();
        ComPtr<IVUSymbol> symbol;
        ASSERT_EQ(S_OK, band->get_Symbol(&symbol));
        ASSERT_EQ(S_OK, band->InitFromSymbol(symbol.Get(), files.environment.Get(), provider.Get()));
        BString abs(L"ABS");
        auto u = twin.Input("u.tif");
        ASSERT_EQ(S_OK, band->Function1(abs.Get(), u.Get(), nullptr));
        ComPtr<ISpatialReference> sr;
        ASSERT_EQ(S_OK, band->get_SpatialReference(&sr));
        ASSERT_TRUE(sr);
        VARIANT_BOOL same = VARIANT_FALSE;
        ASSERT_EQ(S_OK, sr->IsSame(withSystem ? other.Get() : dalk::host::CreateSpatialReference(32631).Get(), &same));
        EXPECT_EQ(VARIANT_TRUE, same) << withSystem;
    }
}

}  // namespace
