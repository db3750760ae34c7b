// dalkhost geocentric DEM.tif [--zfactor F] [--threads N] [-o points.csv]
//
// Every valid cell of an elevation raster as an earth-centred point (x, y, z in the
// spheroid's unit) through the library's geocentric points of a pixel block. Writes CSV
// lines "column,row,x,y,z" (to the file, committed by rename, or to standard output).
#include "examples/command.h"
#include "examples/library.h"
#include "examples/raster_command_support.h"
#include "filters/geocentric_points.h"

#include <dlfcn.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using GeocentricFn = HRESULT (*)(IPnt*, IPixelBlock*, IRasterProps*, ISpatialReference*, double, PointXYZ*, LONG,
                                 LONG, int32_t);

std::string Csv(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    return std::string(buf, res.ptr);
}

int RunGeocentric(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::string input, out;
    double zFactor = 1.0, threads = 1.0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--zfactor" && i + 1 < args.size() && dalkhost::ParseNumber(args[i + 1], zFactor)) ++i;
        else if (args[i] == "--threads" && i + 1 < args.size() && dalkhost::ParseNumber(args[i + 1], threads)) ++i;
        else if (args[i] == "-o" && i + 1 < args.size()) out = args[++i];
        else if (input.empty()) input = args[i];
        else input.clear(), i = args.size();
    }
    if (input.empty() || threads < 1 || threads > 256) {
        std::fprintf(stderr, "usage: dalkhost geocentric DEM.tif [--zfactor F] [--threads N] [-o points.csv]\n");
        return 2;
    }
    auto convert = reinterpret_cast<GeocentricFn>(dlsym(lib.handle, "dalkGeocentricPoints"));
    if (!convert) {
        std::fprintf(stderr, "geocentric: the library exports no geocentric points\n");
        return 1;
    }
    std::vector<ComPtr<IRasterDataset>> datasets;
    if (!dalkhost::OpenRasters("geocentric", {input}, datasets)) return 1;
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(datasets[0].Get());
    ComPtr<IRasterProps> props;
    LONG width = 0, height = 0;
    if (!raster || FAILED(QueryTo(raster.Get(), &props)) || FAILED(props->get_Width(&width)) ||
        FAILED(props->get_Height(&height))) {
        std::fprintf(stderr, "geocentric: %s is not a raster\n", input.c_str());
        return 1;
    }
    ComPtr<ISpatialReference> sr;
    props->get_SpatialReference(&sr);
    ComPtr<IPixelBlock> block;
    HRESULT hr = raster->CreatePixelBlock(dalk::host::CreatePnt(width, height).Get(), &block);
    if (SUCCEEDED(hr)) hr = raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get());
    if (FAILED(hr)) {
        std::fprintf(stderr, "geocentric: cannot read %s (%s)\n", input.c_str(), dalkhost::FailureText(hr).c_str());
        return 1;
    }
    std::vector<PointXYZ> points(size_t(width) * size_t(height));
    hr = convert(dalk::host::CreatePnt(0, 0).Get(), block.Get(), props.Get(), sr.Get(), zFactor, points.data(), width,
                 height, int32_t(threads));
    if (FAILED(hr)) {
        std::fprintf(stderr, "geocentric: failed (%s)\n", dalkhost::FailureText(hr).c_str());
        return 1;
    }
    namespace fs = std::filesystem;
    const fs::path target = out.empty() ? fs::path() : fs::absolute(out);
    const fs::path staged = out.empty() ? fs::path() : fs::path(target.string() + ".part");
    FILE* file = out.empty() ? stdout : std::fopen(staged.c_str(), "w");
    if (!file) {
        std::fprintf(stderr, "geocentric: cannot write %s\n", out.c_str());
        return 1;
    }
    size_t written = 0;
    bool ok = std::fprintf(file, "column,row,x,y,z\n") > 0;
    for (LONG r = 0; r < height && ok; ++r) {
        for (LONG c = 0; c < width && ok; ++c) {
            const PointXYZ& p = points[size_t(r) * size_t(width) + size_t(c)];
            if (!p.valid) continue;
            ok = std::fprintf(file, "%d,%d,%s,%s,%s\n", c, r, Csv(p.x).c_str(), Csv(p.y).c_str(), Csv(p.z).c_str()) > 0;
            ++written;
        }
    }
    if (!out.empty()) {
        ok = (std::fclose(file) == 0) && ok;
        std::error_code ec;
        if (ok) fs::rename(staged, target, ec);
        if (!ok || ec) {
            fs::remove(staged, ec);
            std::fprintf(stderr, "geocentric: cannot write %s\n", out.c_str());
            return 1;
        }
        std::printf("wrote %zu points to %s%s\n", written, target.c_str(), hr == S_FALSE ? " (some cells not projected)" : "");
    }
    return 0;
}

}  // namespace

DALKHOST_COMMAND("geocentric", "geocentric DEM.tif [--zfactor F] [--threads N] [-o points.csv]",
                 "earth-centred points of every valid cell of an elevation raster", RunGeocentric);
