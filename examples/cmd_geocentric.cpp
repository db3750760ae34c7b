// dalkhost geocentric DEM.tif [--zfactor F] [--threads N] [-o points.csv]
//
// Every valid cell of an elevation raster as an earth-centred point (x, y, z in the
// spheroid's unit) through the library's geocentric points of a pixel block. Writes CSV
// lines "column,row,x,y,z" (to the file, committed by rename, or to standard output).
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "filters/geocentric_points.h"

#include <dlfcn.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace dalkhost::cli;
using GeocentricFn = HRESULT (*)(IPnt*, IPixelBlock*, IRasterProps*, ISpatialReference*, double, PointXYZ*, LONG,
                                 LONG, int32_t);

// Gives four decimals, so 12.34567 becomes "12.3457". to_chars ignores the locale and writes a
// point, so a decimal comma cannot split a CSV column.
std::string Csv(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    return std::string(buf, res.ptr);
}

Subcommand GeocentricCommand() {
    Subcommand command;
    command.name = "geocentric";
    command.synopsis = "geocentric DEM.tif [--zfactor F] [--threads N] [-o points.csv]";
    command.summary = "earth-centred points of every valid cell of an elevation raster";
    command.description =
        "Turns every valid cell of an elevation raster into an earth-centred point (x, y, z in the spheroid's unit,\n"
        "height = value * F) with the library's geocentric points of a pixel block, and writes CSV lines\n"
        "\"column,row,x,y,z\" to standard output or to the file given with -o.";
    // The limits are the lowest and highest finite doubles, so the range excludes no finite
    // factor, not even 0 or a negative one.
    command.options = {NumberOption("--zfactor", "F", "heights are the cell values times F (default 1)", -1.7976931348623157e308,
                                    1.7976931348623157e308),
                       TextOption("-o", "points.csv", "write the points to this CSV file")};
    command.minPositionals = command.maxPositionals = 1;
    command.example = "dalkhost geocentric dem.tif --zfactor 0.3048 -o points.csv";
    command.features = kOutputs | kThreads;
    return command;
}

// All points are computed in memory before the first line is written, so a failed conversion
// leaves no partial CSV. Without -o, standard output carries only the CSV; the closing count is
// printed just for a file.
int RunGeocentric(Context& ctx) {
    const std::string input = ctx.Positional(0), out = ctx.Text("-o");
    const double zFactor = ctx.Number("--zfactor", 1.0);
    ctx.AddInput(input);
    const std::string staged = out.empty() ? std::string() : ctx.Output(out, OutputKind::Table);
    auto convert = reinterpret_cast<GeocentricFn>(dlsym(ctx.lib.handle, "dalkGeocentricPoints"));
    if (!convert) return ctx.Fail("the library exports no geocentric points");
    dalkhost::WholeRaster whole;
    if (int failed = dalkhost::ReadWholeRaster(ctx, input, &whole)) return failed;
    const LONG width = whole.width, height = whole.height;
    ComPtr<ISpatialReference> sr;
    whole.props->get_SpatialReference(&sr);
    // One slot per cell, row by row: with a width of 100, column 5 of row 2 is at 2 * 100 + 5 =
    // 205. The write loop relies on the same order.
    std::vector<PointXYZ> points(size_t(width) * size_t(height));
    // The block covers the whole raster, hence the origin (0, 0). The temporary point lives until
    // the call returns, so passing its raw pointer is sound.
    const HRESULT hr = convert(dalk::host::CreatePnt(0, 0).Get(), whole.block.Get(), whole.props.Get(), sr.Get(), zFactor,
                               points.data(), width, height, ctx.Threads());
    if (FAILED(hr)) return ctx.Fail("cannot make the points of '" + input + "'", hr);
    FILE* file = staged.empty() ? stdout : std::fopen(staged.c_str(), "w");
    if (!file) return ctx.Fail("cannot write '" + out + "': " + std::strerror(errno));
    size_t written = 0;
    bool ok = std::fprintf(file, "column,row,x,y,z\n") > 0;
    // Testing ok in both loops stops the output at the first failed write.
    for (LONG r = 0; r < height && ok; ++r) {
        for (LONG c = 0; c < width && ok; ++c) {
            const PointXYZ& p = points[size_t(r) * size_t(width) + size_t(c)];
            // Invalid cells get no line, so rows may be missing from the CSV; the column and row
            // on each line identify the cell.
            if (!p.valid) continue;
            ok = std::fprintf(file, "%d,%d,%s,%s,%s\n", c, r, Csv(p.x).c_str(), Csv(p.y).c_str(), Csv(p.z).c_str()) > 0;
            ++written;
        }
    }
    // Standard output is flushed but not closed; the flush brings out errors on text still
    // buffered.
    if (staged.empty()) return ok && std::fflush(stdout) == 0 ? 0 : ctx.Fail("cannot write the points to standard output");
    // fclose comes first in the expression so that the file is closed even when an earlier write
    // failed.
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) return ctx.Fail("cannot write '" + out + "': " + std::strerror(errno));
    // S_FALSE passes the FAILED test above, so a partial projection still counts as success and is
    // only noted here.
    std::printf("wrote %zu points to %s%s\n", written, out.c_str(), hr == S_FALSE ? " (some cells not projected)" : "");
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(GeocentricCommand, RunGeocentric);
