// dalkhost info FILE [--json]: opens a raster through the host model (file-system workspace,
// IRasterDataset), prints its size, pixel type, NoData, extent, cell size, spatial
// reference and native block size, then walks every block through the host cursor and
// prints each band's count of valid cells and their sum, to compare with gdalinfo -stats.
// A multidimensional file (netCDF, Zarr, HDF5) lists its variables, their dimensions and the
// values of their indexing variables; a variable (PREFIX:"FILE":VARIABLE) is shown as the
// raster of its slice 0 or of the slice named by a trailing [N], with its dimensions.
#include "examples/cli.h"
#include "platform/com/utf16.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/host/cell_convert.h"
#include "platform/host/host.h"
#include "platform/host/md_raster.h"
#include "platform/tolvek/create_instance.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dalk::host;
using namespace dalkhost::cli;

// Describes and runs a command that reports on one raster or lists the variables of a
// multidimensional file. RunInfo picks the route: a bare multidimensional file goes to
// RunVariables, while everything else is opened as a raster dataset. On the raster route the
// properties are gathered first, then a cursor feeds each block's valid cells into one BandSum per
// band, and printing starts only after the walk has succeeded. Both routes share the helpers that
// write dimensions as JSON or text.
Subcommand InfoCommand() {
    Subcommand command;
    command.name = "info";
    command.synopsis = "info FILE|PREFIX:\"FILE\":VARIABLE [--json]";
    command.summary = "raster facts and a block walk through the host model";
    command.description = "Opens a raster through the host model and prints its size, pixel type, NoData, extent, cell size,\n"
                   "spatial reference and native block size, then walks every block and prints each band's count of\n"
                   "valid cells and their sum (compare with gdalinfo -stats). A netCDF (.nc), Zarr (.zarr) or HDF5 (.h5)\n"
                   "file lists its variables with their dimensions and indexing values; a variable, named\n"
                   "NETCDF:\"f.nc\":tas (any word before the first colon), is shown as the raster of slice 0 (or of\n"
                   "slice N with a trailing [N]) with its dimensions. With more than one non-spatial dimension, slice\n"
                   "indexes run in row-major order of them (the last one fastest).";
    command.options = {Flag("--json", "one JSON object on stdout")};
    command.minPositionals = command.maxPositionals = 1;
    command.example = "dalkhost info values.tif --json";
    return command;
}

// Keeps the rounding error of each addition beside the sum. Adding 1e16, 1 and -1e16 in plain
// doubles gives 0, because the 1 is lost in 1e16; here compensation holds that 1 and Total()
// returns 1. The gain disappears if the compiler is allowed to reorder floating-point arithmetic.
struct BandSum {
    int64_t valid = 0;
    double sum = 0.0;
    double compensation = 0.0;  // Neumaier's compensated summation
    void Add(double v) {
        double t = sum + v;
        // The lost low digits are those of the operand with the smaller magnitude, so t is
        // subtracted from the larger one first. This must run before sum is overwritten with t.
        compensation += (std::fabs(sum) >= std::fabs(v)) ? (sum - t) + v : (v - t) + sum;
        sum = t;
        ++valid;
    }
    // The correction is applied only here, so sum read by itself is not the band's total.
    double Total() const { return sum + compensation; }
};

// Decides by the extension alone and opens nothing, so "DATA.NC" counts as multidimensional
// whatever it holds.
bool IsMultidimensionalFile(const std::string& file) {
    std::string ext = std::filesystem::path(file).extension().string();
    // Lowers ASCII letters only, which keeps the result independent of the locale and leaves the
    // bytes of UTF-8 names alone.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".nc" || ext == ".nc4" || ext == ".cdf" || ext == ".zarr" || ext == ".h5" || ext == ".hdf5" ||
           ext == ".he5";
}

// At most this many indexing values per dimension in the text form; JSON has them all.
constexpr size_t kShownValues = 20;

std::string DimensionsText(const MdVariableInfo& v) {
    std::string text;
    // Relies on names and sizes being parallel arrays; the result reads like "time=12 x lat=180 x
    // lon=360".
    for (size_t d = 0; d < v.dimensionNames.size(); ++d)
        text += (d ? " x " : "") + v.dimensionNames[d] + "=" + std::to_string(v.dimensionSizes[d]);
    return text;
}

// Writes members without the braces around them and without a leading or trailing comma. The
// caller opens the object, puts the comma before this call and closes the object after it.
void PrintDimensionsJson(const MdVariableInfo& v) {
    std::printf("\"dimensions\": [");
    for (size_t d = 0; d < v.dimensionNames.size(); ++d)
        std::printf("%s{\"name\": %s, \"size\": %llu}", d ? ", " : "", JsonString(v.dimensionNames[d]).c_str(),
                    static_cast<unsigned long long>(v.dimensionSizes[d]));
    std::printf("], \"slices\": %llu, \"slice_dimensions\": [", static_cast<unsigned long long>(v.sliceCount));
    for (size_t d = 0; d < v.sliceDimensions.size(); ++d) {
        const MdDimension& dim = v.sliceDimensions[d];
        std::printf("%s{\"name\": %s, \"units\": %s, \"calendar\": %s, \"values\": [", d ? ", " : "",
                    JsonString(dim.name).c_str(), JsonString(dim.units).c_str(), JsonString(dim.calendar).c_str());
        for (uint64_t i = 0; i < dim.size; ++i) std::printf("%s%s", i ? ", " : "", JsonString(dim.ValueText(i)).c_str());
        std::printf("]}");
    }
    std::printf("]");
}

void PrintDimensionsText(const MdVariableInfo& v, const char* indent) {
    for (const MdDimension& dim : v.sliceDimensions) {
        std::string values;
        // With 25 values the first 20 are listed, followed by ", ... (25 values)"; with exactly 20
        // the list is complete and gets no suffix.
        for (uint64_t i = 0; i < dim.size && i < kShownValues; ++i) values += (i ? ", " : "") + dim.ValueText(i);
        if (dim.size > kShownValues) values += ", ... (" + std::to_string(dim.size) + " values)";
        // The calendar is shown only inside the brackets of the units, so a dimension without
        // units shows neither here, while the JSON form carries both. The temporary string behind
        // c_str() lives until printf returns.
        std::printf("%s%s%s: %s\n", indent, dim.name.c_str(),
                    dim.units.empty() ? "" : (" [" + dim.units + (dim.calendar.empty() ? "" : ", " + dim.calendar) + "]").c_str(),
                    values.c_str());
    }
}

// Returns the command's exit code, which RunInfo passes on unchanged. The listing is fetched
// before anything is printed, so a file that cannot be read leaves no half-written JSON.
int RunVariables(Context& ctx, const std::string& file, bool json) {
    std::vector<MdVariableInfo> variables;
    if (HRESULT hr = ListVariables(file, variables); FAILED(hr)) return ctx.FailOpen(file, hr, Want::Raster);
    if (json) {
        std::printf("{\"file\": %s, \"variables\": [", JsonString(file).c_str());
        for (size_t i = 0; i < variables.size(); ++i) {
            const MdVariableInfo& v = variables[i];
            std::printf("%s{\"name\": %s, \"type\": %s, \"path\": %s, ", i ? ", " : "", JsonString(v.name).c_str(),
                        JsonString(v.dataType).c_str(), JsonString(VariablePath(file, v.name)).c_str());
            PrintDimensionsJson(v);
            std::printf("}");
        }
        std::printf("]}\n");
        return 0;
    }
    std::printf("file: %s\n", file.c_str());
    std::printf("variables: %zu\n", variables.size());
    for (const MdVariableInfo& v : variables) {
        std::printf("  %s (%s): %s", v.name.c_str(), v.dataType.c_str(), DimensionsText(v).c_str());
        if (v.sliceCount > 0) std::printf(", %llu slice(s)", static_cast<unsigned long long>(v.sliceCount));
        std::printf("\n");
        // The path printed here can be given back to the command to show that variable as a
        // raster; the text form offers it only when the variable has slices.
        if (v.sliceCount > 0) std::printf("    raster: %s\n", VariablePath(file, v.name).c_str());
        PrintDimensionsText(v, "    ");
    }
    return 0;
}

int RunInfo(Context& ctx) {
    const std::string file = ctx.Positional(0);
    const bool json = ctx.Has("--json");
    // A name that parses as a variable path skips the listing even when its inner file is
    // multidimensional: f.nc lists variables, NETCDF:"f.nc":tas is opened as a raster.
    if (std::string inner, variable; !ParseVariablePath(file, inner, variable) && IsMultidimensionalFile(file))
        return RunVariables(ctx, file, json);
    ComPtr<IRasterDataset> dataset;
    HRESULT hr = OpenRasterDataset(file, &dataset);
    if (FAILED(hr)) return ctx.FailOpen(file, hr, Want::Raster);

    ComPtr<IRaster> raster;
    if (FAILED(hr = dataset->CreateDefaultRaster(&raster))) return ctx.Fail("cannot read '" + file + "'", hr);
    ComPtr<IRasterProps> props = raster.As<IRasterProps>();
    LONG width = 0, height = 0, bands = 0, blockW = 0, blockH = 0;
    rstPixelType type = PT_UNKNOWN;
    props->get_Width(&width);
    props->get_Height(&height);
    props->get_PixelType(&type);
    raster.As<IRasterBandCollection>()->get_Count(&bands);
    // Block sizes come from the dataset, not from the raster made from it; if the dataset has no
    // storage interface they stay 0 and are printed as 0 x 0.
    if (auto storage = dataset.As<IRasterStorage>()) {
        storage->get_BlockWidth(&blockW);
        storage->get_BlockHeight(&blockH);
    }
    std::vector<std::string> noData;
    for (LONG b = 0; b < bands; ++b) {
        ComPtr<IRasterBand> band;
        raster.As<IRasterBandCollection>()->Item(b, &band);
        dalk::VariantHolder v;
        band.As<IRasterProps>()->get_NoDataValue(&v);
        // A value that is not a double is kept as the word null, which goes into the JSON as it
        // is. The text form below compares with that same word to print "none", so the two must
        // change together.
        noData.push_back(v.vt == VT_R8 ? JsonNumber(v.dblVal) : "null");
    }
    ComPtr<IEnvelope> extent;
    props->get_Extent(&extent);
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    ComPtr<IPnt> cell;
    props->get_MeanCellSize(&cell);
    double cx = 0, cy = 0;
    cell->get_X(&cx);
    cell->get_Y(&cy);
    std::string srName = "unknown";
    ComPtr<ISpatialReference> sr;
    // The name stays "unknown" unless the call returns exactly S_OK with a reference that is not
    // an unknown coordinate system; other success codes do not count.
    if (props->get_SpatialReference(&sr) == S_OK && sr && !sr.As<IUnknownCoordinateSystem>()) {
        BSTR n = nullptr;
        // The length comes from the BSTR itself rather than from a search for its terminator.
        // Freeing n afterwards is also right when it is still null.
        if (SUCCEEDED(sr->get_Name(&n)) && n) srName = dalk::WideToUtf8(std::wstring(n, SysStringLen(n)));
        SysFreeString(n);
    }

    // Every block through the host cursor, summed per band in double precision.
    std::vector<BandSum> sums(static_cast<size_t>(bands));
    ComPtr<IRasterCursorSetup> setup;
    if (FAILED(hr = YbCreateInstance(CLSID_RasterCursor, nullptr, 23, uuidof<IRasterCursorSetup>(), setup.AsVoid())))
        return ctx.Fail("cannot read the blocks of '" + file + "'", hr);
    if (FAILED(hr = setup->Init(raster.Get(), nullptr))) return ctx.Fail("cannot read the blocks of '" + file + "'", hr);
    ComPtr<IRasterCursor> cursor = setup.As<IRasterCursor>();
    std::vector<double> cells;
    // Starting from the result of Init lets the loop body handle the block the cursor already
    // stands on before Next is called for the first time. Any code other than S_OK ends the loop,
    // and the check after it tells a normal end from a failure.
    HRESULT more = hr;
    for (; more == S_OK; more = cursor->Next(nullptr)) {
        ComPtr<IPixelBlock> block;
        cursor->get_PixelBlock(&block);
        ComPtr<IPixelBlock3> b3 = block.As<IPixelBlock3>();
        LONG bw = 0, bh = 0;
        b3->get_Width(&bw);
        b3->get_Height(&bh);
        // The cell count is taken from each block, not from the native block size, so blocks of
        // differing sizes are summed correctly. The buffer is shared by all bands and blocks and
        // overwritten for each plane.
        const size_t n = size_t(bw) * size_t(bh);
        cells.resize(n);
        for (LONG p = 0; p < bands; ++p) {
            rstPixelType planeType = PT_UNKNOWN;
            dalk::VariantHolder data, mask;
            b3->get_PixelType(p, &planeType);
            b3->get_PixelDataByRef(p, &data);
            b3->get_NoDataMaskByRef(p, &mask);
            // Converts the plane from its own pixel type, asked per plane, into doubles, so the
            // summing loop needs no case for each type.
            ConvertCells(PlaneArrayOf(data)->pvData, planeType, cells.data(), PT_DOUBLE, n);
            const auto* bits = static_cast<const uint8_t*>(PlaneArrayOf(mask)->pvData);
            // The mask holds one bit per cell, highest bit first, and a set bit means valid. Cell
            // 10 is bit 0x20 of byte 1: 10 >> 3 is 1 and 0x80 >> 2 is 0x20. Cells and bits share
            // the running index i, with no padding between rows.
            for (size_t i = 0; i < n; ++i)
                if (bits[i >> 3] & (0x80u >> (i & 7))) sums[size_t(p)].Add(cells[i]);
        }
    }

    // Tested before any output, so a walk that breaks off midway never shows partial sums as if
    // they were complete.
    if (FAILED(more)) return ctx.Fail("cannot read the blocks of '" + file + "'", more);

    if (json) {
        std::printf("{\"file\": %s, \"width\": %d, \"height\": %d, \"bands\": %d, \"pixel_type\": %d, "
                    "\"pixel_type_name\": \"%s\", \"nodata\": [",
                    JsonString(file).c_str(), width, height, bands, int(type), PixelTypeName(type));
        for (size_t b = 0; b < noData.size(); ++b)
            std::printf("%s%s", b ? ", " : "", noData[b].c_str());
        std::printf("], \"extent\": [%s, %s, %s, %s], \"cell_size\": [%s, %s], \"spatial_reference\": %s, "
                    "\"block_size\": [%d, %d], \"band_stats\": [",
                    JsonNumber(x0).c_str(), JsonNumber(y0).c_str(), JsonNumber(x1).c_str(), JsonNumber(y1).c_str(),
                    JsonNumber(cx).c_str(), JsonNumber(cy).c_str(), JsonString(srName).c_str(), blockW, blockH);
        for (size_t b = 0; b < sums.size(); ++b)
            std::printf("%s{\"band\": %zu, \"valid_cells\": %lld, \"sum\": %s}", b ? ", " : "", b + 1,
                        static_cast<long long>(sums[b].valid), JsonNumber(sums[b].Total()).c_str());
        std::printf("]");
        // Only a dataset that is a slice of a variable adds these members; for others the object
        // is closed directly below. The comma printed first separates them from band_stats.
        if (MdSlice slice; SliceOf(dataset.Get(), slice) == S_OK) {
            std::printf(", \"slice\": %d, ", int(slice.slice));
            PrintDimensionsJson(slice.variable);
        }
        std::printf("}\n");
    } else {
        std::printf("file: %s\n", file.c_str());
        std::printf("size: %d x %d, %d band(s)\n", width, height, bands);
        std::printf("pixel type: %d (%s)\n", int(type), PixelTypeName(type));
        for (size_t b = 0; b < noData.size(); ++b)
            std::printf("nodata band %zu: %s\n", b + 1, noData[b] == "null" ? "none" : noData[b].c_str());
        std::printf("extent: %s %s %s %s\n", Number(x0).c_str(), Number(y0).c_str(), Number(x1).c_str(), Number(y1).c_str());
        std::printf("cell size: %s x %s\n", Number(cx).c_str(), Number(cy).c_str());
        std::printf("spatial reference: %s\n", srName.c_str());
        std::printf("native block: %d x %d\n", blockW, blockH);
        for (size_t b = 0; b < sums.size(); ++b)
            std::printf("band %zu: valid cells %lld, sum %s\n", b + 1, static_cast<long long>(sums[b].valid),
                        Number(sums[b].Total()).c_str());
        if (MdSlice slice; SliceOf(dataset.Get(), slice) == S_OK) {
            // Builds text such as " (time=3, level=0)", pairing each slice dimension with the
            // index at the same position. A variable without slice dimensions leaves it empty, so
            // no lone parenthesis is printed.
            std::string at;
            for (size_t d = 0; d < slice.variable.sliceDimensions.size(); ++d)
                at += (d ? ", " : " (") + slice.variable.sliceDimensions[d].name + "=" +
                      slice.variable.sliceDimensions[d].ValueText(slice.indexes[d]);
            if (!at.empty()) at += ")";
            std::printf("variable: %s, %s\n", slice.variable.name.c_str(), DimensionsText(slice.variable).c_str());
            std::printf("slice: %d of %llu%s\n", int(slice.slice), static_cast<unsigned long long>(slice.variable.sliceCount),
                        at.c_str());
            PrintDimensionsText(slice.variable, "  ");
        }
    }
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(InfoCommand, RunInfo);
