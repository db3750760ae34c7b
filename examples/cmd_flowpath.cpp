// dalkhost flowpath FDIR.tif COL ROW [--merge] [-o path.shp]
//
// Follows the D8 flow directions (1 east, 2 south-east, ... 128 north-east) from cell
// (COL, ROW) until the path leaves the raster, meets a cell with no direction or comes back
// to a cell it passed, and prints the path as WKT or writes it as a one-line shapefile.
// --merge keeps only the cells where the path turns.
#include "examples/command.h"
#include "examples/library.h"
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

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

using TraceFn = HRESULT (*)(const uint8_t*, int32_t, int32_t, int32_t, int32_t, ISpatialReference*, const WKSEnvelope*,
                            double, bool, IPolyline**, int32_t*);

// The vector driver that writes files of this extension.
GDALDriver* DriverForExtension(const char* extension) {
    GDALDriverManager* drivers = GetGDALDriverManager();
    for (int i = 0; i < drivers->GetDriverCount(); ++i) {
        GDALDriver* driver = drivers->GetDriver(i);
        const char* extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!extensions) extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
        if (driver->GetMetadataItem(GDAL_DCAP_VECTOR) && driver->GetMetadataItem(GDAL_DCAP_CREATE) && extensions &&
            CPLString(extensions).ifind(extension) != std::string::npos)
            return driver;
    }
    return nullptr;
}

// Writes the line into a staging folder and moves its files into place, so that a failed
// write leaves nothing behind.
bool WriteShapefile(const std::filesystem::path& target, const std::string& wkt, ISpatialReference* sr) {
    namespace fs = std::filesystem;
    GDALDriver* driver = DriverForExtension("shp");
    if (!driver) {
        std::fprintf(stderr, "flowpath: GDAL writes no .shp files here\n");
        return false;
    }
    const fs::path staging = fs::path(target.string() + ".part");
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    const fs::path staged = staging / target.filename();
    bool ok = false;
    {
        std::unique_ptr<GDALDataset> dataset(driver->Create(staged.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        const OGRSpatialReference* srs = dalk::host::OgrOf(sr);
        OGRLayer* layer = dataset ? dataset->CreateLayer("path", const_cast<OGRSpatialReference*>(srs), wkbLineString,
                                                          nullptr)
                                  : nullptr;
        OGRGeometry* geometry = nullptr;
        if (layer && OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &geometry) == OGRERR_NONE) {
            OGRFeature feature(layer->GetLayerDefn());
            feature.SetGeometryDirectly(geometry);
            ok = layer->CreateFeature(&feature) == OGRERR_NONE;
        }
        if (dataset) {
            CPLErrorReset();
            dataset->FlushCache();
            dataset.reset();  // closes the files
            ok = ok && CPLGetLastErrorType() < CE_Failure;
        }
        if (!ok) std::fprintf(stderr, "flowpath: cannot write %s (%s)\n", target.c_str(), CPLGetLastErrorMsg());
    }
    if (ok) {
        for (const auto& entry : fs::directory_iterator(staging)) {
            fs::rename(entry.path(), target.parent_path() / entry.path().filename(), ec);
            if (ec) ok = false;
        }
    }
    fs::remove_all(staging, ec);
    return ok;
}

int RunFlowPath(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string out;
    bool merge = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--merge") merge = true;
        else if (args[i] == "-o" && i + 1 < args.size()) out = args[++i];
        else positional.push_back(args[i]);
    }
    double column = -1, row = -1;
    if (positional.size() != 3 || !dalkhost::ParseNumber(positional[1], column) ||
        !dalkhost::ParseNumber(positional[2], row)) {
        std::fprintf(stderr, "usage: dalkhost flowpath FDIR.tif COL ROW [--merge] [-o path.shp]\n");
        return 2;
    }
    auto trace = reinterpret_cast<TraceFn>(dlsym(lib.handle, "dalkTraceFlowPath"));
    if (!trace) {
        std::fprintf(stderr, "flowpath: the library exports no flow-path tracing\n");
        return 1;
    }
    std::vector<ComPtr<IRasterDataset>> datasets;
    if (!dalkhost::OpenRasters("flowpath", {positional[0]}, datasets)) return 1;
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(datasets[0].Get());
    ComPtr<IRasterProps> props;
    LONG width = 0, height = 0;
    if (!raster || FAILED(QueryTo(raster.Get(), &props)) || FAILED(props->get_Width(&width)) ||
        FAILED(props->get_Height(&height))) {
        std::fprintf(stderr, "flowpath: %s is not a raster\n", positional[0].c_str());
        return 1;
    }
    ComPtr<IPixelBlock> block;
    HRESULT hr = raster->CreatePixelBlock(dalk::host::CreatePnt(width, height).Get(), &block);
    if (SUCCEEDED(hr)) hr = raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get());
    if (FAILED(hr)) {
        std::fprintf(stderr, "flowpath: cannot read %s (%s)\n", positional[0].c_str(), dalkhost::FailureText(hr).c_str());
        return 1;
    }
    // The codes as bytes (larger values clamp to 255, which is no direction); NoData is 0.
    std::vector<uint8_t> codes;
    {
        ComPtr<IPixelBlock3> in, bytes = dalk::host::CreatePixelBlock(width, height, PT_UCHAR);
        QueryTo(block.Get(), &in);
        if (!in || !bytes || FAILED(hr = Convert(in.Get(), bytes.Get(), 0))) {
            std::fprintf(stderr, "flowpath: cannot read the codes (%s)\n", dalkhost::ResultText(hr).c_str());
            return 1;
        }
        VARIANT cellsVar, maskVar;
        VariantInit(&cellsVar);
        VariantInit(&maskVar);
        bytes->get_PixelData(0, &cellsVar);
        bytes->get_NoDataMask(0, &maskVar);
        SAFEARRAY* cellArray = dalk::host::PlaneArrayOf(cellsVar);
        SAFEARRAY* maskArray = dalk::host::PlaneArrayOf(maskVar);
        if (!cellArray || !maskArray) {
            std::fprintf(stderr, "flowpath: cannot read the codes\n");
            return 1;
        }
        const auto* cellBytes = static_cast<const uint8_t*>(cellArray->pvData);
        const auto* maskBytes = static_cast<const uint8_t*>(maskArray->pvData);
        codes.assign(size_t(width) * size_t(height), 0);
        for (size_t i = 0; i < codes.size(); ++i)
            if (maskBytes[i / 8] & (0x80 >> (i % 8))) codes[i] = cellBytes[i];
        VariantClear(&cellsVar);
        VariantClear(&maskVar);
    }
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cellSize;
    ComPtr<ISpatialReference> sr;
    props->get_Extent(&extent);
    props->get_MeanCellSize(&cellSize);
    props->get_SpatialReference(&sr);
    WKSEnvelope envelope;
    double cell = 0;
    extent->QueryCoords(&envelope.XMin, &envelope.YMin, &envelope.XMax, &envelope.YMax);
    cellSize->get_X(&cell);
    ComPtr<IPolyline> line;
    int32_t count = 0;
    hr = trace(codes.data(), width, height, int32_t(column), int32_t(row), sr.Get(), &envelope, cell, merge, &line,
               &count);
    if (FAILED(hr)) {
        std::fprintf(stderr, "flowpath: failed (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    ComPtr<IGeometry> geometry;
    QueryTo(line.Get(), &geometry);
    const std::string wkt = dalk::host::table::ShapeToWkt(geometry.Get());
    if (out.empty()) {
        std::printf("cells: %d\n%s\n", count, wkt.c_str());
        return 0;
    }
    if (!WriteShapefile(std::filesystem::absolute(out), wkt, sr.Get())) return 1;
    std::printf("wrote a path of %d cells to %s\n", count, out.c_str());
    return 0;
}

}  // namespace

DALKHOST_COMMAND("flowpath", "flowpath FDIR.tif COL ROW [--merge] [-o path.shp]",
                 "the D8 flow path from a cell, as WKT or a shapefile", RunFlowPath);
