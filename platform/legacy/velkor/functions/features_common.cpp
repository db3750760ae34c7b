#include "platform/legacy/velkor/functions/features_common.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/velkor/eval/runner.h"

#include <cpl_error.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace dalk::eval::functions::features {
namespace df = dalk::features;

void FailText(const std::string& function, const std::string& reason) {
    throw EngineError(MessageKind::ErrorText, function + ": " + reason, {}, function);
}

void FailArgument(const std::string& function, const std::string& keyword, const std::string& word) {
    throw EngineError(MessageKind::Argument, keyword, {word}, function);
}

ProgressRun::ProgressRun(const std::string& title, int32_t steps) : m_steps(std::max(1, steps)) {
    if (auto hook = GridIoSlot<dravis_slots::kProgress>()) hook(-1, title.c_str(), 0, m_steps);
}

ProgressRun::~ProgressRun() {
    if (!m_open) return;
    if (auto hook = GridIoSlot<dravis_slots::kProgress>()) hook(-2, "", 0, 0);
}

void ProgressRun::Step(EvalContext& ctx) {
    if (m_step < m_steps)
        if (auto hook = GridIoSlot<dravis_slots::kProgress>()) hook(++m_step, "", 0, m_steps);
    try {
        ctx.CheckBreak();
    } catch (...) {
        m_open = false;
        throw;
    }
}

namespace {

Dataset MemoryGrid(const std::string& function, const AnalysisGrid& grid, GDALDataType type, double noData) {
    GDALAllRegister();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    if (!mem) FailText(function, "the in-memory raster format is missing");
    df::QuietOgr quiet;
    Dataset dataset(GDALCreate(mem, "", grid.columns, grid.rows, 1, type, nullptr));
    if (!dataset) FailText(function, dravis::GdalReason("cannot create the in-memory grid"));
    double transform[6] = {grid.xmin, grid.cellSize, 0, grid.ymax, 0, -grid.cellSize};
    if (GDALSetGeoTransform(dataset.get(), transform) != CE_None ||
        GDALSetRasterNoDataValue(GDALGetRasterBand(dataset.get(), 1), noData) != CE_None)
        FailText(function, dravis::GdalReason("cannot set up the in-memory grid"));
    if (!grid.wkt.empty()) GDALSetProjection(dataset.get(), grid.wkt.c_str());
    return dataset;
}

bool IsFloat(double value) {
    return std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value;
}

constexpr int32_t kRowsPerPass = 64;

// Rows [0, rows) of a Float32 grid copied into a new Float64 one.
Dataset Widened(const std::string& function, const AnalysisGrid& grid, GDALDatasetH narrow, int32_t rows) {
    Dataset wide = MemoryGrid(function, grid, GDT_Float64, static_cast<double>(kFloatNoData));
    std::vector<double> cells;
    df::QuietOgr quiet;
    for (int32_t row = 0; row < rows; row += kRowsPerPass) {
        const int32_t count = std::min(kRowsPerPass, rows - row);
        cells.resize(static_cast<size_t>(count) * static_cast<size_t>(grid.columns));
        if (GDALRasterIO(GDALGetRasterBand(narrow, 1), GF_Read, 0, row, grid.columns, count, cells.data(), grid.columns,
                         count, GDT_Float64, 0, 0) != CE_None ||
            GDALRasterIO(GDALGetRasterBand(wide.get(), 1), GF_Write, 0, row, grid.columns, count, cells.data(),
                         grid.columns, count, GDT_Float64, 0, 0) != CE_None)
            FailText(function, dravis::GdalReason("cannot write the in-memory grid"));
    }
    return wide;
}

}  // namespace

Dataset HoldGrid(const std::string& function, Node& node, Node* mask, EvalContext& ctx, bool isInteger, double zFactor) {
    const AnalysisGrid& grid = ctx.Grid();
    const double noData = isInteger ? static_cast<double>(kIntNoData) : static_cast<double>(kFloatNoData);
    bool narrow = !isInteger;
    Dataset held = MemoryGrid(function, grid, isInteger ? GDT_Int32 : GDT_Float32, noData);
    Strip part, maskPart;
    for (int32_t row = 0; row < grid.rows; row += kRowsPerPass) {
        const int32_t rows = std::min(kRowsPerPass, grid.rows - row);
        node.Read(ctx, row, rows, part);
        if (mask) mask->Read(ctx, row, rows, maskPart);
        bool fits = true;
        for (size_t cell = 0; cell < part.CellCount(); ++cell) {
            double& value = part.values[cell];
            if (!part.valid[cell] || (mask && !maskPart.valid[cell])) {
                value = noData;
                continue;
            }
            if (isInteger) continue;
            value *= zFactor;
            fits = fits && IsFloat(value);
        }
        if (narrow && !fits) {
            held = Widened(function, grid, held.get(), row);
            narrow = false;
        }
        // GDAL converts to the grid's type as it would the whole grid in doubles.
        df::QuietOgr quiet;
        if (GDALRasterIO(GDALGetRasterBand(held.get(), 1), GF_Write, 0, row, grid.columns, rows, part.values.data(),
                         grid.columns, rows, GDT_Float64, 0, 0) != CE_None)
            FailText(function, dravis::GdalReason("cannot write the in-memory grid"));
        ctx.CheckBreak();
    }
    return held;
}

void ParallelFor(size_t count, const std::function<void(size_t)>& fn) {
    // A thread pays for itself only over some items.
    constexpr size_t kItemsPerWorker = 32;
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min({hardware, static_cast<size_t>(kMaxWorkers), count / kItemsPerWorker});
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorLock;
    auto work = [&] {
        for (size_t index; !failed.load() && (index = next.fetch_add(1)) < count;) {
            try {
                fn(index);
            } catch (...) {
                std::lock_guard guard(errorLock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t worker = 1; worker < workers; ++worker) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;   // fewer threads: the rest is done by those running
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
    if (error) std::rethrow_exception(error);
}

Strip ReadMask(Node* mask, EvalContext& ctx) {
    Strip whole;
    if (mask) ReadWhole(*mask, ctx, whole);
    return whole;
}

void ApplyMask(const Strip& mask, Strip& out) {
    if (mask.CellCount() == 0) return;
    for (int32_t row = 0; row < out.rows; ++row) {
        const int32_t gridRow = out.row0 + row;
        for (int32_t column = 0; column < out.columns; ++column)
            if (gridRow < 0 || gridRow >= mask.rows || !mask.valid[mask.Index(gridRow, column)])
                out.valid[out.Index(row, column)] = 0;
    }
}

MemoryLayer MakeMemoryLayer(const std::string& function, OGRwkbGeometryType type,
                            const std::vector<std::pair<std::string, OGRFieldType>>& fields) {
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName("Memory");
    if (!driver) FailText(function, "the in-memory feature format is missing");
    df::QuietOgr quiet;
    MemoryLayer out;
    out.dataset.reset(GDALCreate(driver, "", 0, 0, 0, GDT_Unknown, nullptr));
    if (!out.dataset) FailText(function, dravis::GdalReason("cannot create in-memory features"));
    out.layer = GDALDatasetCreateLayer(out.dataset.get(), "features", nullptr, type, nullptr);
    if (!out.layer) FailText(function, dravis::GdalReason("cannot create in-memory features"));
    for (const auto& [name, fieldType] : fields) {
        OGRFieldDefnH field = OGR_Fld_Create(name.c_str(), fieldType);
        const OGRErr err = OGR_L_CreateField(out.layer, field, TRUE);
        OGR_Fld_Destroy(field);
        if (err != OGRERR_NONE) FailText(function, dravis::GdalReason("cannot add a field"));
    }
    return out;
}

void ForEachMemoryFeature(const MemoryLayer& memory, const std::string& title, EvalContext& ctx,
                          const std::function<void(OGRFeatureH)>& fn) {
    const int64_t count = OGR_L_GetFeatureCount(memory.layer, TRUE);
    ProgressRun progress(title, static_cast<int32_t>(std::min<int64_t>(count, 1 << 30)));
    OGR_L_ResetReading(memory.layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(memory.layer)) {
        struct Free {
            OGRFeatureH f;
            ~Free() { OGR_F_Destroy(f); }
        } freeFeature{feature};
        fn(feature);
        progress.Step(ctx);
    }
}

std::unique_ptr<df::FeatureSource> OpenFeatureArgument(const std::string& function, const std::string& name,
                                                       df::GeometryKind kind) {
    const dravis::LayerName layer = dravis::ParseLayerName(name);
    std::error_code ec;
    if (layer.kind != dravis::LayerName::Kind::File || !std::filesystem::exists(layer.key, ec))
        FailArgument(function, "file not exist", name);
    std::string reason;
    auto source = df::FeatureSource::Open(name, reason);
    if (!source) FailArgument(function, "open file", name + " (" + reason + ")");
    if (source->Kind() != kind) FailArgument(function, "unsupport shape type", name);
    if (OGR_L_GetFeatureCount(source->Layer(), TRUE) == 0) FailArgument(function, "select no feature", name);
    return source;
}

void CheckShapefileTarget(const std::string& function, const std::string& target) {
    std::string extension = std::filesystem::path(target).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".shp") FailArgument(function, "create file", target);
}

OGRGeometryH LineGeometry(const std::vector<double>& xy) {
    OGRGeometryH line = OGR_G_CreateGeometry(wkbLineString);
    for (size_t at = 0; at + 1 < xy.size(); at += 2) OGR_G_AddPoint_2D(line, xy[at], xy[at + 1]);
    return line;
}

}  // namespace dalk::eval::functions::features
