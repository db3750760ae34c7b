// The shape fill: shapes burnt into a new grid by GDAL's rasteriser (a cell takes a
// polygon whose area holds its centre, the cells a line passes, the cell of a point; a
// later shape overwrites an earlier one), held in memory and written through the engine's
// grid writer when the fill ends. Every call of the rasteriser passes over the whole grid,
// so shapes are burnt in batches, in their order, bounded by a vertex budget. The fill in progress belongs to the calling
// thread: its callers hold a process lock around the whole run, and two threads may fill
// two grids at once.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/lumbro/lumbro_state.h"
#include "platform/legacy/velkor/eval/node.h"
#include "platform/legacy/velkor/velkor.h"

#include <gdal_alg.h>
#include <ogr_api.h>

#include <strings.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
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

// A batch is burnt once it holds this many vertices or shapes.
constexpr size_t kBatchVertices = size_t(1) << 21;
constexpr size_t kBatchShapes = size_t(1) << 18;

struct Fill {
    bool isInteger = false;
    // Shapes waiting to be burnt, with their values, in order.
    std::vector<OGRGeometryH> pending;
    std::vector<double> values;
    size_t pendingVertices = 0;
    GDALDatasetH cells = nullptr;   // in memory, NoData where nothing was burnt
    std::unique_ptr<dravis::GridWriter> writer;
    int32_t columns = 0, rows = 0;
    ~Fill() {
        Drop();
        if (cells) GDALClose(cells);
    }
    void Drop() {
        for (OGRGeometryH geometry : pending) OGR_G_DestroyGeometry(geometry);
        pending.clear();
        values.clear();
        pendingVertices = 0;
    }
    // Burns the waiting shapes; false when the rasteriser fails.
    bool Flush() {
        if (pending.empty()) return true;
        int band = 1;
        CPLErrorReset();
        const bool burnt = GDALRasterizeGeometries(cells, 1, &band, static_cast<int>(pending.size()), pending.data(),
                                                   nullptr, nullptr, values.data(), nullptr, nullptr, nullptr) == CE_None;
        Drop();
        return burnt;
    }
};

size_t VertexCount(OGRGeometryH geometry) {
    const int parts = OGR_G_GetGeometryCount(geometry);
    if (parts == 0) return static_cast<size_t>(std::max(1, OGR_G_GetPointCount(geometry)));
    size_t count = 0;
    for (int k = 0; k < parts; ++k) count += VertexCount(OGR_G_GetGeometryRef(geometry, k));
    return count;
}

// The fill of the calling thread.
thread_local std::unique_ptr<Fill> t_fill;

// GDAL's reason goes to the engine's message list, which the caller reads after a failure.
int32_t Fail(const std::string& reason) {
    dalk::legacy::AppendPendingMessage(2, reason);
    return -1;
}

double NoData(bool isInteger) { return isInteger ? -2147483647.0 : -FLT_MAX; }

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
    std::string reason;
    fill->writer = dravis::GridWriter::Create(dravis::ParseLayerName(path), geometry, fill->isInteger, reason);
    if (!fill->writer) return Fail("Unable to create " + std::string(path) + " (" + reason + ")");
    GDALDriverH memory = GDALGetDriverByName("MEM");
    if (!memory) return -1;
    fill->cells = GDALCreate(memory, "", fill->columns, fill->rows, 1, fill->isInteger ? GDT_Int32 : GDT_Float32, nullptr);
    if (!fill->cells) return Fail(dravis::GdalReason("no memory for the cells"));
    if (GDALSetGeoTransform(fill->cells, geometry.geoTransform) != CE_None) return -1;
    GDALRasterBandH band = GDALGetRasterBand(fill->cells, 1);
    if (GDALSetRasterNoDataValue(band, NoData(fill->isInteger)) != CE_None ||
        GDALFillRaster(band, NoData(fill->isInteger), 0) != CE_None)
        return -1;
    t_fill = std::move(fill);
    return 0;
}

int32_t Burn(KQShape* shape, double value) {
    Fill* fill = t_fill.get();
    if (!fill || !shape || !shape->geometry || !std::isfinite(value)) return -1;
    if (fill->isInteger && !(value > -2147483647.0 && value <= 2147483647.0)) return -1;
    // The batch takes the shape's geometry; the next conversion into the handle makes a new one.
    OGRGeometryH copy = std::exchange(shape->geometry, nullptr);
    fill->pendingVertices += VertexCount(copy);
    fill->pending.push_back(copy);
    fill->values.push_back(value);
    if (fill->pendingVertices < kBatchVertices && fill->pending.size() < kBatchShapes) return 0;
    return fill->Flush() ? 0 : -1;
}

int32_t End() {
    std::unique_ptr<Fill> fill = std::move(t_fill);
    if (!fill) return -1;
    if (!fill->Flush()) return Fail("Unable to burn the shapes");
    GDALRasterBandH band = GDALGetRasterBand(fill->cells, 1);
    const double noData = NoData(fill->isInteger);
    const size_t width = static_cast<size_t>(fill->columns);
    constexpr int32_t kRows = 256;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    std::string reason;
    for (int32_t row0 = 0; row0 < fill->rows; row0 += kRows) {
        const int32_t rows = std::min(kRows, fill->rows - row0);
        values.resize(width * static_cast<size_t>(rows));
        valid.resize(values.size());
        if (GDALRasterIO(band, GF_Read, 0, row0, fill->columns, rows, values.data(), fill->columns, rows, GDT_Float64, 0,
                         0) != CE_None)
            return -1;
        for (size_t cell = 0; cell < values.size(); ++cell) valid[cell] = values[cell] != noData;
        if (!fill->writer->WriteRows(row0, rows, values.data(), valid.data(), reason)) return Fail("Unable to write the grid (" + reason + ")");
    }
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
