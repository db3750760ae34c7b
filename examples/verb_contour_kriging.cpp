// dalkhost grid|band contour-points DEM X,Y ...: the contour line of DEM through each point,
// as the grid object or the band traces it, one line per point: "X,Y: level V, N vertices:
// x y, x y, ..." or, where no line passes, "X,Y: value V" (the cell's value, -9999 outside).
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/band_tree.h"
#include "examples/cli.h"
#include "examples/grid_tree.h"

#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/geometry_bag.h"
#include "platform/host/table/table_host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/wks.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace dalkhost::cli;

bool ParseNumber(const std::string& text, double& value) {
    if (text.empty() || text.find_first_of(" \t") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

// The points of positionals 2...; refuses a word that is not X,Y.
std::vector<ComPtr<IPoint>> ParsePoints(Context& ctx) {
    std::vector<ComPtr<IPoint>> points;
    for (size_t i = 2; i < ctx.Positionals().size(); ++i) {
        const std::string& word = ctx.Positional(i);
        const size_t comma = word.find(',');
        double x = 0, y = 0;
        if (comma == std::string::npos || !ParseNumber(word.substr(0, comma), x) ||
            !ParseNumber(word.substr(comma + 1), y))
            ctx.Refuse("a point is X,Y, not '" + word + "'");
        ComPtr<IPoint> point;
        if (FAILED(YbCreateInstance(dalk::host::table::CLSID_GeometryPoint, nullptr, 23, uuidof<IPoint>(),
                                    point.AsVoid())) || !point)
            return {};
        point->PutCoords(x, y);
        points.push_back(point);
    }
    return points;
}

// The shortest text that reads back as the same double (and fast: lines run to 10^5 vertices).
std::string Number(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Traces every point on `face` over `operand` and prints its line.
template <class Face, class Operand>
int TracePoints(Context& ctx, Face* face, Operand* operand, const std::vector<ComPtr<IPoint>>& points) {
    for (const auto& point : points) {
        double x = 0, y = 0, value = 0;
        point->QueryCoords(&x, &y);
        ComPtr<IPolyline> line;
        HRESULT hr = face->ContourThroughPoint(operand, point.Get(), &line, &value);
        if (FAILED(hr)) {
            const std::string errors = dalkhost::TakeMessageErrors(ctx);
            return ctx.Fail(errors.empty() ? "no contour could be traced" : errors, hr);
        }
        std::string text = Number(x) + "," + Number(y) + ": ";
        if (!line) {
            std::printf("%svalue %s\n", text.c_str(), Number(value).c_str());
            continue;
        }
        ComPtr<IPointCollection> vertices;
        LONG n = 0;
        if (SUCCEEDED(QueryTo(line.Get(), &vertices))) vertices->get_PointCount(&n);
        std::vector<WKSPoint> xy(static_cast<size_t>(n));
        if (n > 0) vertices->QueryWKSPoints(0, n, xy.data());
        text += "level " + Number(value) + ", " + std::to_string(n) + " vertices:";
        for (size_t k = 0; k < xy.size(); ++k) text += (k ? ", " : " ") + Number(xy[k].X) + " " + Number(xy[k].Y);
        std::printf("%s\n", text.c_str());
    }
    return 0;
}

// The DEM and the points checked, and the environment of the window options; null after a
// failure (its exit code in `failed`).
ComPtr<IRasterAnalysisEnvironment> Prepare(Context& ctx, std::vector<ComPtr<IPoint>>& points, int& failed) {
    const std::string dem = ctx.Positional(1);
    points = ParsePoints(ctx);
    ctx.AddInput(dem);
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, dem, failed);
    if (!environment) return {};
    ComPtr<IRasterDataset> probe;
    if (HRESULT hr = dalk::host::OpenRasterDataset(dem, &probe); FAILED(hr)) {
        failed = ctx.FailOpen(dem, hr, Want::Raster);
        return {};
    }
    return environment;
}

int RunGridContourPoints(Context& ctx) {
    std::vector<ComPtr<IPoint>> points;
    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = Prepare(ctx, points, failed);
    if (!environment) return failed;
    ComPtr<IGrid> operand, face;
    HRESULT hr = dalkhost::BindGrid(ctx, ctx.Positional(1), environment.Get(), operand);
    if (SUCCEEDED(hr)) hr = dalkhost::cli::CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, face);
    if (SUCCEEDED(hr)) hr = face->putref_Environment(environment.Get());
    if (FAILED(hr)) return ctx.Fail("the grid could not be made", hr);
    return TracePoints(ctx, face.Get(), operand.Get(), points);
}

int RunBandContourPoints(Context& ctx) {
    std::vector<ComPtr<IPoint>> points;
    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = Prepare(ctx, points, failed);
    if (!environment) return failed;
    dalkhost::BandTree tree(ctx, environment.Get());
    ComPtr<IVUBand> bound, face;
    HRESULT hr = tree.Start("");
    // The operand is the raster's symbol through a band bound to it; the face another such band.
    if (SUCCEEDED(hr)) hr = tree.Wrap(ctx.Positional(1), bound);
    if (SUCCEEDED(hr)) hr = tree.Wrap(ctx.Positional(1), face);
    if (SUCCEEDED(hr)) hr = face->putref_Environment(environment.Get());
    ComPtr<IVUSymbol> operand;
    if (SUCCEEDED(hr)) hr = bound->get_Symbol(&operand);
    if (FAILED(hr)) return ctx.Fail("the band could not be made", hr);
    return TracePoints(ctx, face.Get(), operand.Get(), points);
}

const char kContourSummary[] =
    "the contour line of DEM through each point X,Y (the level is DEM's bilinear value there): \"X,Y: level V,\n"
    "      N vertices: x y, ...\", or \"X,Y: value V\" where none passes (the cell's value, 0 outside)";

dalkhost::AnalysisVerb GridContourVerb() {
    return {"grid", "contour-points", "contour-points DEM X,Y ...", kContourSummary, {}, 2, 100000, RunGridContourPoints};
}
dalkhost::AnalysisVerb BandContourVerb() {
    return {"band", "contour-points", "contour-points DEM X,Y ...", kContourSummary, {}, 2, 100000, RunBandContourPoints};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(GridContourVerb);
DALKHOST_ANALYSIS_VERB(BandContourVerb);
