// Slope, Aspect and Hillshade of a surface, through GDAL's DEM processing:
//   Slope(G[, zfactor[, DEGREE | PERCENTRISE]])   degrees (default) or percent rise
//   Aspect(G)                                     degrees clockwise from north; flat cells NoData
//   Hillshade(G[, azimuth[, altitude[, zfactor]]])  1-255, defaults 315 and 45 degrees
// "#" takes an argument's default. Each strip is handed to GDAL with one row of halo above
// and below as an in-memory dataset on the analysis grid's geotransform, so a strip's cells
// come out as they would from the whole grid. Options: Horn's method (GDAL's default);
// -compute_edges, so that the window's border and cells next to NoData get values as GDAL
// estimates them instead of a NoData ring; -s 1/zfactor for slope (GDAL's scale divides
// the horizontal distance, which multiplies the heights by zfactor), -z for hillshade.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/functions.h"

#include <cpl_error.h>
#include <gdal.h>
#include <gdal_utils.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

namespace dalk::eval::functions {
namespace {

enum class Surface { Slope, Aspect, Hillshade };

struct DatasetCloser {
    void operator()(GDALDatasetH dataset) const {
        if (dataset) GDALClose(dataset);
    }
};
using Dataset = std::unique_ptr<std::remove_pointer_t<GDALDatasetH>, DatasetCloser>;

struct OptionsFree {
    void operator()(GDALDEMProcessingOptions* options) const { GDALDEMProcessingOptionsFree(options); }
};

// GDAL's messages become the statement's failure text; nothing is printed.
struct QuietErrors {
    QuietErrors() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietErrors() { CPLPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

std::string Number(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

class SurfaceNode final : public Node {
public:
    SurfaceNode(std::string name, Surface surface, NodePtr child, std::vector<std::string> options)
        : name_(std::move(name)), surface_(surface), options_(std::move(options)) {
        Adopt(std::move(child));
    }

    CellKind type() const override { return surface_ == Surface::Hillshade ? CellKind::Int32 : CellKind::Float32; }
    std::string Name() const override { return name_; }
    // Each tree makes GDAL datasets of its own; GDAL's error state is per thread.
    bool ReadsHalo() const override { return true; }

    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        const AnalysisGrid& grid = ctx.Grid();
        const int32_t first = std::max(0, row0 - 1), last = std::min(grid.rows, row0 + rows + 1);
        out.Reset(row0, rows, grid.columns);
        std::fill(out.valid.begin(), out.valid.end(), uint8_t{0});
        if (last <= first) return;   // the strip lies outside the window
        Child(0).Read(ctx, first, last - first, halo_);

        static std::once_flag registered;
        std::call_once(registered, [] { GDALAllRegister(); });
        GDALDriverH mem = GDALGetDriverByName("MEM");
        if (!mem) Fail("the in-memory raster format is missing");
        QuietErrors quiet;
        Dataset source(GDALCreate(mem, "", grid.columns, last - first, 1, GDT_Float64, nullptr));
        if (!source) Fail(dravis::GdalReason("cannot create the in-memory surface"));
        double transform[6] = {grid.xmin, grid.cellSize, 0, grid.ymax - first * grid.cellSize, 0, -grid.cellSize};
        GDALRasterBandH band = GDALGetRasterBand(source.get(), 1);
        if (GDALSetGeoTransform(source.get(), transform) != CE_None ||
            GDALSetRasterNoDataValue(band, kSourceNoData) != CE_None)
            Fail(dravis::GdalReason("cannot set up the in-memory surface"));
        for (size_t cell = 0; cell < halo_.CellCount(); ++cell)
            if (!halo_.valid[cell]) halo_.values[cell] = kSourceNoData;
        if (GDALRasterIO(band, GF_Write, 0, 0, grid.columns, last - first, halo_.values.data(), grid.columns,
                         last - first, GDT_Float64, 0, 0) != CE_None)
            Fail(dravis::GdalReason("cannot write the in-memory surface"));

        std::vector<std::string> words = {"-of", "MEM", "-compute_edges"};
        words.insert(words.end(), options_.begin(), options_.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::unique_ptr<GDALDEMProcessingOptions, OptionsFree> options(GDALDEMProcessingOptionsNew(argv.data(), nullptr));
        if (!options) Fail(dravis::GdalReason("bad surface options"));
        const char* processing = surface_ == Surface::Slope ? "slope" : surface_ == Surface::Aspect ? "aspect" : "hillshade";
        int usageError = 0;
        Dataset result(GDALDEMProcessing("", source.get(), processing, nullptr, options.get(), &usageError));
        if (!result || usageError) Fail(dravis::GdalReason("the surface could not be computed"));

        GDALRasterBandH resultBand = GDALGetRasterBand(result.get(), 1);
        int hasNoData = 0;
        const double noData = GDALGetRasterNoDataValue(resultBand, &hasNoData);
        if (GDALRasterIO(resultBand, GF_Read, 0, row0 - first, grid.columns, rows, out.values.data(), grid.columns,
                         rows, GDT_Float64, 0, 0) != CE_None)
            Fail(dravis::GdalReason("cannot read the computed surface"));
        for (size_t cell = 0; cell < out.CellCount(); ++cell)
            out.valid[cell] = !(hasNoData && out.values[cell] == noData) && !std::isnan(out.values[cell]);
    }

private:
    static constexpr double kSourceNoData = -3.4028234663852886e38;   // -FLT_MAX, exact in float and double

    [[noreturn]] void Fail(const std::string& reason) const {
        throw EngineError(MessageKind::ErrorText, name_ + ": " + reason, {}, name_);
    }

    std::string name_;
    Surface surface_;
    std::vector<std::string> options_;
    Strip halo_;
};

// The number at args[index], or fallback when it is missing or "#".
double NumberArg(const std::vector<Arg>& args, size_t index, double fallback) {
    return index < args.size() && args[index].kind == kNumber ? args[index].number : fallback;
}

double ZFactor(BuildContext& ctx, const std::vector<Arg>& args, size_t index) {
    const double z = NumberArg(args, index, 1.0);
    if (!(z > 0) || !std::isfinite(z)) ctx.Fail(MessageKind::ErrorText, ctx.FunctionName() + ": the z factor must be above 0");
    return z;
}

const ArgSpec kNumberOrDefault{kNumber | kDefault, {}};

const bool s_slope = RegisterFunction({
    "Slope", 1, 3,
    {{kExpression, {}}, kNumberOrDefault, {kKeyword | kDefault, {"DEGREE", "PERCENTRISE"}}},
    TypeRule::Float,
    [](BuildContext& ctx, std::vector<Arg>& args) -> NodePtr {
        std::vector<std::string> options = {"-s", Number(1.0 / ZFactor(ctx, args, 1))};
        if (args.size() > 2 && args[2].kind == kKeyword && args[2].text == "PERCENTRISE") options.push_back("-p");
        return std::make_unique<SurfaceNode>(ctx.FunctionName(), Surface::Slope, std::move(args[0].node), options);
    }});

const bool s_aspect = RegisterFunction({
    "Aspect", 1, 1, {{kExpression, {}}}, TypeRule::Float,
    [](BuildContext& ctx, std::vector<Arg>& args) -> NodePtr {
        return std::make_unique<SurfaceNode>(ctx.FunctionName(), Surface::Aspect, std::move(args[0].node),
                                             std::vector<std::string>{});
    }});

const bool s_hillshade = RegisterFunction({
    "Hillshade", 1, 4,
    {{kExpression, {}}, kNumberOrDefault, kNumberOrDefault, kNumberOrDefault},
    TypeRule::Integer,
    [](BuildContext& ctx, std::vector<Arg>& args) -> NodePtr {
        std::vector<std::string> options = {"-az", Number(NumberArg(args, 1, 315.0)), "-alt",
                                            Number(NumberArg(args, 2, 45.0)), "-z", Number(ZFactor(ctx, args, 3))};
        return std::make_unique<SurfaceNode>(ctx.FunctionName(), Surface::Hillshade, std::move(args[0].node), options);
    }});

}  // namespace
}  // namespace dalk::eval::functions
