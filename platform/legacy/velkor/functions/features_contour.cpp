// CONTOUR(G[, interval[, base | #[, zfactor | #]]]): contour lines of a surface through
// GDAL's contour generator, at base + k * interval of the values times zfactor (base 0,
// zfactor 1 by default). Lines carry ID and CONTOUR. They go to the library's writer
// callbacks when it installed them (the output is then its feature symbol), else to a
// shapefile of ours.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/output_hooks.h"
#include "platform/legacy/velkor/features/feature_sink.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"
#include "platform/legacy/velkor/functions/features_common.h"

#include <cpl_string.h>
#include <gdal_alg.h>

#include <charconv>
#include <cmath>

namespace dalk::eval::functions::features {
namespace {
namespace df = dalk::features;

// Without a precision argument, to_chars gives the shortest text that reads back as the same
// double, with a point whatever the locale: 0.1 becomes "0.1". No double needs more than 32
// characters in this form, so the result's error code is not looked at.
std::string Number(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

class ContourNode final : public Node, public OwnOutputNode {
public:
    ContourNode(NodePtr child, double interval, double base, double zFactor)
        : interval_(interval), base_(base), zFactor_(zFactor) {
        Adopt(std::move(child));
    }
    CellKind type() const override { return CellKind::Float32; }
    std::string Name() const override { return "CONTOUR"; }
    void Read(EvalContext&, int32_t, int32_t, Strip&) override { FailText("CONTOUR", "writes features, not cells"); }

    // A shapefile target is checked only while no callbacks are installed; otherwise the name is
    // the library's own and goes to its open callback as it stands.
    void CheckTarget(const std::string& target) const override {
        if (!df::InstalledContourCallbacks().Installed()) CheckShapefileTarget("CONTOUR", target);
    }

    // Traces every line into a memory layer first and opens the output only then, so a failed
    // trace or a break during it leaves the target untouched. With interval 10, base 5 and zfactor
    // 2, neighbouring cells of 4 and 9 count as 8 and 18, and a line with CONTOUR 15 runs between
    // them.
    void WriteOutput(EvalContext& ctx, const std::string& target, Node* mask) override {
        const AnalysisGrid& grid = ctx.Grid();
        MemoryLayer lines = MakeMemoryLayer("CONTOUR", wkbLineString, {{"ID", OFTInteger}, {"CONTOUR", OFTReal}});
        CPLStringList options;
        options.SetNameValue("LEVEL_INTERVAL", Number(interval_).c_str());
        options.SetNameValue("LEVEL_BASE", Number(base_).c_str());
        // The float is widened before it is printed, so the text names exactly its value; the
        // shortest digits of the float itself could read back as a different double.
        options.SetNameValue("NODATA", Number(static_cast<double>(kFloatNoData)).c_str());
        // Both options are positions in the field list given to MakeMemoryLayer above. Reordering
        // that list means changing them, and the index 1 read back below.
        options.SetNameValue("ID_FIELD", "0");
        options.SetNameValue("ELEV_FIELD", "1");
        RunOnGrid("CONTOUR", Child(0), mask, ctx, false, zFactor_, "the contours could not be traced", [&](GDALRasterBandH band) {
            return GDALContourGenerateEx(band, lines.layer, options.List(), nullptr, nullptr);
        });
        ctx.CheckBreak();
        // One copy serves open, point and close, so all three come from the same installed set.
        const df::ContourCallbacks callbacks = df::InstalledContourCallbacks();
        std::unique_ptr<df::FeatureSink> sink;
        if (callbacks.Installed()) {
            if (callbacks.open(target.c_str()) != 0) FailArgument("CONTOUR", "create file", target);
        } else {
            std::string reason;
            sink = df::FeatureSink::Create(target, wkbLineString, {{"ID", OFTInteger, 9, 0}, {"CONTOUR", OFTReal, 19, 8}},
                                           grid.wkt, reason);
            if (!sink) FailArgument("CONTOUR", "create file", target + " (" + reason + ")");
        }
        // The library's writer is closed on every way out.
        struct CloseWriter {
            // Null when a shapefile is written. The guard is built after open has succeeded, so a
            // failed open is not followed by close.
            SHAPEW_CloseFn close;
            ~CloseWriter() {
                if (close) close();
            }
        } closeWriter{callbacks.Installed() ? callbacks.close : nullptr};

        int32_t id = 0;
        std::vector<double> xy;
        ForEachMemoryFeature(lines, "CONTOUR", ctx, [&](OGRFeatureH feature) {
            OGRGeometryH line = OGR_F_GetGeometryRef(feature);
            const double level = OGR_F_GetFieldAsDouble(feature, 1);
            // Lines are numbered from 1 in the order of the memory layer; the ID that GDAL stored
            // there is not used.
            ++id;
            std::string reason;
            if (sink) {
                if (!sink->Add(line, {static_cast<double>(id), level}, reason)) FailText("CONTOUR", reason);
            } else {
                // The callback gets x and y in turn and the number of points, not of doubles:
                // three points make six doubles and a count of 3. The buffer is refilled for the
                // next line.
                xy.clear();
                for (int index = 0; index < OGR_G_GetPointCount(line); ++index) {
                    xy.push_back(OGR_G_GetX(line, index));
                    xy.push_back(OGR_G_GetY(line, index));
                }
                const int32_t result = callbacks.point(id, level, static_cast<int32_t>(xy.size() / 2), xy.data());
                if (result == -7) throw EngineError(MessageKind::Io, "out of memory");
                if (result != 0) FailText("CONTOUR", "the contour line could not be written to " + target + " (" + std::to_string(result) + ")");
            }
        });
        // Reached only when every line was added, since a failure above leaves by exception.
        // Callback output needs no commit and ends with CloseWriter.
        if (sink) {
            std::string reason;
            if (!sink->Commit(reason)) FailText("CONTOUR", "cannot write " + target + " (" + reason + ")");
        }
    }

private:
    double interval_, base_, zFactor_;
};

const ArgSpec kNumberOrDefault{kNumber | kDefault, {}};

const bool s_contour = RegisterFunction({
    "CONTOUR", 2, 4, {{kExpression, {}}, {kNumber, {}}, kNumberOrDefault, kNumberOrDefault}, TypeRule::FromBuilder,
    [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
        const double interval = args[1].number;
        // Written as a negation so that NaN, which compares false with everything, is refused
        // along with zero and negative intervals.
        if (!(interval > 0) || !std::isfinite(interval)) FailArgument("CONTOUR", "contour interval", args[1].text);
        // A "#" does not arrive as kNumber, so it takes the same default as an argument left out.
        const double base = args.size() > 2 && args[2].kind == kNumber ? args[2].number : 0.0;
        const double z = args.size() > 3 && args[3].kind == kNumber ? args[3].number : 1.0;
        // A negative factor is accepted and turns the surface upside down; zero would flatten it
        // to a single value.
        if (!std::isfinite(base) || !std::isfinite(z) || z == 0) FailArgument("CONTOUR", "invalid z factor", args.size() > 3 ? args[3].text : "");
        return std::make_unique<ContourNode>(std::move(args[0].node), interval, base, z);
    }});

}  // namespace
}  // namespace dalk::eval::functions::features
