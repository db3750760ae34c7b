// dalkhost copy IN OUT [--type T] [--mask M [--invert]] [--stats] [--threads N]
//
// Copies a raster file into a new GeoTIFF with the library's parallel copy driver: block by
// block on the worker pool, converted to the pixel type T (values clamped to the type,
// rounded to nearest), restricted to the cells where the mask raster M is valid (or, with
// --invert, where it is not), and with --stats the statistics of the written cells (and a
// value attribute table for integer outputs) stored on the output.
#include "examples/command.h"
#include "examples/library.h"

#include "platform/bexhold/bexhold.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/pramlet/pramlet.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

// dalkParallelCopyRaster of parallel/parallel_copy.h.
using ParallelCopyRasterFn = LONG (*)(IRaster*, IRaster*, IRaster*, IRasterDataset*, int32_t, IPnt*, LONG, bool);

std::string Hex(HRESULT hr) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(hr), 16);
    return "0x" + std::string(buf, res.ptr);
}

std::string Number(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

bool PixelTypeByName(std::string name, rstPixelType& type) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, rstPixelType> names = {
        {"byte", PT_UCHAR},     {"uint8", PT_UCHAR},    {"u8", PT_UCHAR},      {"int8", PT_CHAR},
        {"i8", PT_CHAR},        {"uint16", PT_USHORT},  {"u16", PT_USHORT},    {"int16", PT_SHORT},
        {"i16", PT_SHORT},      {"uint32", PT_ULONG},   {"u32", PT_ULONG},     {"int32", PT_LONG},
        {"i32", PT_LONG},       {"float32", PT_FLOAT},  {"f32", PT_FLOAT},     {"float", PT_FLOAT},
        {"float64", PT_DOUBLE}, {"f64", PT_DOUBLE},     {"double", PT_DOUBLE},
    };
    auto it = names.find(name);
    if (it == names.end()) return false;
    type = it->second;
    return true;
}

void PrintStatistics(IRasterDataset* dataset) {
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(QueryTo(dataset, &bands))) return;
    LONG count = 0;
    bands->get_Count(&count);
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IRasterBand> band;
        ComPtr<IRasterStatistics> stats;
        if (FAILED(bands->Item(b, &band)) || band->get_Statistics(&stats) != S_OK || !stats) continue;
        double minimum = 0, maximum = 0, mean = 0, sd = 0;
        stats->get_Minimum(&minimum);
        stats->get_Maximum(&maximum);
        stats->get_Mean(&mean);
        stats->get_StandardDeviation(&sd);
        std::printf("band %d: min %s max %s mean %s stddev %s\n", b + 1, Number(minimum).c_str(), Number(maximum).c_str(),
                    Number(mean).c_str(), Number(sd).c_str());
    }
}

int RunCopy(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::string in, out, maskPath;
    rstPixelType outType = PT_UNKNOWN;
    bool invert = false, stats = false;
    LONG threads = static_cast<LONG>(std::max(1u, std::thread::hardware_concurrency()));
    LONG blockRows = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--block-rows" && i + 1 < args.size()) {
            const std::string& t = args[++i];
            auto res = std::from_chars(t.data(), t.data() + t.size(), blockRows);
            if (res.ec != std::errc() || blockRows < 1) {
                std::fprintf(stderr, "copy: --block-rows needs a positive number\n");
                return 2;
            }
        } else if (a == "--type" && i + 1 < args.size()) {
            if (!PixelTypeByName(args[++i], outType)) {
                std::fprintf(stderr, "copy: unknown pixel type %s\n", args[i].c_str());
                return 2;
            }
        } else if (a == "--mask" && i + 1 < args.size()) {
            maskPath = args[++i];
        } else if (a == "--threads" && i + 1 < args.size()) {
            const std::string& t = args[++i];
            auto res = std::from_chars(t.data(), t.data() + t.size(), threads);
            if (res.ec != std::errc() || threads < 1) {
                std::fprintf(stderr, "copy: --threads needs a positive number\n");
                return 2;
            }
        } else if (a == "--invert") {
            invert = true;
        } else if (a == "--stats") {
            stats = true;
        } else if (in.empty()) {
            in = a;
        } else if (out.empty()) {
            out = a;
        } else {
            std::fprintf(stderr, "copy: unexpected argument %s\n", a.c_str());
            return 2;
        }
    }
    if (in.empty() || out.empty() || (invert && maskPath.empty())) {
        std::fprintf(stderr, "usage: dalkhost copy IN OUT [--type T] [--mask M [--invert]] [--stats] [--threads N]\n");
        return 2;
    }
    auto driver = reinterpret_cast<ParallelCopyRasterFn>(dlsym(lib.handle, "dalkParallelCopyRaster"));
    if (!driver) {
        std::fprintf(stderr, "copy: the library exports no copy driver\n");
        return 1;
    }

    ComPtr<IRasterDataset> source;
    if (HRESULT hr = dalk::host::OpenRasterDataset(in, &source); FAILED(hr)) {
        std::fprintf(stderr, "copy: cannot open %s (%s)\n", in.c_str(), Hex(hr).c_str());
        return 1;
    }
    ComPtr<IRaster> input = dalk::host::DefaultRaster(source.Get());
    ComPtr<IRasterProps> props = input.As<IRasterProps>();
    if (!props) return 1;
    dalk::host::RasterSpec layout;
    props->get_Width(&layout.width);
    props->get_Height(&layout.height);
    rstPixelType inType = PT_UNKNOWN;
    props->get_PixelType(&inType);
    layout.pixelType = outType == PT_UNKNOWN ? inType : outType;
    layout.bandCount = GEOUTIL_GetBandCount(input.Get());
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cell;
    props->get_Extent(&extent);
    props->get_MeanCellSize(&cell);
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0, cellX = 1;
    if (extent) extent->QueryCoords(&xMin, &yMin, &xMax, &yMax);
    if (cell) cell->get_X(&cellX);
    layout.left = xMin;
    layout.top = yMax;
    layout.cellSize = cellX;
    props->get_SpatialReference(&layout.spatialReference);
    {
        // The input's NoData as the output type holds it; a mask makes invalid cells, which
        // need a NoData even when the input has none.
        dalk::VariantHolder noData, element, asDouble;
        props->get_NoDataValue(&noData);
        std::optional<double> given;
        if (GetNoDataElement(noData, 0, &element) == S_OK && SUCCEEDED(VariantChangeType(&asDouble, &element, 0, VT_R8)))
            given = asDouble.dblVal;
        const dalk::host::CopyNoData chosen = dalk::host::NoDataForCopy(given, layout.pixelType, !maskPath.empty());
        layout.noData = chosen.value;
        if (chosen.changed && chosen.value)
            std::fprintf(stderr, "copy: warning: NoData %s of the input does not fit the output type; it is %s there, "
                                 "and input cells of that value become NoData\n",
                         Number(*given).c_str(), Number(*chosen.value).c_str());
    }
    ComPtr<IRasterDataset> target;
    if (HRESULT hr = dalk::host::CreateGeoTiffDataset(out, layout, &target); FAILED(hr)) {
        std::fprintf(stderr, "copy: cannot create %s (%s)\n", out.c_str(), Hex(hr).c_str());
        return 1;
    }
    ComPtr<IRaster> output = dalk::host::DefaultRaster(target.Get());

    ComPtr<IRasterDataset> maskDataset;
    ComPtr<IRaster> mask;
    if (!maskPath.empty()) {
        if (HRESULT hr = dalk::host::OpenRasterDataset(maskPath, &maskDataset); FAILED(hr)) {
            std::fprintf(stderr, "copy: cannot open %s (%s)\n", maskPath.c_str(), Hex(hr).c_str());
            return 1;
        }
        mask = dalk::host::DefaultRaster(maskDataset.Get());
    }

    LONG rows = 512, columns = layout.width;
    if (ComPtr<IRawBlocks> raw = target.As<IRawBlocks>())
        GEOUTIL_GetDefaultPBSize(raw.Get(), layout.pixelType, 0.75, 2, &rows, &columns, false);
    // Whole rows of the input's native tiles read each tile once.
    LONG nativeRows = 0;
    if (ComPtr<IRasterStorage> storage = source.As<IRasterStorage>()) storage->get_BlockHeight(&nativeRows);
    if (blockRows == 0 && nativeRows > 1) blockRows = nativeRows;
    if (blockRows > 0) {
        rows = std::min(blockRows, layout.height);
        columns = layout.width;
    }
    ComPtr<IPnt> blockSize = dalk::host::CreatePnt(columns, rows);

    const int32_t action = !stats ? 0 : (dalk::host::IsIntegerPixelType(layout.pixelType) && layout.bandCount == 1) ? 2 : 1;
    auto start = std::chrono::steady_clock::now();
    LONG hr = driver(input.Get(), mask.Get(), output.Get(), target.Get(), action, blockSize.Get(), threads, invert);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr)) {
        std::fprintf(stderr, "copy: failed with %s\n", Hex(hr).c_str());
        return 1;
    }
    if (HRESULT carried = dalk::host::CopyRasterProperties(source.Get(), target.Get()); FAILED(carried)) {
        std::fprintf(stderr, "copy: cannot carry the input's properties (%s)\n", Hex(carried).c_str());
        return 1;
    }
    if (stats) PrintStatistics(target.Get());
    std::printf("copied %d x %d x %d cells to %s in %s s (blocks of %d x %d, %d tasks)\n", layout.width, layout.height,
                layout.bandCount, out.c_str(), Number(seconds).c_str(), columns, rows, threads);
    return 0;
}

}  // namespace

DALKHOST_COMMAND("copy", "copy IN OUT [--type T] [--mask M [--invert]] [--stats] [--threads N]",
                 "copy a raster in parallel, with type conversion, a mask and statistics", RunCopy);
