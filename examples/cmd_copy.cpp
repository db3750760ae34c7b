// dalkhost copy IN OUT [--type T] [--mask M [--invert]] [--stats] [--threads N]
//
// Copies a raster file into a new GeoTIFF with the library's parallel copy driver: block by
// block on the worker pool, converted to the pixel type T (finite values clamped to the type,
// rounded to nearest; infinities stay in float types), restricted to the cells where the mask raster M is valid (or, with
// --invert, where it is not), and with --stats the statistics of the written cells (and a
// value attribute table for integer outputs) stored on the output.
#include "examples/cli.h"
#include "examples/library.h"
#include "examples/parallel_copy.h"

#include "platform/bexhold/bexhold.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace dalkhost::cli;

// The name is taken by value because it is lowered in place, so "U8" finds "u8". For an unknown
// name the function returns false and leaves type as it was.
bool PixelTypeByName(std::string name, rstPixelType& type) {
    // tolower is undefined for negative values other than EOF, hence the detour through unsigned
    // char for characters above 127.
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

// The library's NoData of a pixel type, for an output that has none of its input's.
double TypeNoData(rstPixelType type) {
    // Signed and floating types give up their lowest value, unsigned ones their highest. PT_UCHAR
    // has no case of its own and gets 255 from the default, as does any type not listed.
    switch (type) {
    case PT_CHAR: return -128.0;
    case PT_USHORT: return 65535.0;
    case PT_SHORT: return -32768.0;
    case PT_ULONG: return 4294967295.0;
    case PT_LONG: return -2147483648.0;
    case PT_FLOAT: return -3.4028234663852886e38;
    case PT_DOUBLE: return -1.7976931348623157e308;
    default: return 255.0;
    }
}

// Reads the statistics back from the output, so it shows something only after the driver has
// stored them. A band without statistics is left out and does not fail the command.
void PrintStatistics(IRasterDataset* dataset) {
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(QueryTo(dataset, &bands))) return;
    LONG count = 0;
    bands->get_Count(&count);
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IRasterBand> band;
        ComPtr<IRasterStatistics> stats;
        // Compared with S_OK and not tested with FAILED, so that a success code such as S_FALSE,
        // which may come without an object, skips the band too.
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

Subcommand CopyCommand() {
    Subcommand command;
    command.name = "copy";
    command.synopsis = "copy IN OUT [--type T] [--mask M [--invert]] [--stats] [--threads N] [-co NAME=VALUE]...";
    command.summary = "copy a raster in parallel, with type conversion, a mask and statistics";
    command.description =
        "Copies a raster with the library's parallel copy driver, block by block on the worker pool: converted to\n"
        "the pixel type T (finite values clamped to the type, rounded to nearest; infinities stay in f32), kept\n"
        "only where the mask raster M has valid cells (or, with --invert, where it has none). The output has the\n"
        "input's NoData, clamped to T.";
    command.options = {TextOption("--type", "T", "output pixel type (default: the input's)"),
                    TextOption("--mask", "M", "a raster: cells where M is NoData become NoData"),
                    Flag("--invert", "keep the cells where M is NoData instead"),
                    Flag("--stats", "store statistics of the written cells (and a VAT for integer outputs)"),
                    IntegerOption("--block-rows", "N", "rows per block handed to the tasks", 1, 1048576)};
    // Equal limits make exactly two names mandatory: the input and the output.
    command.minPositionals = command.maxPositionals = 2;
    command.keywords = {{"pixel types (--type)", "u8 (uint8, byte), i8 (int8), u16 (uint16), i16 (int16), u32 (uint32),\n"
                                               "  i32 (int32), f32 (float32, float), f64 (float64, double)"}};
    command.example = "dalkhost copy values.tif values_u8.tif --type u8 --stats -co COMPRESS=DEFLATE";
    command.features = kRasterOutputs | kProgress | kThreads;
    return command;
}

// Builds the layout of the output step by step (grid, pixel type, NoData), creates the file from
// it, lets the library's driver fill the cells, and finally carries the input's properties over.
// The layout has to be complete before the file is created, since later changes to it would not
// reach the file.
int RunCopy(Context& ctx) {
    const std::string in = ctx.Positional(0), target = ctx.Positional(1), maskPath = ctx.Text("--mask");
    rstPixelType outType = PT_UNKNOWN;
    // PT_UNKNOWN remains when --type is absent and serves below as the sign to keep the input's
    // pixel type.
    if (ctx.Has("--type") && !PixelTypeByName(ctx.Text("--type"), outType))
        ctx.Refuse("unknown pixel type '" + ctx.Text("--type") + "' (valid: u8 i8 u16 i16 u32 i32 f32 f64)");
    const bool invert = ctx.Has("--invert"), stats = ctx.Has("--stats");
    if (invert && maskPath.empty()) ctx.Refuse("--invert needs --mask");
    const LONG threads = ctx.Threads();
    // The option accepts 1 to 1048576, so 0 cannot come from the user and tells CopyBlockSize that
    // no row count was given.
    LONG blockRows = static_cast<LONG>(ctx.Integer("--block-rows", 0));
    ctx.AddInput(in);
    if (!maskPath.empty()) ctx.AddInput(maskPath);
    const std::string out = ctx.Output(target, OutputKind::Raster);
    const ParallelCopyRasterFn driver = FindParallelCopy(ctx.lib);
    // Checked before the source is opened and the output created, so a library without the driver
    // costs no work.
    if (!driver) return ctx.Fail("the library exports no copy driver");

    ComPtr<IRasterDataset> source;
    if (HRESULT hr = dalk::host::OpenRasterDataset(in, &source); FAILED(hr)) return ctx.FailOpen(in, hr, Want::Raster);
    ComPtr<IRaster> input = dalk::host::DefaultRaster(source.Get());
    dalk::host::RasterSpec layout;
    if (HRESULT hr = LayoutOnGridOf(ctx, input.Get(), &layout); FAILED(hr)) return ctx.Fail("cannot read '" + in + "'", hr);
    // Must come before the NoData is chosen, because that choice depends on the output type and
    // not on the input's.
    if (outType != PT_UNKNOWN) layout.pixelType = outType;
    ComPtr<IRasterProps> props = input.As<IRasterProps>();
    {
        // The input's NoData as the output type holds it; a mask makes invalid cells, which
        // need a NoData even when the input has none.
        dalk::VariantHolder noData, element, asDouble;
        props->get_NoDataValue(&noData);
        std::optional<double> given;
        // Only the element for band 0 is looked at, and the layout has a single NoData. If there
        // is none, or it cannot be turned into a double, given stays empty.
        if (GetNoDataElement(noData, 0, &element) == S_OK && SUCCEEDED(VariantChangeType(&asDouble, &element, 0, VT_R8)))
            given = asDouble.dblVal;
        const dalk::host::CopyNoData chosen = dalk::host::NoDataForCopy(given, layout.pixelType, !maskPath.empty());
        layout.noData = chosen.value;
        // Clamping can move NoData onto an ordinary value: -9999 copied to u8 becomes 0, and input
        // cells that hold 0 then read as NoData, hence the warning. Printing *given counts on
        // changed being set only when the input had a NoData value.
        if (chosen.changed && chosen.value)
            ctx.Warn("NoData " + Number(*given) + " of the input does not fit the output type; it is " + Number(*chosen.value) +
                     " there, and input cells of that value become NoData");
    }
    ComPtr<IRasterDataset> maskDataset;
    // Stays null without --mask, and the driver is then called with a null mask.
    ComPtr<IRaster> mask;
    if (!maskPath.empty()) {
        // The mask is opened before the output is created, so a mask that cannot be opened ends
        // the command without a new file.
        if (HRESULT hr = dalk::host::OpenRasterDataset(maskPath, &maskDataset); FAILED(hr))
            return ctx.FailOpen(maskPath, hr, Want::Raster);
        mask = dalk::host::DefaultRaster(maskDataset.Get());
        // Masked cells need a NoData value to become.
        if (!layout.noData) layout.noData = TypeNoData(layout.pixelType);
    }
    ComPtr<IRasterDataset> written;
    if (HRESULT hr = dalk::host::CreateGeoTiffDataset(out, layout, &written); FAILED(hr))
        return ctx.Fail("cannot create '" + target + "'", hr);
    ComPtr<IRaster> output = dalk::host::DefaultRaster(written.Get());
    // The size is settled only now because it takes both the source and the written dataset into
    // account. It is read back below just for the closing message.
    ComPtr<IPnt> blockSize = CopyBlockSize(source.Get(), written.Get(), layout, blockRows);
    double columns = 0, rows = 0;
    blockSize->get_X(&columns);
    blockSize->get_Y(&rows);

    // Selects 0 without --stats, 2 for an integer output with one band, and 1 for the rest. With
    // --stats, a one-band u8 output gives 2, while a three-band u8 or an f32 output gives 1.
    const int32_t action = !stats ? 0 : (dalk::host::IsIntegerPixelType(layout.pixelType) && layout.bandCount == 1) ? 2 : 1;
    // A steady clock does not jump when the system time is set. It covers the driver call alone,
    // not the opening of files or the carrying over of properties.
    auto start = std::chrono::steady_clock::now();
    LONG hr = driver(input.Get(), mask.Get(), output.Get(), written.Get(), action, blockSize.Get(), threads, invert);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr)) return ctx.Fail("copying '" + in + "' to '" + target + "' failed", hr);
    // Runs after the cells are written. A failure here fails the whole command, although the cells
    // themselves were copied.
    if (HRESULT carried = dalk::host::CopyRasterProperties(source.Get(), written.Get()); FAILED(carried))
        return ctx.Fail("cannot carry the properties of '" + in + "' to '" + target + "'", carried);
    // The driver stored the statistics only if action was not 0, which is the same condition as
    // this one.
    if (stats) PrintStatistics(written.Get());
    // The task count is the number handed to the driver, and the block size is the one from
    // CopyBlockSize, which shows what was used when --block-rows was not given.
    std::printf("copied %d x %d x %d cells to %s in %s s (blocks of %s x %s, %d tasks)\n", layout.width, layout.height,
                layout.bandCount, target.c_str(), Number(seconds).c_str(), Number(columns).c_str(), Number(rows).c_str(),
                threads);
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(CopyCommand, RunCopy);
