// dalkhost flowpath FDIR.tif COL ROW [--merge] [-o path.shp]
//
// Follows the D8 flow directions (1 east, 2 south-east, ... 128 north-east) from cell
// (COL, ROW) until the path leaves the raster, meets a cell with no direction or comes back
// to a cell it passed, and prints the path as WKT or writes it as a one-line shapefile.
// --merge keeps only the cells where the path turns.
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table_host.h"
#include "platform/bexhold/bexhold.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <dlfcn.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <charconv>
#include <cstdio>
#include <memory>

namespace {

using namespace dalkhost::cli;
using TraceFn = HRESULT (*)(const uint8_t*, int32_t, int32_t, int32_t, int32_t, ISpatialReference*, const WKSEnvelope*,
                            double, bool, IPolyline**, int32_t*);

// The vector driver that writes files of this extension.
GDALDriver* DriverForExtension(const char* extension) {
    // Only drivers already registered with GDAL are searched, in registration order, and the first
    // match wins; with none registered the result is null.
    GDALDriverManager* drivers = GetGDALDriverManager();
    for (int i = 0; i < drivers->GetDriverCount(); ++i) {
        GDALDriver* driver = drivers->GetDriver(i);
        // GDAL_DMD_EXTENSIONS holds a space-separated list, such as "shp dbf shx"; a driver
        // without it may still name one extension under GDAL_DMD_EXTENSION. If both are absent the
        // pointer stays null, so it is tested before a CPLString is built from it.
        const char* extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!extensions) extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
        if (driver->GetMetadataItem(GDAL_DCAP_VECTOR) && driver->GetMetadataItem(GDAL_DCAP_CREATE) && extensions &&
            CPLString(extensions).ifind(extension) != std::string::npos)
            return driver;
    }
    return nullptr;
}

// Writes the line as a one-feature shapefile at `path` (the layer's staging path); false with
// GDAL's reason.
bool WriteShapefile(const std::string& path, const std::string& wkt, ISpatialReference* sr, std::string* reason) {
    GDALDriver* driver = DriverForExtension("shp");
    // A failed search raises no GDAL error, so the reason is a fixed text here and not GDAL's last
    // message.
    if (!driver) {
        *reason = "GDAL writes no .shp files here";
        return false;
    }
    // Success is judged below from GDAL's last error, so a failure left by an earlier call would
    // make a good write look bad.
    CPLErrorReset();
    // Zero size, zero bands and GDT_Unknown are how GDAL is asked for a dataset that holds only
    // vector layers.
    std::unique_ptr<GDALDataset> dataset(driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    const OGRSpatialReference* srs = dalk::host::OgrOf(sr);
    OGRLayer* layer =
        dataset ? dataset->CreateLayer("path", const_cast<OGRSpatialReference*>(srs), wkbLineString, nullptr) : nullptr;
    OGRGeometry* geometry = nullptr;
    bool ok = false;
    // The layer is tested first, so no geometry is allocated, and none has to be freed, when the
    // dataset or layer could not be created.
    if (layer && OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &geometry) == OGRERR_NONE) {
        OGRFeature feature(layer->GetLayerDefn());
        // The feature takes ownership of the geometry and frees it when it goes out of scope;
        // deleting it here too would free it twice.
        feature.SetGeometryDirectly(geometry);
        ok = layer->CreateFeature(&feature) == OGRERR_NONE;
    }
    if (dataset) {
        // Errors in writing buffered data may surface only on flush or close, and the destructor
        // returns no status, so the last error is read after the reset. Warnings rank below
        // CE_Failure and do not spoil the result.
        dataset->FlushCache();
        dataset.reset();  // closes the files
        ok = ok && CPLGetLastErrorType() < CE_Failure;
    }
    if (!ok) *reason = CPLGetLastErrorMsg();
    return ok;
}

// The option names must match the strings RunFlowPath looks up, and the fixed count of three
// positionals is what lets it read positions 0 to 2 without a check.
Subcommand FlowPathCommand() {
    Subcommand command;
    command.name = "flowpath";
    command.synopsis = "flowpath FDIR.tif COL ROW [--merge] [-o path.shp]";
    command.summary = "the D8 flow path from a cell, as WKT or a shapefile";
    command.description =
        "Follows the D8 flow directions of FDIR from the cell in column COL and row ROW (counted from 0 at the top\n"
        "left) until the path leaves the raster, meets a cell with no direction or comes back to a cell it passed,\n"
        "and prints the path as WKT or writes it as a one-line shapefile. A path that ends at its first cell fails.";
    command.options = {Flag("--merge", "keep only the cells where the path turns"),
                       TextOption("-o", "path.shp", "write the path as a shapefile")};
    command.minPositionals = command.maxPositionals = 3;
    command.keywords = {{"directions", "1 east, 2 south-east, 4 south, 8 south-west, 16 west, 32 north-west, 64 north,\n"
                                       "  128 north-east; any other value or NoData: no direction"}};
    command.example = "dalkhost flowpath fdir.tif 12 40 --merge -o path.shp";
    command.features = kOutputs;
    return command;
}

// Arguments and the library's export are checked before the raster is read, because the read
// brings the whole grid into memory. The traced line is turned into WKT for both outputs; the
// shapefile is built from that text.
int RunFlowPath(Context& ctx) {
    const std::string input = ctx.Positional(0), out = ctx.Text("-o");
    int32_t cellIndex[2] = {0, 0};
    // Index 0 is the column and 1 the row; k + 1 skips the raster's name.
    for (size_t k = 0; k < 2; ++k) {
        const std::string& word = ctx.Positional(k + 1);
        // from_chars stops at the first character that does not fit, so the end pointer is
        // compared too: "12x" parses as 12 but leaves "x" and is refused. "-3" parses fully and is
        // caught by the sign test; an empty or overflowing word sets ec.
        const auto parsed = std::from_chars(word.data(), word.data() + word.size(), cellIndex[k]);
        if (parsed.ec != std::errc() || parsed.ptr != word.data() + word.size() || cellIndex[k] < 0)
            ctx.Refuse(std::string(k == 0 ? "COL" : "ROW") + " takes a whole number of at least 0, not '" + word + "'");
    }
    const bool merge = ctx.Has("--merge");
    ctx.AddInput(input);
    // Files are written to the staged path, while messages name the path the user gave.
    const std::string staged = out.empty() ? std::string() : ctx.Output(out, OutputKind::Features);
    // The symbol is looked up by name alone, so nothing checks TraceFn against the library's real
    // signature; the two must be kept in step by hand.
    auto trace = reinterpret_cast<TraceFn>(dlsym(ctx.lib.handle, "dalkTraceFlowPath"));
    if (!trace) return ctx.Fail("the library exports no flow-path tracing");
    dalkhost::WholeRaster whole;
    if (int failed = dalkhost::ReadWholeRaster(ctx, input, &whole)) return failed;
    const LONG width = whole.width, height = whole.height;
    HRESULT hr = S_OK;
    // The codes as bytes (larger values clamp to 255, which is no direction); NoData is 0.
    std::vector<uint8_t> codes;
    {
        ComPtr<IPixelBlock3> in, bytes = dalk::host::CreatePixelBlock(width, height, PT_UCHAR);
        QueryTo(whole.block.Get(), &in);
        // hr is still S_OK when a block is missing, so E_OUTOFMEMORY is reported in that case.
        if (!in || !bytes || FAILED(hr = Convert(in.Get(), bytes.Get(), 0)))
            return ctx.Fail("cannot read the codes of '" + input + "'", FAILED(hr) ? hr : E_OUTOFMEMORY);
        dalk::VariantHolder cellsVar, maskVar;
        bytes->get_PixelData(0, &cellsVar);
        bytes->get_NoDataMask(0, &maskVar);
        // These pointers reach into the arrays held by the two variants, so the codes are copied
        // out before this scope ends.
        SAFEARRAY* cellArray = dalk::host::PlaneArrayOf(cellsVar);
        SAFEARRAY* maskArray = dalk::host::PlaneArrayOf(maskVar);
        if (!cellArray || !maskArray) return ctx.Fail("cannot read the codes of '" + input + "'", E_FAIL);
        const auto* cellBytes = static_cast<const uint8_t*>(cellArray->pvData);
        const auto* maskBytes = static_cast<const uint8_t*>(maskArray->pvData);
        // Starting from 0 means masked cells need no further step. The factors are widened first:
        // 50000 x 50000 cells would overflow a 32-bit product.
        codes.assign(size_t(width) * size_t(height), 0);
        // The mask has one bit per cell, highest bit first, and runs on across rows without
        // padding. Cell 10 is in byte 1 under 0x80 >> 2 = 0x20; a set bit marks a valid cell.
        for (size_t i = 0; i < codes.size(); ++i)
            if (maskBytes[i / 8] & (0x80 >> (i % 8))) codes[i] = cellBytes[i];
    }
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cellSize;
    ComPtr<ISpatialReference> sr;
    whole.props->get_Extent(&extent);
    whole.props->get_MeanCellSize(&cellSize);
    whole.props->get_SpatialReference(&sr);
    WKSEnvelope envelope;
    double cell = 0;
    extent->QueryCoords(&envelope.XMin, &envelope.YMin, &envelope.XMax, &envelope.YMax);
    cellSize->get_X(&cell);
    ComPtr<IPolyline> line;
    int32_t count = 0;
    hr = trace(codes.data(), width, height, cellIndex[0], cellIndex[1], sr.Get(), &envelope, cell, merge, &line, &count);
    if (FAILED(hr)) return ctx.Fail("cannot trace the path from column " + Integer(cellIndex[0]) + ", row " + Integer(cellIndex[1]), hr);
    // A line needs two points: a path of its start cell alone is no line.
    if (count < 2)
        return ctx.Fail("the path from column " + Integer(cellIndex[0]) + ", row " + Integer(cellIndex[1]) +
                        " ends at its first cell (no direction there, or one out of the raster); a line needs two cells");
    ComPtr<IGeometry> geometry;
    QueryTo(line.Get(), &geometry);
    const std::string wkt = dalk::host::table::ShapeToWkt(geometry.Get());
    if (out.empty()) {
        std::printf("cells: %d\n%s\n", count, wkt.c_str());
        return 0;
    }
    // The file is closed by the time this returns, so the success line is printed only after GDAL
    // has finished with it.
    if (std::string reason; !WriteShapefile(staged, wkt, sr.Get(), &reason)) return ctx.Fail("cannot write '" + out + "': " + reason);
    std::printf("wrote a path of %d cells to %s\n", count, out.c_str());
    return 0;
}

}  // namespace

// Ties the declaration to the function that runs it; FlowPathCommand itself only describes the
// command.
DALKHOST_CLI_COMMAND(FlowPathCommand, RunFlowPath);
