// The shape fill: shapes burnt into a new grid by GDAL's rasteriser (a cell takes a
// polygon whose area holds its centre, the cells a line passes, the cell of a point; a
// later shape overwrites an earlier one). The shapes are held until the fill ends and then
// burnt strip by strip, a few strips at once on threads, each into the rows the grid writer
// stores next, each shape only into the strips its envelope meets: no whole grid in memory
// and no second copy of it. Past a vertex budget the held shapes are burnt into a whole in-memory grid first,
// which the strips then start from. The fill in progress belongs to the calling thread: its
// callers hold a process lock around the whole run, and two threads may fill two grids at
// once.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/lumbro/lumbro_state.h"
#include "platform/legacy/velkor/eval/node.h"
#include "platform/legacy/velkor/functions/shape_fill.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/win/thread_count.h"

#include <cpl_conv.h>
#include <gdal_alg.h>
#include <ogr_api.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace dravis = dalk::dravis;

struct KQShape {
    OGRGeometryH geometry = nullptr;
    ~KQShape() {
        if (geometry) OGR_G_DestroyGeometry(geometry);
    }
};

// Shapes held before they are burnt into a whole grid; a whole-grid burn passes over every
// cell, so it is done once per budget, not per shape.
constexpr size_t kHeldVertices = size_t(1) << 23;
std::atomic<size_t> g_heldVertices{kHeldVertices};
constexpr size_t kHeldShapes = size_t(1) << 20;
// Cells of one strip: its rows are a multiple of the writer's block rows where that fits.
constexpr size_t kStripCells = size_t(1) << 22;
constexpr int32_t kStripRows = 256;
// Strips burnt at once, at most.
constexpr uint32_t kStripThreads = 8;

double NoData(bool isInteger) { return isInteger ? -2147483647.0 : -FLT_MAX; }

uint32_t NoDataBits(bool isInteger) {
    uint32_t bits;
    if (isInteger) {
        const int32_t v = -2147483647;
        std::memcpy(&bits, &v, 4);
    } else {
        const float v = -FLT_MAX;
        std::memcpy(&bits, &v, 4);
    }
    return bits;
}

// The grid's pixel and line of a point, less the first row of the strip: the rasteriser
// burns a strip with the very coordinates it would use for the whole grid, so a strip's
// cells are the whole grid's.
struct StripTransform {
    void* grid = nullptr;
    double row0 = 0;
};
int ToStrip(void* arg, int inverse, int count, double* x, double* y, double* z, int* ok) {
    auto* strip = static_cast<StripTransform*>(arg);
    const int done = GDALGenImgProjTransform(strip->grid, inverse, count, x, y, z, ok);
    if (!inverse)
        for (int k = 0; k < count; ++k) y[k] -= strip->row0;
    return done;
}

struct Fill {
    bool isInteger = false;
    double transform[6] = {};
    // Shapes waiting to be burnt, with their values and the grid rows their envelopes
    // span, in order.
    std::vector<OGRGeometryH> pending;
    std::vector<double> values;
    std::vector<std::pair<int32_t, int32_t>> spans;
    size_t pendingVertices = 0;
    GDALDatasetH whole = nullptr;   // only past the budget: NoData where nothing was burnt
    std::unique_ptr<dravis::GridWriter> writer;
    int32_t columns = 0, rows = 0;
    ~Fill() {
        Drop();
        if (whole) GDALClose(whole);
    }
    void Drop() {
        for (OGRGeometryH geometry : pending) OGR_G_DestroyGeometry(geometry);
        pending.clear();
        values.clear();
        spans.clear();
        pendingVertices = 0;
    }
    // A dataset of `height` rows over `cells`, the grid's geotransform.
    GDALDatasetH Over(uint32_t* cells, int32_t height) const {
        char name[256];
        std::snprintf(name, sizeof name, "MEM:::DATAPOINTER=%p,PIXELS=%d,LINES=%d,BANDS=1,DATATYPE=%s",
                      static_cast<void*>(cells), columns, height, isInteger ? "Int32" : "Float32");
        CPLSetThreadLocalConfigOption("GDAL_MEM_ENABLE_OPEN", "YES");
        GDALDatasetH dataset = GDALOpen(name, GA_Update);
        CPLSetThreadLocalConfigOption("GDAL_MEM_ENABLE_OPEN", nullptr);
        if (dataset && GDALSetGeoTransform(dataset, const_cast<double*>(transform)) != CE_None) {
            GDALClose(dataset);
            return nullptr;
        }
        return dataset;
    }
    // Burns the waiting shapes into the whole grid; false when the rasteriser fails.
    bool BurnWhole() {
        if (pending.empty()) return true;
        if (!whole) {
            GDALDriverH memory = GDALGetDriverByName("MEM");
            whole = memory ? GDALCreate(memory, "", columns, rows, 1, isInteger ? GDT_Int32 : GDT_Float32, nullptr)
                           : nullptr;
            if (!whole || GDALSetGeoTransform(whole, transform) != CE_None ||
                GDALFillRaster(GDALGetRasterBand(whole, 1), NoData(isInteger), 0) != CE_None)
                return false;
        }
        int band = 1;
        CPLErrorReset();
        const bool burnt = GDALRasterizeGeometries(whole, 1, &band, static_cast<int>(pending.size()), pending.data(),
                                                   nullptr, nullptr, values.data(), nullptr, nullptr, nullptr) == CE_None;
        Drop();
        return burnt;
    }
    // The grid rows [first, last] the envelope of `geometry` may burn, a row beyond on each
    // side; first > last when it lies outside the grid.
    std::pair<int32_t, int32_t> Span(OGRGeometryH geometry) const {
        OGREnvelope envelope;
        OGR_G_GetEnvelope(geometry, &envelope);
        const double top = (envelope.MaxY - transform[3]) / transform[5];
        const double bottom = (envelope.MinY - transform[3]) / transform[5];
        const double first = std::max(-1.0, std::floor(std::min(top, bottom)) - 1);
        const double last = std::min(double(rows), std::floor(std::max(top, bottom)) + 1);
        if (!(first <= last)) return {0, -1};
        return {int32_t(first), int32_t(last)};
    }
    bool Write(std::string& reason);
};

size_t VertexCount(OGRGeometryH geometry) {
    const int parts = OGR_G_GetGeometryCount(geometry);
    if (parts == 0) return static_cast<size_t>(std::max(1, OGR_G_GetPointCount(geometry)));
    size_t count = 0;
    for (int k = 0; k < parts; ++k) count += VertexCount(OGR_G_GetGeometryRef(geometry, k));
    return count;
}

// One strip: its cells, begun as NoData (or as the whole grid's rows), then the shapes that
// meet it, and their statistics.
struct StripWork {
    std::vector<uint32_t> cells;
    dravis::EncodedStatistics stats;
    std::string reason;
    bool ok = true;
};

// Burns `shapes` into the `height` rows of `work` from grid row `row0` and measures the
// first `stored` cells; runs on any thread (its own dataset and transformer).
void BurnStrip(const Fill& fill, int32_t row0, int32_t height, size_t stored, const std::vector<OGRGeometryH>& shapes,
               const std::vector<double>& burns, StripWork& work) {
    if (!shapes.empty()) {
        GDALDatasetH strip = fill.Over(work.cells.data(), height);
        StripTransform toStrip;
        toStrip.grid = strip ? GDALCreateGenImgProjTransformer2(nullptr, strip, nullptr) : nullptr;
        toStrip.row0 = row0;
        int band = 1;
        CPLErrorReset();
        work.ok = toStrip.grid && GDALRasterizeGeometries(strip, 1, &band, int(shapes.size()),
                                                          const_cast<OGRGeometryH*>(shapes.data()), ToStrip, &toStrip,
                                                          const_cast<double*>(burns.data()), nullptr, nullptr,
                                                          nullptr) == CE_None;
        if (!work.ok) work.reason = dravis::GdalReason("the shapes cannot be burnt");
        if (toStrip.grid) GDALDestroyGenImgProjTransformer(toStrip.grid);
        if (strip) GDALClose(strip);
        if (!work.ok) return;
    }
    work.stats = dravis::EncodedStatistics();
    dravis::GridWriter::Measure(fill.isInteger, stored, work.cells.data(), work.stats);
}

// The grid written strip by strip: each strip takes, in order, the held shapes whose
// envelopes meet it. Strips are burnt a few at once, each on a thread, and written in order.
bool Fill::Write(std::string& reason) {
    const int32_t blockRows = std::max(1, writer->BlockRows());
    int32_t height = int32_t(std::clamp<size_t>(kStripCells / size_t(columns), 1, size_t(kStripRows)));
    if (height >= blockRows) height -= height % blockRows;
    height = std::min(height, rows);
    // The held shapes of each strip, in their order.
    const size_t strips = size_t((rows + height - 1) / height);
    std::vector<std::vector<int32_t>> meets(strips);
    for (size_t k = 0; k < pending.size(); ++k) {
        const auto [first, last] = spans[k];
        if (first > last) continue;
        for (int32_t s = std::max(0, first) / height; s <= std::min(rows - 1, last) / height; ++s)
            meets[size_t(s)].push_back(int32_t(k));
    }
    const size_t group = std::min<size_t>(std::clamp<uint32_t>(dalk::win::HardwareThreadCount(), 1, kStripThreads), strips);
    std::vector<StripWork> works(group);
    std::vector<std::vector<OGRGeometryH>> shapes(group);
    std::vector<std::vector<double>> burns(group);
    for (StripWork& work : works) work.cells.resize(size_t(columns) * size_t(height));
    const GDALDataType type = isInteger ? GDT_Int32 : GDT_Float32;
    for (size_t g0 = 0; g0 < strips; g0 += group) {
        const size_t n = std::min(group, strips - g0);
        auto row0 = [&](size_t k) { return int32_t(g0 + k) * height; };
        auto count = [&](size_t k) { return std::min(height, rows - row0(k)); };
        auto stored = [&](size_t k) { return size_t(columns) * size_t(count(k)); };
        for (size_t k = 0; k < n; ++k) {
            StripWork& work = works[k];
            work.ok = true;
            std::fill(work.cells.begin() + std::ptrdiff_t(whole ? stored(k) : 0), work.cells.end(),
                      NoDataBits(isInteger));
            if (whole && GDALRasterIO(GDALGetRasterBand(whole, 1), GF_Read, 0, row0(k), columns, count(k),
                                      work.cells.data(), columns, count(k), type, 0, 0) != CE_None) {
                reason = dravis::GdalReason("read failed");
                return false;
            }
            shapes[k].clear();
            burns[k].clear();
            for (int32_t index : meets[g0 + k]) {
                shapes[k].push_back(pending[size_t(index)]);
                burns[k].push_back(values[size_t(index)]);
            }
        }
        auto burn = [&](size_t k) {
            try {
                BurnStrip(*this, row0(k), height, stored(k), shapes[k], burns[k], works[k]);
            } catch (...) {
                works[k].ok = false;
                works[k].reason = "no memory to burn the shapes";
            }
        };
        std::vector<std::thread> threads;
        for (size_t k = 1; k < n; ++k) {
            try {
                threads.emplace_back(burn, k);
            } catch (const std::system_error&) {
                burn(k);   // no thread: burnt here
            }
        }
        burn(0);
        for (std::thread& thread : threads) thread.join();
        for (size_t k = 0; k < n; ++k) {
            if (!works[k].ok) {
                reason = works[k].reason;
                return false;
            }
            if (!writer->WriteEncoded(row0(k), count(k), works[k].cells.data(), works[k].stats, reason)) return false;
        }
    }
    return true;
}

// The fill of the calling thread.
thread_local std::unique_ptr<Fill> t_fill;

// GDAL's reason goes to the engine's message list, which the caller reads after a failure.
int32_t Fail(const std::string& reason) {
    dalk::legacy::AppendPendingMessage(2, reason);
    return -1;
}

int32_t Init(const char* path, int32_t fillType, const double* bounds, double cellSize) {
    if (!path || !*path || !bounds || !(cellSize > 0) || !std::isfinite(cellSize)) return -1;
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(bounds[k])) return -1;
    if (!(bounds[0] < bounds[2]) || !(bounds[1] < bounds[3])) return -1;
    const double columns = std::ceil((bounds[2] - bounds[0]) / cellSize - 1e-6);
    const double rows = std::ceil((bounds[3] - bounds[1]) / cellSize - 1e-6);
    if (columns < 1 || rows < 1 || columns > dalk::eval::kMaxWindowSide || rows > dalk::eval::kMaxWindowSide ||
        columns * rows > dalk::eval::kMaxWindowCells)
        return -1;
    auto fill = std::make_unique<Fill>();
    fill->isInteger = fillType == 1;
    fill->columns = static_cast<int32_t>(columns);
    fill->rows = static_cast<int32_t>(rows);
    dravis::OutputGeometry geometry;
    geometry.columns = fill->columns;
    geometry.rows = fill->rows;
    const double transform[6] = {bounds[0], cellSize, 0, bounds[3], 0, -cellSize};
    std::copy(transform, transform + 6, geometry.geoTransform);
    std::copy(transform, transform + 6, fill->transform);
    std::string reason;
    fill->writer = dravis::GridWriter::Create(dravis::ParseLayerName(path), geometry, fill->isInteger, reason);
    if (!fill->writer) return Fail("Unable to create " + std::string(path) + " (" + reason + ")");
    t_fill = std::move(fill);
    return 0;
}

int32_t Burn(KQShape* shape, double value) {
    Fill* fill = t_fill.get();
    if (!fill || !shape || !shape->geometry || !std::isfinite(value)) return -1;
    if (fill->isInteger && !(value > -2147483647.0 && value <= 2147483647.0)) return -1;
    // The fill takes the shape's geometry; the next conversion into the handle makes a new one.
    OGRGeometryH copy = std::exchange(shape->geometry, nullptr);
    fill->pendingVertices += VertexCount(copy);
    fill->spans.push_back(fill->Span(copy));
    fill->pending.push_back(copy);
    fill->values.push_back(value);
    if (fill->pendingVertices < g_heldVertices.load() && fill->pending.size() < kHeldShapes) return 0;
    return fill->BurnWhole() ? 0 : -1;
}

int32_t End() {
    std::unique_ptr<Fill> fill = std::move(t_fill);
    if (!fill) return -1;
    std::string reason;
    if (!fill->Write(reason)) return Fail("Unable to write the grid (" + reason + ")");
    return fill->writer->Commit(reason) ? 0 : Fail("Unable to write the grid (" + reason + ")");
}

// The geometry of the parts: "POINT" or "MULTIPOINT" points, "POLYLINE" (or "LINE",
// "LINESTRING") lines, "POLYGON" rings of one polygon, burnt even-odd so that inner rings
// are holes.
OGRGeometryH Build(const char* type, int32_t partCount, const int32_t* parts, int32_t pointCount, const double* xy) {
    if (!type || !xy || pointCount < 1 || partCount < 0 || (partCount > 0 && !parts)) return nullptr;
    std::vector<int32_t> starts(parts, parts + partCount);
    if (starts.empty()) starts.push_back(0);
    for (size_t k = 0; k < starts.size(); ++k)
        if (starts[k] < 0 || starts[k] >= pointCount || (k > 0 && starts[k] <= starts[k - 1])) return nullptr;
    for (int32_t k = 0; k < 2 * pointCount; ++k)
        if (!std::isfinite(xy[k])) return nullptr;
    auto partEnd = [&](size_t k) { return k + 1 < starts.size() ? starts[k + 1] : pointCount; };
    if (strcasecmp(type, "POINT") == 0 || strcasecmp(type, "MULTIPOINT") == 0) {
        OGRGeometryH multi = OGR_G_CreateGeometry(wkbMultiPoint);
        for (int32_t p = 0; p < pointCount; ++p) {
            OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
            OGR_G_SetPoint_2D(point, 0, xy[2 * p], xy[2 * p + 1]);
            OGR_G_AddGeometryDirectly(multi, point);
        }
        return multi;
    }
    const bool polygon = strcasecmp(type, "POLYGON") == 0;
    if (!polygon && strcasecmp(type, "POLYLINE") != 0 && strcasecmp(type, "LINE") != 0 && strcasecmp(type, "LINESTRING") != 0)
        return nullptr;
    OGRGeometryH whole = OGR_G_CreateGeometry(polygon ? wkbPolygon : wkbMultiLineString);
    for (size_t k = 0; k < starts.size(); ++k) {
        OGRGeometryH part = OGR_G_CreateGeometry(polygon ? wkbLinearRing : wkbLineString);
        for (int32_t p = starts[k]; p < partEnd(k); ++p) OGR_G_AddPoint_2D(part, xy[2 * p], xy[2 * p + 1]);
        if (polygon) OGR_G_CloseRings(part);
        if (OGR_G_AddGeometryDirectly(whole, part) != OGRERR_NONE) {
            OGR_G_DestroyGeometry(whole);
            return nullptr;
        }
    }
    return whole;
}

}  // namespace

size_t dalk::legacy::SetShapeFillHeldVertices(size_t vertices) {
    return g_heldVertices.exchange(vertices ? vertices : kHeldVertices);
}

extern "C" {

int32_t RASShapeFillInit(const char* path, int32_t fillType, const double* bounds, double cellSize) {
    try {
        t_fill.reset();
        return Init(path, fillType, bounds, cellSize);
    } catch (...) {
        return -1;
    }
}

int32_t RASFillShape(void* shape, double value) {
    try {
        return Burn(static_cast<KQShape*>(shape), value);
    } catch (...) {
        return -1;
    }
}

int32_t RASShapeFillEnd() {
    try {
        return End();
    } catch (...) {
        t_fill.reset();
        return -1;
    }
}

void RASShapeFillErrorEnd() { t_fill.reset(); }

void* GRDAllocateEmptyKQShape() {
    try {
        return new KQShape;
    } catch (...) {
        return nullptr;
    }
}

int32_t GRDConvertToKQShape(int32_t, const char* type, int32_t partCount, const int32_t* parts, int32_t pointCount,
                            const double* xy, void* shape) {
    if (!shape) return -1;
    try {
        auto* target = static_cast<KQShape*>(shape);
        OGRGeometryH geometry = Build(type, partCount, parts, pointCount, xy);
        if (!geometry) return -1;
        if (target->geometry) OGR_G_DestroyGeometry(target->geometry);
        target->geometry = geometry;
        return 0;
    } catch (...) {
        return -1;
    }
}

void GRDFreeEmptyKQShape(void* shape) { delete static_cast<KQShape*>(shape); }

}  // extern "C"
