// Geocentric points of a DEM: pixelBlock2GeocentricPoints over a 4096 x 4096 Float32 DEM in
// UTM zone 33N (EPSG:32633), read as 16 blocks of 1024 x 1024, at 1, 2, 4 and 8 threads for
// the inverse projection; the same DEM in geographic coordinates (no inverse projection:
// the serial geocentric conversion alone); and the peer, one OGR/PROJ transformation of the
// same cell centres and heights to the datum's geocentric system (EPSG:4978) per block, which
// is what osr's TransformPoints does, and the same through PROJ alone (no OGR layer). Points
// per second are reported as items per second.
#include "filters/geocentric_points.h"

#include "platform/com/variant.h"
#include "platform/host/host.h"

#include <benchmark/benchmark.h>
#include <ogr_spatialref.h>
#include <proj.h>

#include <memory>
#include <random>
#include <vector>

namespace {

constexpr LONG kSide = 4096;
constexpr LONG kBlock = 1024;

struct Dem {
    ComPtr<IRaster> raster;
    ComPtr<IRasterProps> props;
    std::vector<ComPtr<IPixelBlock>> blocks;  // row by row of blocks
    double left, top, cell;
};

const Dem& DemOf(int epsg) {
    static std::unique_ptr<Dem> cache[2];
    std::unique_ptr<Dem>& slot = cache[epsg == 4326 ? 1 : 0];
    if (slot) return *slot;
    slot = std::make_unique<Dem>();
    Dem& dem = *slot;
    dalk::host::RasterSpec layout;
    layout.width = kSide;
    layout.height = kSide;
    layout.pixelType = PT_FLOAT;
    dem.left = epsg == 4326 ? 14.0 : 400000.0;
    dem.top = epsg == 4326 ? 47.0 : 5300000.0;
    dem.cell = epsg == 4326 ? 0.00025 : 30.0;
    layout.left = dem.left;
    layout.top = dem.top;
    layout.cellSize = dem.cell;
    layout.spatialReference = dalk::host::CreateSpatialReference(epsg);
    ComPtr<IRasterDataset> dataset;
    if (FAILED(dalk::host::CreateMemRasterDataset(layout, &dataset))) return dem;
    dem.raster = dalk::host::DefaultRaster(dataset.Get());
    QueryTo(dem.raster.Get(), &dem.props);
    ComPtr<IRasterEdit> edit;
    QueryTo(dem.raster.Get(), &edit);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> height(0.0f, 3000.0f);
    for (LONG by = 0; by < kSide; by += kBlock) {
        for (LONG bx = 0; bx < kSide; bx += kBlock) {
            auto block = dalk::host::CreatePixelBlock(kBlock, kBlock, PT_FLOAT);
            VARIANT cells;
            block->get_PixelData(0, &cells);
            auto* values = static_cast<float*>(dalk::host::PlaneArrayOf(cells)->pvData);
            for (LONG i = 0; i < kBlock * kBlock; ++i) values[i] = height(random);
            edit->Write(dalk::host::CreatePnt(bx, by).Get(), block.Get());
            ComPtr<IPixelBlock> read;
            dem.raster->CreatePixelBlock(dalk::host::CreatePnt(kBlock, kBlock).Get(), &read);
            dem.raster->Read(dalk::host::CreatePnt(bx, by).Get(), read.Get());
            dem.blocks.push_back(read);
        }
    }
    return dem;
}

void Geocentric(benchmark::State& state, int epsg) {
    const Dem& dem = DemOf(epsg);
    if (!dem.raster) {
        state.SkipWithError("no DEM");
        return;
    }
    VuGP::Sphere sphere;
    sphere.Init(dalk::host::CreateSpatialReference(epsg).Get(), 1.0);
    std::vector<std::vector<PointXYZ>> out(static_cast<size_t>(kBlock), std::vector<PointXYZ>(static_cast<size_t>(kBlock)));
    const int32_t threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        for (size_t b = 0; b < dem.blocks.size(); ++b) {
            const LONG bx = LONG(b % (kSide / kBlock)) * kBlock, by = LONG(b / (kSide / kBlock)) * kBlock;
            if (FAILED(pixelBlock2GeocentricPoints(dalk::host::CreatePnt(bx, by).Get(), dem.blocks[b].Get(),
                                                   dem.props.Get(), sphere, 1.0, out, threads)))
                state.SkipWithError("conversion failed");
        }
        benchmark::DoNotOptimize(out[0][0]);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// The peers' input: cell index, centre and height of every cell of block b.
template <class Fn>
void ForEachCell(const Dem& dem, size_t b, Fn&& cellAt) {
    const LONG bx = LONG(b % (kSide / kBlock)) * kBlock, by = LONG(b / (kSide / kBlock)) * kBlock;
    VARIANT cells;
    ComPtr<IPixelBlock3> block3;
    QueryTo(dem.blocks[b].Get(), &block3);
    block3->get_PixelData(0, &cells);
    const auto* values = static_cast<const float*>(dalk::host::PlaneArrayOf(cells)->pvData);
    for (LONG r = 0; r < kBlock; ++r)
        for (LONG c = 0; c < kBlock; ++c) {
            const size_t i = size_t(r) * kBlock + size_t(c);
            cellAt(i, dem.left + (bx + c + 0.5) * dem.cell, dem.top - (by + r + 0.5) * dem.cell, double(values[i]));
        }
    VariantClear(&cells);
}

// The peer: cell centres and heights of each block through one OGR transformation to
// EPSG:4978, single-threaded as osr's TransformPoints is.
void OgrPeer(benchmark::State& state) {
    const Dem& dem = DemOf(32633);
    OGRSpatialReference from, to;
    from.importFromEPSG(32633);
    to.importFromEPSG(4978);
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(&from, &to));
    std::vector<double> xs(size_t(kBlock) * kBlock), ys(xs.size()), zs(xs.size());
    for (auto _ : state) {
        for (size_t b = 0; b < dem.blocks.size(); ++b) {
            ForEachCell(dem, b, [&](size_t i, double x, double y, double z) {
                xs[i] = x;
                ys[i] = y;
                zs[i] = z;
            });
            if (!ct->Transform(int(xs.size()), xs.data(), ys.data(), zs.data())) state.SkipWithError("transform failed");
        }
        benchmark::DoNotOptimize(xs[0]);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

// The same through PROJ's own call, strided over the points: PROJ's cost without OGR's.
void ProjPeer(benchmark::State& state) {
    const Dem& dem = DemOf(32633);
    PJ_CONTEXT* context = proj_context_create();
    PJ* raw = proj_create_crs_to_crs(context, "EPSG:32633", "EPSG:4978", nullptr);
    PJ* pj = raw ? proj_normalize_for_visualization(context, raw) : nullptr;
    if (raw) proj_destroy(raw);
    if (!pj) {
        state.SkipWithError("no PROJ transformation");
        proj_context_destroy(context);
        return;
    }
    std::vector<WKSPointZ> points(size_t(kBlock) * kBlock);
    for (auto _ : state) {
        for (size_t b = 0; b < dem.blocks.size(); ++b) {
            ForEachCell(dem, b, [&](size_t i, double x, double y, double z) { points[i] = {x, y, z}; });
            const size_t n = points.size();
            if (proj_trans_generic(pj, PJ_FWD, &points[0].X, sizeof(WKSPointZ), n, &points[0].Y, sizeof(WKSPointZ), n,
                                   &points[0].Z, sizeof(WKSPointZ), n, nullptr, 0, 0) != n)
                state.SkipWithError("transform failed");
        }
        benchmark::DoNotOptimize(points[0]);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
    proj_destroy(pj);
    proj_context_destroy(context);
}

}  // namespace

BENCHMARK_CAPTURE(Geocentric, utm, 32633)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Geocentric, geographic, 4326)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OgrPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProjPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
