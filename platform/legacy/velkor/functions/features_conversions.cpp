// Conversions between feature classes and grids:
//   SHAPEGRID(<polygons.shp>, <field> | # | SHAPE, <cell> | #)   polygons burnt at cell centres
//       on the analysis grid with GDAL's rasteriser; "#" or SHAPE burn the feature id. An
//       integer field gives an integer grid, a real field a float grid.
//   GRIDPOINTSHAPE(G)             a point at the centre of every data cell: POINTID, GRID_CODE
//   GRIDSHAPE(G, WEED | NOWEED)   regions of equal value as polygons through GDAL's
//       polygonizer (4-connected): ID, GRIDCODE. WEED simplifies every ring with
//       Douglas-Peucker at half a cell.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/quennet/quennet.h"
#include "platform/legacy/velkor/eval/output_hooks.h"
#include "platform/legacy/velkor/features/feature_sink.h"
#include "platform/legacy/velkor/functions/features_common.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_alg.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace dalk::eval::functions::features {
namespace {
namespace df = dalk::features;

// Clones of a layer's geometries with their feature ids, freed on every way out.
struct Geometries {
    std::vector<OGRGeometryH> items;
    std::vector<GIntBig> fids;
    Geometries() = default;
    Geometries(const Geometries&) = delete;
    Geometries& operator=(const Geometries&) = delete;
    ~Geometries() { Free(); }
    void Free() {
        for (OGRGeometryH geometry : items) OGR_G_DestroyGeometry(geometry);
        items.clear();
        fids.clear();
    }
};

// True when the polygon is one closed ring of edges that run along the axes, turn at every
// vertex and touch no other edge than the two they meet: such a ring is a valid polygon, so
// GEOS need not be asked (rings traced from grids are of this kind). False says nothing.
bool IsSimpleAxisRing(OGRGeometryH polygon) {
    if (wkbFlatten(OGR_G_GetGeometryType(polygon)) != wkbPolygon || OGR_G_GetGeometryCount(polygon) != 1) return false;
    OGRGeometryH ring = OGR_G_GetGeometryRef(polygon, 0);
    const int points = OGR_G_GetPointCount(ring);
    if (points < 5) return false;
    std::vector<double> xs(static_cast<size_t>(points)), ys(static_cast<size_t>(points));
    OGR_G_GetPoints(ring, xs.data(), sizeof(double), ys.data(), sizeof(double), nullptr, 0);
    const size_t edges = static_cast<size_t>(points) - 1;
    if (xs[0] != xs[edges] || ys[0] != ys[edges] || edges % 2 != 0) return false;
    // Edge i runs from point i to point i + 1; edges alternate between the axes.
    const bool firstHorizontal = ys[0] == ys[1];
    for (size_t edge = 0; edge < edges; ++edge) {
        if (!std::isfinite(xs[edge]) || !std::isfinite(ys[edge])) return false;
        const bool horizontal = (edge % 2 == 0) == firstHorizontal;
        const bool along = horizontal ? ys[edge] == ys[edge + 1] && xs[edge] != xs[edge + 1]
                                      : xs[edge] == xs[edge + 1] && ys[edge] != ys[edge + 1];
        if (!along) return false;
    }
    struct Edge {
        double at, low, high;   // the fixed coordinate and the span along the other axis
        size_t index;
    };
    std::vector<Edge> horizontals, verticals;
    for (size_t edge = 0; edge < edges; ++edge) {
        const bool horizontal = (edge % 2 == 0) == firstHorizontal;
        if (horizontal)
            horizontals.push_back({ys[edge], std::min(xs[edge], xs[edge + 1]), std::max(xs[edge], xs[edge + 1]), edge});
        else
            verticals.push_back({xs[edge], std::min(ys[edge], ys[edge + 1]), std::max(ys[edge], ys[edge + 1]), edge});
    }
    // Parallel edges never follow each other: any two on one line must not even touch.
    for (std::vector<Edge>* group : {&horizontals, &verticals}) {
        std::sort(group->begin(), group->end(),
                  [](const Edge& a, const Edge& b) { return a.at != b.at ? a.at < b.at : a.low < b.low; });
        for (size_t index = 1; index < group->size(); ++index)
            if ((*group)[index].at == (*group)[index - 1].at && (*group)[index].low <= (*group)[index - 1].high) return false;
    }
    // A vertical edge may meet only the horizontal edges before and after it: a sweep along x
    // holds the horizontal edges whose span covers the sweep line, by their y.
    struct Event {
        double x;
        int order;   // 0 a horizontal edge begins, 1 a vertical edge, 2 a horizontal edge ends
        size_t edge;
    };
    std::vector<Event> events;
    for (size_t index = 0; index < horizontals.size(); ++index) {
        events.push_back({horizontals[index].low, 0, index});
        events.push_back({horizontals[index].high, 2, index});
    }
    for (size_t index = 0; index < verticals.size(); ++index) events.push_back({verticals[index].at, 1, index});
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.x != b.x ? a.x < b.x : a.order < b.order; });
    std::multimap<double, size_t> open;   // y -> ring edge
    std::vector<std::multimap<double, size_t>::iterator> where(horizontals.size());
    for (const Event& event : events) {
        if (event.order == 0) {
            where[event.edge] = open.emplace(horizontals[event.edge].at, horizontals[event.edge].index);
        } else if (event.order == 2) {
            open.erase(where[event.edge]);
        } else {
            const Edge& vertical = verticals[event.edge];
            const size_t before = (vertical.index + edges - 1) % edges, after = (vertical.index + 1) % edges;
            for (auto it = open.lower_bound(vertical.low); it != open.end() && it->first <= vertical.high; ++it)
                if (it->second != before && it->second != after) return false;
        }
    }
    return true;
}

class ShapeGridNode final : public Node, public ExtentNode, public FeatureInputNode {
public:
    ShapeGridNode(std::unique_ptr<df::FeatureSource> source, int field, CellKind kind, double cellSize)
        : source_(std::move(source)), field_(field), kind_(kind), cellSize_(cellSize) {}
    CellKind type() const override { return kind_; }
    std::string Name() const override { return "SHAPEGRID"; }

    void Extent(double box[4], double& cellSize, std::string& wkt) const override {
        std::string reason;
        if (!source_->Extent(box, reason)) FailArgument("SHAPEGRID", "select no feature", source_->Path());
        cellSize = cellSize_;
        wkt = source_->Wkt();
    }

    void FeatureDataset(std::string& path, std::string& wkt) const override {
        path = source_->Path();
        wkt = source_->Wkt();
    }

    // The burn is made once per statement and shared read-only by every tree of it, so
    // that the rows are served (and encoded) on the runner's worker threads.
    bool IsLocal() const override { return true; }

    void Prepare(EvalContext& ctx) override {
        const std::string key = "shapegrid:" + source_->Path() + "|" + std::to_string(field_);
        burnt_ = std::static_pointer_cast<const Burnt>(
            ctx.Shared(key, [&]() -> std::shared_ptr<const void> { return Burn(ctx); }));
    }

    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        const AnalysisGrid& grid = ctx.Grid();
        out.Reset(row0, rows, grid.columns);
        std::fill(out.valid.begin(), out.valid.end(), uint8_t{0});
        const int32_t first = std::max(0, row0), last = std::min(grid.rows, row0 + rows);
        if (last <= first) return;
        const size_t from = static_cast<size_t>(first) * static_cast<size_t>(grid.columns);
        const size_t at = out.Index(first - row0, 0), count = out.Index(last - row0, 0) - at;
        if (kind_ == CellKind::Int32) Serve(burnt_->integers.data() + from, kIntNoData, count, out, at);
        else Serve(burnt_->floats.data() + from, kFloatNoData, count, out, at);
    }

private:
    // The burnt cells of the analysis grid, row by row, in the cell kind (NoData where no
    // polygon covers a centre).
    struct Burnt {
        std::vector<int32_t> integers;
        std::vector<float> floats;
    };

    template <typename T>
    static void Serve(const T* cells, T noData, size_t count, Strip& out, size_t at) {
        for (size_t cell = 0; cell < count; ++cell) {
            out.values[at + cell] = static_cast<double>(cells[cell]);
            out.valid[at + cell] = cells[cell] != noData;
        }
    }

    // The field's values burnt from the layer into data (the analysis grid's cells); err and
    // GDAL's reason read on the calling thread.
    void BurnLayer(void* data, GDALDataType type, const AnalysisGrid& grid, double* transform, CPLErr& err,
                   std::string& reason) {
        df::QuietOgr quiet;
        CPLStringList options;
        options.SetNameValue("ATTRIBUTE", OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(OGR_L_GetLayerDefn(source_->Layer()), field_)));
        OGRLayerH layers[1] = {source_->Layer()};
        err = GDALRasterizeLayersBuf(data, grid.columns, grid.rows, type, 0, 0, 1, layers, nullptr, transform, nullptr,
                                     nullptr, 0, options.List(), nullptr, nullptr);
        if (err != CE_None) reason = dravis::GdalReason("the features could not be burnt");
    }

    std::shared_ptr<const Burnt> Burn(EvalContext& ctx) {
        const AnalysisGrid& grid = ctx.Grid();
        // Every geometry is checked: a feature that cannot be read or is invalid fails.
        // The geometries are read once and checked side by side (GEOS, for rings that are not
        // plainly simple, is most of the check);
        // the first invalid one in the layer's order is the one reported, as when checked in
        // turn, also when a later feature cannot be read.
        Geometries geometries;
        std::string reason;
        const bool read = source_->ForEach(
            [&](OGRFeatureH feature) {
                if (OGRGeometryH geometry = OGR_F_GetGeometryRef(feature)) {
                    geometries.items.push_back(nullptr);
                    geometries.items.back() = OGR_G_Clone(geometry);
                    if (!geometries.items.back()) throw std::bad_alloc();
                    geometries.fids.push_back(OGR_F_GetFID(feature));
                }
                return true;
            },
            reason);
        // Burnt straight into the cells kept: no copy of the grid in GDAL's memory or in
        // doubles.
        auto burnt = std::make_shared<Burnt>();
        CheckWholeWindowBytes(grid, 4, "SHAPEGRID");
        const size_t cells = static_cast<size_t>(grid.rows) * static_cast<size_t>(grid.columns);
        const GDALDataType type = kind_ == CellKind::Int32 ? GDT_Int32 : GDT_Float32;
        void* data = nullptr;
        try {
            if (kind_ == CellKind::Int32) {
                burnt->integers.assign(cells, kIntNoData);
                data = burnt->integers.data();
            } else {
                burnt->floats.assign(cells, kFloatNoData);
                data = burnt->floats.data();
            }
        } catch (const std::length_error&) {
            throw std::bad_alloc();
        }
        double transform[6] = {grid.xmin, grid.cellSize, 0, grid.ymax, 0, -grid.cellSize};

        // A field's values are burnt from the layer while the polygons are checked: GDAL's
        // rasteriser takes invalid polygons as the peer tool does, and the cells of a failed
        // check are dropped. GDAL's reason is read on the thread that burnt.
        CPLErr err = CE_None;
        std::string burnReason;
        std::exception_ptr burnError;
        auto burnLayer = [&] {
            try {
                BurnLayer(data, type, grid, transform, err, burnReason);
            } catch (...) {
                burnError = std::current_exception();
            }
        };
        struct Join {
            std::thread thread;
            ~Join() {
                if (thread.joinable()) thread.join();
            }
        } burner;
        if (field_ >= 0 && read) {
            try {
                burner.thread = std::thread(burnLayer);
            } catch (const std::system_error&) {
                // No thread to be had: burnt below, after the check.
            }
        }
        std::vector<uint8_t> valid(geometries.items.size());
        ParallelFor(valid.size(), [&](size_t index) {
            df::QuietOgr quiet;   // per thread: GEOS's notes on a bad ring are not printed
            OGRGeometryH geometry = geometries.items[index];
            valid[index] = IsSimpleAxisRing(geometry) || OGR_G_IsValid(geometry) ? 1 : 0;
        });
        const bool burning = burner.thread.joinable();
        if (burning) burner.thread.join();
        const auto invalid = std::find(valid.begin(), valid.end(), uint8_t{0});
        if (invalid != valid.end())
            FailArgument("SHAPEGRID", "shape error",
                         source_->Path() + " #" + std::to_string(geometries.fids[static_cast<size_t>(invalid - valid.begin())]));
        if (!read) FailText("SHAPEGRID", reason);
        ctx.CheckBreak();

        if (field_ >= 0) {
            geometries.Free();
            if (!burning) burnLayer();
            if (burnError) std::rethrow_exception(burnError);
            if (err != CE_None) FailText("SHAPEGRID", burnReason);
        } else if (!geometries.items.empty()) {
            // The feature id as the value: the geometries read above, each with its id, burnt
            // through an in-memory grid over the cells.
            df::QuietOgr quiet;
            GDALDriverH mem = GDALGetDriverByName("MEM");
            if (!mem) FailText("SHAPEGRID", "the in-memory raster format is missing");
            Dataset over(GDALCreate(mem, "", grid.columns, grid.rows, 0, GDT_Unknown, nullptr));
            if (!over) FailText("SHAPEGRID", dravis::GdalReason("cannot create the in-memory grid"));
            char pointer[64] = {};
            CPLPrintPointer(pointer, data, static_cast<int>(sizeof pointer) - 1);
            CPLStringList bandOptions;
            bandOptions.SetNameValue("DATAPOINTER", pointer);
            if (GDALAddBand(over.get(), type, bandOptions.List()) != CE_None ||
                GDALSetGeoTransform(over.get(), transform) != CE_None)
                FailText("SHAPEGRID", dravis::GdalReason("cannot set up the in-memory grid"));
            int bands[1] = {1};
            std::vector<double> values(geometries.fids.begin(), geometries.fids.end());
            err = GDALRasterizeGeometries(over.get(), 1, bands, static_cast<int>(geometries.items.size()),
                                          geometries.items.data(), nullptr, nullptr, values.data(), nullptr, nullptr,
                                          nullptr);
            if (err == CE_None) {
                CPLErrorReset();
                over.reset();   // the cells are ours; the grid over them goes first
                if (CPLGetLastErrorType() >= CE_Failure) err = CE_Failure;
            }
            if (err != CE_None) FailText("SHAPEGRID", dravis::GdalReason("the features could not be burnt"));
        }
        return burnt;
    }

    std::unique_ptr<df::FeatureSource> source_;
    int field_;
    CellKind kind_;
    double cellSize_;
    std::shared_ptr<const Burnt> burnt_;
};

const bool s_shapegrid = RegisterFunction({
    "SHAPEGRID", 2, 3,
    {{kKeyword, {}}, {kKeyword | kDefault, {}}, {kNumber | kDefault, {}}},
    TypeRule::FromBuilder,
    [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
        auto source = OpenFeatureArgument("SHAPEGRID", args[0].text, df::GeometryKind::Polygon);
        int field = -1;
        CellKind kind = CellKind::Int32;
        std::string fieldName = args[1].kind == kDefault ? "" : args[1].text;
        for (char& c : fieldName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!fieldName.empty() && fieldName != "SHAPE") {
            field = source->FieldIndex(args[1].text);
            if (field < 0) FailArgument("SHAPEGRID", "not item", args[1].text);
            const OGRFieldType fieldType = source->FieldType(field);
            if (fieldType == OFTReal) kind = CellKind::Float32;
            else if (fieldType != OFTInteger && fieldType != OFTInteger64) FailArgument("SHAPEGRID", "item type", args[1].text);
        }
        double cell = 0;
        if (args.size() > 2 && args[2].kind == kNumber) {
            cell = args[2].number;
            if (!(cell > 0) || !std::isfinite(cell)) FailArgument("SHAPEGRID", "invalid cell size", args[2].text);
        }
        return std::make_unique<ShapeGridNode>(std::move(source), field, kind, cell);
    }});

// Base of the grid-to-feature conversions: the input grid read whole once the grid is set.
class GridToFeaturesNode : public Node, public OwnOutputNode {
public:
    GridToFeaturesNode(std::string name, NodePtr child) : name_(std::move(name)) { Adopt(std::move(child)); }
    CellKind type() const override { return Child(0).type(); }
    std::string Name() const override { return name_; }
    void Read(EvalContext&, int32_t, int32_t, Strip&) override {
        FailText(name_, "writes features, not cells");
    }
    void CheckTarget(const std::string& target) const override { CheckShapefileTarget(name_, target); }

protected:
    std::unique_ptr<df::FeatureSink> MakeSink(const std::string& target, OGRwkbGeometryType type,
                                              std::vector<df::FieldSpec> fields, const AnalysisGrid& grid) const {
        std::string reason;
        auto sink = df::FeatureSink::Create(target, type, std::move(fields), grid.wkt, reason);
        if (!sink) FailArgument(name_, "create file", target + " (" + reason + ")");
        return sink;
    }
    void Commit(df::FeatureSink& sink, const std::string& target) const {
        std::string reason;
        if (!sink.Commit(reason)) FailText(name_, "cannot write " + target + " (" + reason + ")");
    }
    std::string name_;
};

class GridPointShapeNode final : public GridToFeaturesNode {
public:
    explicit GridPointShapeNode(NodePtr child) : GridToFeaturesNode("GRIDPOINTSHAPE", std::move(child)) {}
    void WriteOutput(EvalContext& ctx, const std::string& target, Node* mask) override {
        const AnalysisGrid& grid = ctx.Grid();
        const Strip maskCells = ReadMask(mask, ctx);
        const bool isInteger = type() == CellKind::Int32;
        auto sink = MakeSink(target, wkbPoint,
                             {{"POINTID", OFTInteger, 9, 0}, {"GRID_CODE", isInteger ? OFTInteger : OFTReal, isInteger ? 9 : 19, isInteger ? 0 : 8}},
                             grid);
        ProgressRun progress(name_, grid.rows);
        Strip strip;
        int64_t pointId = 0;
        OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint);
        struct Free {
            OGRGeometryH g;
            ~Free() { OGR_G_DestroyGeometry(g); }
        } freePoint{point};
        for (int32_t row = 0; row < grid.rows; ++row) {
            Child(0).Read(ctx, row, 1, strip);
            ApplyMask(maskCells, strip);
            for (int32_t column = 0; column < grid.columns; ++column) {
                if (!strip.valid[static_cast<size_t>(column)]) continue;
                OGR_G_SetPoint_2D(point, 0, grid.CellCentreX(column), grid.CellCentreY(row));
                std::string reason;
                if (!sink->Add(point, {static_cast<double>(++pointId), strip.values[static_cast<size_t>(column)]}, reason))
                    FailText(name_, reason);
            }
            progress.Step(ctx);
        }
        Commit(*sink, target);
    }
};

const bool s_gridpointshape = RegisterFunction({
    "GRIDPOINTSHAPE", 1, 1, {{kExpression, {}}}, TypeRule::FromBuilder,
    [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
        return std::make_unique<GridPointShapeNode>(std::move(args[0].node));
    }});

std::vector<quennet::Point> RingPoints(OGRGeometryH ring) {
    std::vector<quennet::Point> points;
    for (int index = 0; index < OGR_G_GetPointCount(ring); ++index)
        points.push_back({OGR_G_GetX(ring, index), OGR_G_GetY(ring, index)});
    return points;
}

class GridShapeNode final : public GridToFeaturesNode {
public:
    GridShapeNode(NodePtr child, bool weed) : GridToFeaturesNode("GRIDSHAPE", std::move(child)), weed_(weed) {}
    void WriteOutput(EvalContext& ctx, const std::string& target, Node* mask) override {
        const AnalysisGrid& grid = ctx.Grid();
        MemoryLayer polygons = MakeMemoryLayer(name_, wkbPolygon, {{"GRIDCODE", OFTInteger}});
        RunOnGrid(name_, Child(0), mask, ctx, true, 1, "the regions could not be traced", [&](GDALRasterBandH band) {
            return GDALPolygonize(band, GDALGetMaskBand(band), polygons.layer, 0, nullptr, nullptr, nullptr);
        });
        ctx.CheckBreak();
        auto sink = MakeSink(target, wkbPolygon, {{"ID", OFTInteger, 9, 0}, {"GRIDCODE", OFTInteger, 9, 0}}, grid);
        int64_t id = 0;
        ForEachMemoryFeature(polygons, name_, ctx, [&](OGRFeatureH feature) {
            OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
            OGRGeometryH written = geometry;
            OGRGeometryH weeded = nullptr;
            if (weed_ && geometry) weeded = written = Weed(geometry, grid.cellSize / 2);
            std::string reason;
            const bool ok = sink->Add(written, {static_cast<double>(++id), static_cast<double>(OGR_F_GetFieldAsInteger(feature, 0))}, reason);
            if (weeded) OGR_G_DestroyGeometry(weeded);
            if (!ok) FailText(name_, reason);
        });
        Commit(*sink, target);
    }

private:
    static OGRGeometryH Weed(OGRGeometryH polygon, double tolerance) {
        OGRGeometryH out = OGR_G_CreateGeometry(wkbPolygon);
        for (int ringIndex = 0; ringIndex < OGR_G_GetGeometryCount(polygon); ++ringIndex) {
            const std::vector<quennet::Point> ring =
                quennet::SimplifyRing(RingPoints(OGR_G_GetGeometryRef(polygon, ringIndex)), tolerance);
            if (ring.size() < 4) {
                if (ringIndex == 0) { OGR_G_DestroyGeometry(out); return OGR_G_Clone(polygon); }   // keep a tiny region whole
                continue;
            }
            OGRGeometryH linear = OGR_G_CreateGeometry(wkbLinearRing);
            for (const quennet::Point& point : ring) OGR_G_AddPoint_2D(linear, point.x, point.y);
            OGR_G_AddGeometryDirectly(out, linear);
        }
        return out;
    }
    bool weed_;
};

const bool s_gridshape = RegisterFunction({
    "GRIDSHAPE", 1, 2, {{kExpression, {}}, {kKeyword | kDefault, {"WEED", "NOWEED"}}}, TypeRule::FromBuilder,
    [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
        if (args[0].node->type() != CellKind::Int32) FailArgument("GRIDSHAPE", "integer grid only", args[0].node->Name());
        const bool weed = args.size() > 1 && args[1].kind == kKeyword && args[1].text == "WEED";
        return std::make_unique<GridShapeNode>(std::move(args[0].node), weed);
    }});

}  // namespace
}  // namespace dalk::eval::functions::features
