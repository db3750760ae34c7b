// The band's RasterOpBase part: answered by the band as part of its identity, and its
// conversions put rasters on the frame of an analysis environment, by coordinates.
#include "platform/pramlet/raster_op_base_part.h"
#include "tests/grid/twin_setup.h"
#include "tests/support/info_locks.h"

#include <gdal_priv.h>

#include <array>
#include <cmath>
#include <functional>

namespace {

using Box = std::array<double, 4>;  // xmin, ymin, xmax, ymax

// A raster frame given by its upper left corner. Extent runs down and to the right from there: {4,
// 3, 0, 30, 10} covers 0 to 40 in x and 0 to 30 in y.
struct Grid {
    LONG width, height;
    double left, top, cell;
    Box Extent() const { return {left, top - height * cell, left + width * cell, top}; }
};

// Each test gets a new band and the RasterOpBase interface queried from it. The environment with
// the output workspace is separate: the part does not use it until a test passes it in or sets it
// with putref_Environment.
class BandRasterOpBase : public ::testing::Test {
protected:
    void SetUp() override {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        ASSERT_TRUE(dalk::gridtest::OpenOutputs(folder, workspace, environment));
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
        ASSERT_EQ(S_OK, QueryTo(band.Get(), &part));
    }

    // A float raster in memory whose cell (c, r) holds 10 r + c, NoData where `invalid`.
    static dalk::test::TestRaster Source(const Grid& g, const std::function<bool(LONG, LONG)>& invalid = {}) {
        std::vector<double> values;
        std::vector<uint8_t> valid;
        // Rows are the outer loop, so the values are stored row by row, as the r * width + c index
        // of the checks expects. Cell (3, 2) holds 23; the values stay distinct as long as a
        // source has at most ten columns.
        for (LONG r = 0; r < g.height; ++r)
            for (LONG c = 0; c < g.width; ++c) {
                values.push_back(10.0 * r + c);
                // An empty std::function tests as false, so without a predicate all cells are
                // valid. The test must come first, as calling an empty one throws.
                valid.push_back(invalid && invalid(c, r) ? 0 : 1);
            }
        return dalk::test::MakeMemRaster(PT_FLOAT, g.width, g.height, values, valid,
                                         dalk::test::RasterOptions().Origin(g.left, g.top).Cell(g.cell).NoData(-9999));
    }

    // Fixes both the extent and the cell size, so a conversion has no part of the frame left to
    // derive from its input.
    static void SetFrame(IRasterAnalysisEnvironment* env, const Box& box, double cell) {
        dalk::VariantHolder size(cell), extent(static_cast<IUnknown*>(
                                           dalk::host::CreateEnvelope(box[0], box[1], box[2], box[3]).Get()));
        dalk::VariantHolder missing;
        // VT_ERROR with DISP_E_PARAMNOTFOUND is the Automation form of an omitted optional
        // argument. It tells SetExtent that no third value is given.
        missing.vt = VT_ERROR;
        missing.scode = DISP_E_PARAMNOTFOUND;
        ASSERT_EQ(S_OK, env->SetCellSize(RSK_AS_SPECIFIED, &size, nullptr));
        ASSERT_EQ(S_OK, env->SetExtent(RSK_AS_SPECIFIED, &extent, &missing));
    }

    std::string folder;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
    ComPtr<IVUBand> band;
    ComPtr<IRasterOpBase> part;
};

// The value GDAL reads at a map point of a stored raster (NaN outside or NoData).
double GdalAt(IRasterDataset* dataset, double x, double y) {
    auto* ds = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(dataset));
    double gt[6] = {};
    // A missing dataset or geotransform is reported as NaN, which callers read as no data.
    if (!ds || ds->GetGeoTransform(gt) != CE_None) return std::nan("");
    // Inverts the geotransform; gt[5] is negative, so rows count downward. With origin (0, 30) and
    // cells of 10, the point (7.5, 22.5) falls in cell (0, 0). floor is needed because a cast
    // would turn a point just left of the raster, say column -0.3, into column 0.
    const double col = std::floor((x - gt[0]) / gt[1]), row = std::floor((y - gt[3]) / gt[5]);
    // The right and lower edges count as outside, since a point on them would index one cell past
    // the end.
    if (col < 0 || row < 0 || col >= ds->GetRasterXSize() || row >= ds->GetRasterYSize()) return std::nan("");
    double v = 0;
    GDALRasterBand* b = ds->GetRasterBand(1);
    if (b->RasterIO(GF_Read, static_cast<int>(col), static_cast<int>(row), 1, 1, &v, 1, 1, GDT_Float64, 0, 0) !=
        CE_None)
        return std::nan("");
    // has tells whether the band defines a NoData value at all; without that check a returned
    // default could hide real cells.
    int has = 0;
    const double nd = b->GetNoDataValue(&has);
    return has && v == nd ? std::nan("") : v;
}

// The raster's frame and cells, read through the host.
struct Read {
    Box extent{};
    LONG width = 0, height = 0;
    dalk::test::Cells cells;
};
Read ReadRaster(IRaster* raster) {
    Read out;
    ComPtr<IRasterProps> props;
    EXPECT_EQ(S_OK, QueryTo(raster, &props));
    // Returns an empty result of width 0; the size check in the caller then stops before any cell
    // is indexed.
    if (!props) return out;
    props->get_Width(&out.width);
    props->get_Height(&out.height);
    ComPtr<IEnvelope> extent;
    props->get_Extent(&extent);
    if (extent) extent->QueryCoords(&out.extent[0], &out.extent[1], &out.extent[2], &out.extent[3]);
    ComPtr<IPixelBlock> block;
    // One pixel block as large as the raster, read at offset (0, 0), so the cells come back in one
    // piece and in row order.
    EXPECT_EQ(S_OK, raster->CreatePixelBlock(dalk::host::CreatePnt(out.width, out.height).Get(), &block));
    EXPECT_EQ(S_OK, raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get()));
    out.cells = dalk::test::BlockCells(block.Get(), 0);
    return out;
}

// Asks the frame object for its analysis environment interface and returns the extent, with its
// kind and the cell size in the reference arguments. The checks accept other success codes besides
// S_OK. A missing extent gives a box of zeros.
Box EnvironmentExtent(IUnknown* frame, LONG& kind, double& cell) {
    ComPtr<IRasterAnalysisEnvironment> env;
    EXPECT_EQ(S_OK, QueryTo(frame, &env));
    Box box{};
    ComPtr<IEnvelope> extent;
    LONG cellKind = 0;
    EXPECT_TRUE(SUCCEEDED(env->GetExtent(&kind, &extent)));
    EXPECT_TRUE(SUCCEEDED(env->GetCellSize(&cellKind, &cell, nullptr)));
    if (extent) extent->QueryCoords(&box[0], &box[1], &box[2], &box[3]);
    return box;
}

// One part per band: every query gives the same pointer, the part's interfaces lead back to
// the band's identity, and the band's environment is its own from construction.
TEST_F(BandRasterOpBase, ThePartBelongsToTheBandsIdentity) {
    ComPtr<IRasterOpBase> again;
    ASSERT_EQ(S_OK, QueryTo(band.Get(), &again));
    EXPECT_EQ(part.Get(), again.Get());
    ComPtr<IRasterOpBaseSPS> sps;
    ASSERT_EQ(S_OK, QueryTo(part.Get(), &sps));
    ComPtr<IRasterOpBaseSPS> spsFromBand;
    ASSERT_EQ(S_OK, QueryTo(band.Get(), &spsFromBand));
    EXPECT_EQ(sps.Get(), spsFromBand.Get());

    // COM defines identity by the IUnknown pointer: two interfaces belong to one object exactly if
    // their IUnknown queries agree. So band, part and SPS interface are compared through it.
    ComPtr<IUnknown> identity, fromPart, fromSps;
    ASSERT_EQ(S_OK, QueryTo(band.Get(), &identity));
    ASSERT_EQ(S_OK, QueryTo(part.Get(), &fromPart));
    ASSERT_EQ(S_OK, QueryTo(sps.Get(), &fromSps));
    EXPECT_EQ(identity.Get(), fromPart.Get());
    EXPECT_EQ(identity.Get(), fromSps.Get());
    ComPtr<IVUBand> back;
    ASSERT_EQ(S_OK, QueryTo(part.Get(), &back));
    EXPECT_EQ(band.Get(), back.Get());

    // Two bands, two environments; CreateEnvironment replaces the part's own.
    ComPtr<IVUBand> other;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), other.AsVoid()));
    ComPtr<IRasterOpBase> otherPart;
    ASSERT_EQ(S_OK, QueryTo(other.Get(), &otherPart));
    // mine keeps the first environment alive past its replacement. The new one therefore cannot
    // reuse its address, and the pointer comparison at the end is meaningful.
    ComPtr<IRasterAnalysisEnvironment> mine, theirs, fresh;
    ASSERT_EQ(S_OK, part->get_Environment(&mine));
    ASSERT_EQ(S_OK, otherPart->get_Environment(&theirs));
    ASSERT_NE(nullptr, mine.Get());
    EXPECT_NE(mine.Get(), theirs.Get());
    ASSERT_EQ(S_OK, part->CreateEnvironment());
    ASSERT_EQ(S_OK, part->get_Environment(&fresh));
    EXPECT_NE(nullptr, fresh.Get());
    EXPECT_NE(mine.Get(), fresh.Get());
}

// Each route puts the source on the environment's frame: every cell holds what GDAL reads in
// the source at the cell's centre, NoData where the source has none or does not reach.
TEST_F(BandRasterOpBase, ConversionsGiveTheSourceCellsOnTheEnvironmentsFrame) {
    const Grid source{4, 3, 0, 30, 10};
    const Box frame{5, -5, 45, 25};  // beyond the source to the right and below
    const double cell = 5;
    // The invalid cell covers x 10 to 20 and y 10 to 20, which is four cells of the 5-unit frame.
    auto src = Source(source, [](LONG c, LONG r) { return c == 1 && r == 1; });
    ASSERT_NE(nullptr, src.dataset.Get());
    SetFrame(environment.Get(), frame, cell);
    // Needed for the SPS route, which has no environment argument and has to find the frame
    // through the part. The other routes are given the environment directly.
    ASSERT_EQ(S_OK, part->putref_Environment(environment.Get()));
    ComPtr<IGeoDataset> geo;
    ASSERT_EQ(S_OK, QueryTo(src.dataset.Get(), &geo));

    struct Route {
        const char* name;
        std::function<HRESULT(IRaster**)> convert;
    } routes[] = {
        {"ConvertToRaster",
         [&](IRaster** out) {
             // The operation object is prepared for this source first and carries the frame into
             // the conversion. If that step fails its code is returned, so the conversion is not
             // called with a null operation.
             ComPtr<IConversionOpPrivate> op;
             HRESULT hr = part->SetConversionOp1(environment.Get(), &op, src.dataset.Get(), 1, nullptr);
             return FAILED(hr) ? hr : part->ConvertToRaster(op.Get(), src.dataset.Get(), out, 0, -99, 0);
         }},
        {"ConvertToRaster_1st",
         [&](IRaster** out) {
             ComPtr<IConversionOpPrivate> op;
             HRESULT hr = part->SetConversionOp1(environment.Get(), &op, src.dataset.Get(), 1, nullptr);
             return FAILED(hr) ? hr : part->ConvertToRaster_1st(op.Get(), src.dataset.Get(), out, 0, -1);
         }},
        // An in-memory source is copied into the output workspace for the engine.
        {"ToRaster1", [&](IRaster** out) {
             return part->ToRaster1(environment.Get(), geo.Get(), out, nullptr, 1, nullptr, 0, -99, 0);
         }},
        {"IRasterOpBaseSPS::ToRaster", [&](IRaster** out) {
             ComPtr<IRasterOpBaseSPS> sps;
             HRESULT hr = QueryTo(band.Get(), &sps);
             return FAILED(hr) ? hr : sps->ToRaster(sps.Get(), geo.Get(), out, 0, -1);
         }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        ComPtr<IRaster> raster;
        ASSERT_EQ(S_OK, route.convert(&raster));
        ASSERT_NE(nullptr, raster.Get());
        const Read read = ReadRaster(raster.Get());
        EXPECT_EQ(frame, read.extent);
        // The frame is 40 wide and 30 high at a cell size of 5, so 8 by 6 cells. These are ASSERTs
        // because the loops index the cells with the sizes read.
        ASSERT_EQ(8, read.width);
        ASSERT_EQ(6, read.height);
        ASSERT_EQ(48u, read.cells.values.size());
        // Counts the compared cells so that the test cannot pass with NaN expected everywhere.
        // Centres from x 7.5 to 37.5 and y 22.5 to 2.5 fall in the source: 35 cells, less 4 for
        // the invalid one, make 31.
        int valid = 0;
        for (LONG r = 0; r < read.height; ++r)
            for (LONG c = 0; c < read.width; ++c) {
                // Takes the centre of the output cell. Column 0 of row 0 lies at (7.5, 22.5) and
                // takes source cell (0, 0); column 7 lies at x = 42.5, beyond the source's edge at
                // 40, so NoData is expected.
                const double expected = GdalAt(src.dataset.Get(), frame[0] + (c + 0.5) * cell, frame[3] - (r + 0.5) * cell);
                const size_t i = static_cast<size_t>(r * read.width + c);
                SCOPED_TRACE(testing::Message() << "cell " << c << ", " << r);
                EXPECT_EQ(std::isnan(expected) ? 0 : 1, read.cells.valid[i]);
                if (!std::isnan(expected)) {
                    EXPECT_EQ(expected, read.cells.values[i]);
                    ++valid;
                }
            }
        EXPECT_EQ(7 * 5 - 4, valid);  // the source's part of the frame less its one NoData cell
    }
}

// Over two rasters that the environment leaves open, the operation's frame is their
// intersection at the larger cell size.
TEST_F(BandRasterOpBase, TwoInputsMeetOnTheirIntersection) {
    // a covers (0, 0) to (40, 30) and b covers (20, 10) to (60, 50), so they overlap in (20, 10)
    // to (40, 30). Their cell sizes differ, which makes the larger one, 10, recognizable.
    const Grid a{4, 3, 0, 30, 10}, b{8, 8, 20, 50, 5};
    auto ra = Source(a), rb = Source(b);
    ASSERT_NE(nullptr, ra.dataset.Get());
    ASSERT_NE(nullptr, rb.dataset.Get());
    const Box ea = a.Extent(), eb = b.Extent();
    const Box expected{std::max(ea[0], eb[0]), std::max(ea[1], eb[1]), std::min(ea[2], eb[2]), std::min(ea[3], eb[3])};
    // Runs both orders, as the frame must not depend on which raster comes first.
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "b, a" : "a, b");
        ComPtr<IConversionOpPrivate> op;
        IUnknown* first = swapped ? rb.dataset.Get() : ra.dataset.Get();
        IUnknown* second = swapped ? ra.dataset.Get() : rb.dataset.Get();
        BString name(L"ZonalHistogram");
        ASSERT_EQ(S_OK, part->SetConversionOp2(nullptr, &op, first, second, 1, name.Get()));
        // Starts at a value that is not expected, so the kind has to be written by the query.
        LONG kind = -1;
        double cell = 0;
        EXPECT_EQ(expected, EnvironmentExtent(op.Get(), kind, cell));
        EXPECT_EQ(RSK_AS_SPECIFIED, kind);
        EXPECT_EQ(std::max(a.cell, b.cell), cell);
    }
}

TEST_F(BandRasterOpBase, NullArgumentsAreRefused) {
    auto src = Source({2, 2, 0, 2, 1});
    ComPtr<IGeoDataset> geo;
    ASSERT_EQ(S_OK, QueryTo(src.dataset.Get(), &geo));
    ComPtr<IConversionOpPrivate> op;
    // A real operation object, so that the ConvertToRaster cases are refused for the argument left
    // out and not for the operation. It also shows that a null name as last argument is accepted.
    ASSERT_EQ(S_OK, part->SetConversionOp1(environment.Get(), &op, geo.Get(), 1, nullptr));
    ComPtr<IRasterOpBaseSPS> sps;
    ASSERT_EQ(S_OK, QueryTo(part.Get(), &sps));
    IConversionOpPrivate* made = op.Get();
    // The cases share these raw out pointers. They stay null throughout, so there is nothing to
    // release.
    IRaster* raster = nullptr;
    IConversionOpPrivate* outOp = nullptr;
    IRasterAnalysisEnvironment* env = environment.Get();
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    } cases[] = {
        {"putref_Environment", [&] { return part->putref_Environment(nullptr); }},
        {"get_Environment", [&] { return part->get_Environment(nullptr); }},
        {"SetConversionOp1 out", [&] { return part->SetConversionOp1(env, nullptr, geo.Get(), 1, nullptr); }},
        {"SetConversionOp1 input", [&] { return part->SetConversionOp1(env, &outOp, nullptr, 1, nullptr); }},
        {"SetConversionOp2 input", [&] { return part->SetConversionOp2(env, &outOp, geo.Get(), nullptr, 1, nullptr); }},
        {"SetConversionOpArray out", [&] { return part->SetConversionOpArray(env, nullptr, nullptr, 1, nullptr); }},
        {"ConvertToRaster op", [&] { return part->ConvertToRaster(nullptr, geo.Get(), &raster, 0, -99, 0); }},
        {"ConvertToRaster input", [&] { return part->ConvertToRaster(made, nullptr, &raster, 0, -99, 0); }},
        {"ConvertToRaster out", [&] { return part->ConvertToRaster(made, geo.Get(), nullptr, 0, -99, 0); }},
        {"ConvertToRaster_1st out", [&] { return part->ConvertToRaster_1st(made, geo.Get(), nullptr, 0, -1); }},
        {"ToRaster1 environment",
         [&] { return part->ToRaster1(nullptr, geo.Get(), &raster, nullptr, 1, nullptr, 0, -99, 0); }},
        {"ToRaster1 input", [&] { return part->ToRaster1(env, nullptr, &raster, nullptr, 1, nullptr, 0, -99, 0); }},
        {"ToRaster1 out", [&] { return part->ToRaster1(env, geo.Get(), nullptr, nullptr, 1, nullptr, 0, -99, 0); }},
        {"AddOutputName", [&] { return part->AddOutputName(nullptr); }},
        {"ProcessOutputNames", [&] { return part->ProcessOutputNames(GUID{}, nullptr, nullptr); }},
        {"ToRaster dataset", [&] { return sps->ToRaster(nullptr, nullptr, &raster, 0, -1); }},
        {"ToRaster out", [&] { return sps->ToRaster(nullptr, geo.Get(), nullptr, 0, -1); }},
    };
    for (const Case& c : cases) {
        // The out pointers are checked after each case, so a refusal that still writes one is
        // reported under the name of its call.
        EXPECT_EQ(E_POINTER, c.call()) << c.name;
        EXPECT_EQ(nullptr, raster) << c.name;
        EXPECT_EQ(nullptr, outOp) << c.name;
    }
}

}  // namespace
