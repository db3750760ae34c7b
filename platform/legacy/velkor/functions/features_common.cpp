#include "platform/legacy/velkor/functions/features_common.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/gridio_slots.h"

#include <cpl_error.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <filesystem>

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

Dataset GridDataset(const std::string& function, const AnalysisGrid& grid, const Strip& whole, bool isInteger) {
    GDALAllRegister();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    if (!mem) FailText(function, "the in-memory raster format is missing");
    df::QuietOgr quiet;
    Dataset dataset(GDALCreate(mem, "", grid.columns, grid.rows, 1, isInteger ? GDT_Int32 : GDT_Float64, nullptr));
    if (!dataset) FailText(function, dravis::GdalReason("cannot create the in-memory grid"));
    double transform[6] = {grid.xmin, grid.cellSize, 0, grid.ymax, 0, -grid.cellSize};
    GDALRasterBandH band = GDALGetRasterBand(dataset.get(), 1);
    const double noData = isInteger ? static_cast<double>(kIntNoData) : static_cast<double>(kFloatNoData);
    if (GDALSetGeoTransform(dataset.get(), transform) != CE_None || GDALSetRasterNoDataValue(band, noData) != CE_None)
        FailText(function, dravis::GdalReason("cannot set up the in-memory grid"));
    if (!grid.wkt.empty()) GDALSetProjection(dataset.get(), grid.wkt.c_str());
    std::vector<double> cells(whole.values);
    for (size_t cell = 0; cell < cells.size(); ++cell)
        if (!whole.valid[cell]) cells[cell] = noData;
    if (GDALRasterIO(band, GF_Write, 0, 0, grid.columns, grid.rows, cells.data(), grid.columns, grid.rows, GDT_Float64,
                     0, 0) != CE_None)
        FailText(function, dravis::GdalReason("cannot write the in-memory grid"));
    return dataset;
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
    const bool symbol = df::FeatureSource::IsSymbolName(name);  // the library's, read by slot
    if (!symbol && (layer.kind != dravis::LayerName::Kind::File || !std::filesystem::exists(layer.key, ec)))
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
