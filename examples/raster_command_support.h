// Small helpers shared by the subcommands that take numbers and print frames (composite,
// convert, service, statshisto, mapalg): numbers read in the "C" form, comma-separated lists,
// the text of an extent and of a spatial reference, a whole raster read into one block and
// the range of a band's valid cells.
#pragma once

#include "examples/cli.h"
#include "examples/text.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/statistics.h"
#include "platform/pramlet/pramlet.h"

#include <charconv>
#include <string>
#include <vector>

namespace dalkhost {

inline bool ParseNumber(const std::string& text, double& value) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// Comma-separated numbers ("1,2.5,-3").
inline bool ParseNumbers(const std::string& text, std::vector<double>& values) {
    values.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        double v = 0;
        if (!ParseNumber(text.substr(start, end - start), v)) return false;
        values.push_back(v);
        start = end + 1;
    }
    return !values.empty();
}

inline std::string EnvelopeText(IEnvelope* e) {
    if (!e) return "none";
    VARIANT_BOOL empty = VARIANT_FALSE;
    e->get_IsEmpty(&empty);
    if (empty) return "empty";
    double x0, y0, x1, y1;
    e->QueryCoords(&x0, &y0, &x1, &y1);
    return cli::Number(x0) + " " + cli::Number(y0) + " " + cli::Number(x1) + " " + cli::Number(y1);
}

inline std::string SpatialReferenceText(ISpatialReference* sr) {
    if (!sr) return "none";
    BSTR name = nullptr;
    sr->get_Name(&name);
    std::string text = dalk::host::detail::ToUtf8(dalk::host::detail::FromBstr(name));
    SysFreeString(name);
    return text.empty() ? "unknown" : text;
}

// A whole raster in one pixel block, for the subcommands that hand every cell to the library
// at once (geocentric, flowpath).
struct WholeRaster {
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster> raster;
    ComPtr<IRasterProps> props;
    ComPtr<IPixelBlock> block;
    LONG width = 0, height = 0;
};

// 0 with `whole` read, else the exit code of the failure it reported.
inline int ReadWholeRaster(cli::Context& ctx, const std::string& path, WholeRaster* whole) {
    if (HRESULT hr = dalk::host::OpenRasterDataset(path, &whole->dataset); FAILED(hr))
        return ctx.FailOpen(path, hr, cli::Want::Raster);
    whole->raster = dalk::host::DefaultRaster(whole->dataset.Get());
    if (!whole->raster || FAILED(QueryTo(whole->raster.Get(), &whole->props)) || FAILED(whole->props->get_Width(&whole->width)) ||
        FAILED(whole->props->get_Height(&whole->height)))
        return ctx.Fail("'" + path + "' is not a raster", E_NOINTERFACE);
    HRESULT hr = whole->raster->CreatePixelBlock(dalk::host::CreatePnt(whole->width, whole->height).Get(), &whole->block);
    if (SUCCEEDED(hr)) hr = whole->raster->Read(dalk::host::CreatePnt(0, 0).Get(), whole->block.Get());
    return FAILED(hr) ? ctx.Fail("cannot read '" + path + "'", hr) : 0;
}

// The range of band `band`'s valid cells (the stored statistics, built when there are none):
// 0 with the range, else the exit code of the failure reported; a raster without a valid
// cell has no range. `computed`: the statistics were just computed, so that none stored
// means no valid cell (a band without one stores none).
inline int ValidRange(cli::Context& ctx, IUnknown* rasterObject, LONG band, const std::string& path, double* minimum,
                      double* maximum, bool computed = false) {
    const std::string none = "'" + path + "' has no valid cells, so no range of values";
    ComPtr<IRaster> raster;
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> item;
    ComPtr<IRasterStatistics> stats;
    const bool found = SUCCEEDED(GEOUTIL_GetRaster(rasterObject, &raster, 0)) && SUCCEEDED(QueryTo(raster.Get(), &bands)) &&
                       SUCCEEDED(bands->Item(band, &item)) && item;
    if (found && computed && (item->get_Statistics(&stats) != S_OK || !stats)) return ctx.Fail(none);
    if (HRESULT hr = GEOUTIL_GetRasterInfo(rasterObject, band, minimum, maximum, nullptr, nullptr, nullptr, nullptr); FAILED(hr))
        return ctx.Fail("no statistics of '" + path + "'", hr);
    ComPtr<IRasterStatisticsCount> count;
    double cells = -1;
    VARIANT_BOOL valid = VARIANT_TRUE;
    if (found && item->get_Statistics(&stats) == S_OK && stats) {
        stats->get_IsValid(&valid);
        if (SUCCEEDED(QueryTo(stats.Get(), &count))) count->get_Count(&cells);
    }
    if (!valid || cells == 0) return ctx.Fail(none);
    return 0;
}

}  // namespace dalkhost
