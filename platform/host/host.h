// The host object model on Linux: every interface, the class identifiers, and a C++ way to
// make host objects without going through CLSIDs.
//
// Overview
//  - Interfaces: geometry.h (IPnt, IEnvelope, ISpatialReference, IGeoDataset, IClone),
//    pixel_block.h (IPixelBlock, IPixelBlock3, IPixelBlockShape), raster.h (IRaster,
//    IRaster2, IRasterProps, IRasterEdit, IRawBlocks, IRasterInfo, bands), dataset.h
//    (IRasterDataset, IDataset, locks, workspaces), cursor.h (IRasterCursor),
//    statistics.h, progress.h (ITrackCancel, progressors), environment.h, services.h.
//  - Storage: a raster dataset is a GDALDataset, GeoTIFF in a folder workspace, GDAL MEM in
//    the in-memory workspace (kept by name for the life of the process).
//  - Pixel blocks: one plane per band; plane arrays are 2-D SAFEARRAYs created with bounds
//    {height, width} (cells row by row) and masks are 1-D VT_UI1 arrays of (w*h+7)/8 bytes,
//    MSB first, set = valid.
//  - Every class is in the process class registry (clsids.h), so YbCreateInstance works;
//    the functions below are the short way for C++ callers and tests.
//  - Messages that VUErrorMgr posts land in message_channel.h; the message-lookup object
//    (services.h, CLSID_MessageLookup) answers texts by number.
//  - cell_convert.h: the one cell-conversion rule (clamp, round half away from zero, NaN to
//    NoData) shared by reads, writes and the raster core's Convert.
//  - Locks: IRasterDatasetLock on every raster dataset; all host objects over one stored
//    dataset share it. A second take on the same thread is refused at once (E_PENDING).
//  - Tests: tests/support/host_rasters.h builds rasters of any type from values and a
//    validity vector with a chosen native block size, and decodes blocks into vectors.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/clsids.h"
#include "platform/host/cursor.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/geometry.h"
#include "platform/host/message_channel.h"
#include "platform/host/pixel_block.h"
#include "platform/host/pixel_filter.h"
#include "platform/host/pixel_type.h"
#include "platform/host/progress.h"
#include "platform/host/raster.h"
#include "platform/host/services.h"
#include "platform/host/statistics.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dalk::host {

// Registers the host's classes (done once at load; calling it again does nothing).
void RegisterHostClasses();

ComPtr<IPnt> CreatePnt(double x = 0.0, double y = 0.0);
ComPtr<IEnvelope> CreateEnvelope(double xMin, double yMin, double xMax, double yMax,
                                 ISpatialReference* sr = nullptr);
// A block of `planeCount` planes of one type; cells 0, masks all valid. Null for a bad
// size or type.
ComPtr<IPixelBlock3> CreatePixelBlock(LONG width, LONG height, rstPixelType type, LONG planeCount = 1);

// Spatial references: from an EPSG code, from WKT/PROJ text, or the unknown system.
ComPtr<ISpatialReference> CreateSpatialReference(int epsg);
ComPtr<ISpatialReference> CreateSpatialReferenceFromText(const std::string& definition);
ComPtr<ISpatialReference> CreateUnknownSpatialReference();

// What a new raster dataset looks like. The grid's top-left corner is (left, top); rows go
// down. blockWidth/blockHeight 0 = GDAL's default for the format.
struct RasterSpec {
    LONG width = 0;
    LONG height = 0;
    LONG bandCount = 1;
    rstPixelType pixelType = PT_FLOAT;
    double left = 0.0;
    double top = 0.0;
    double cellSize = 1.0;
    double cellHeight = 0.0;                     // 0 = cellSize (square cells)
    std::optional<double> noData;
    LONG blockWidth = 0;
    LONG blockHeight = 0;
    ComPtr<ISpatialReference> spatialReference;  // null = unknown
};

// The in-memory workspace (one per process) and folder workspaces.
ComPtr<IWorkspace> InMemoryWorkspace();
HRESULT OpenFileWorkspace(const std::string& folder, IWorkspace** workspace);
// A raster dataset of the workspace stored in blocks of blockWidth x blockHeight cells
// (0: the format's own; a native grid keeps its 256 x 256 tiles).
HRESULT CreateRasterDatasetBlocked(IWorkspace* workspace, BSTR name, LONG bandCount, rstPixelType type,
                                   double originX, double originY, LONG columns, LONG rows, double cellSize,
                                   ISpatialReference* sr, VARIANT noData, LONG blockWidth, LONG blockHeight,
                                   IRasterDataset** dataset);

// An in-memory dataset named `name` (empty: a unique name). Replaces one of that name.
HRESULT CreateMemRasterDataset(const RasterSpec& layout, IRasterDataset** dataset, const std::string& name = {});
// A GeoTIFF (tiled when a block size is given).
HRESULT CreateGeoTiffDataset(const std::string& path, const RasterSpec& layout, IRasterDataset** dataset);
// Opens a raster file (any format GDAL reads); read-only unless `update`. A missing or
// unreadable file fails with an HRESULT and posts message 900001 with the path.
HRESULT OpenRasterDataset(const std::string& path, IRasterDataset** dataset, bool update = false);
// The dataset's default raster (all bands).
ComPtr<IRaster> DefaultRaster(IRasterDataset* dataset);

// The GDAL dataset behind a host dataset or raster (not owned; null for other objects).
// For code of the host and of tests that need GDAL itself.
void* GdalDatasetOf(IUnknown* datasetOrRaster);
// Runs fn(GDALDataset*, band number) for a host band while holding its dataset's GDAL lock;
// E_INVALIDARG for a band that is not the host's.
HRESULT WithGdalBand(IUnknown* band, const std::function<HRESULT(void* gdalDataset, int bandNumber)>& fn);

// Track cancel: Continue answers `continueFn()` when given, else !Cancel() was called.
ComPtr<ITrackCancel> CreateTrackCancel(std::function<bool()> continueFn = {});
ComPtr<IStepProgressor> CreateStepProgressor();
// What a host step progressor was told, in order: "MinRange 0", "MaxRange 10", "StepValue
// 1", "Position 0", "Show", "Step", "Hide", "Message text". Empty for other objects.
std::vector<std::string> ProgressorLog(IUnknown* progressor);

ComPtr<IRasterAnalysisEnvironment> CreateEnvironment();
ComPtr<IPropertySet> CreatePropertySet();

// Statistics objects.
ComPtr<IRasterStatistics> CreateRasterStatistics();
ComPtr<IStatsHistogramValues> CreateStatsHistogram();
// Stores statistics taken elsewhere over every valid cell of a band (1-based) of a host
// dataset, as BuildStatistics stores its own; for writers that saw every cell go out.
class RunningStatistics;
HRESULT PutBandStatistics(IUnknown* dataset, int band, const RunningStatistics& stats);
// The process-wide unique-value limit handed out by histogram settings objects
// (default 65536).
void SetUniqueValueLimit(LONG limit);
LONG UniqueValueLimit();

// What a dataset was given through its VAT builder (values and counts in order).
struct VatRows { std::vector<double> values; std::vector<double> counts; };
std::optional<VatRows> DatasetVat(IUnknown* dataset);

// The NoData of a copy into another pixel type. The input's value when the type holds it;
// else (out of range, a fraction for an integer type, NaN for an integer type) the value
// clamped and rounded as GDAL does, or the type's own NoData for NaN, with `changed` set
// so the caller can say that input cells of that value now read as NoData. Without an
// input NoData, a copy that makes cells invalid (a mask) gets the type's own NoData.
struct CopyNoData {
    std::optional<double> value;
    bool changed = false;
};
CopyNoData NoDataForCopy(std::optional<double> input, rstPixelType outputType, bool makesInvalidCells);
// Carries what GDAL carries in a copy from one stored dataset (or a raster or band over
// one) to another dataset: per band the scale, offset, unit, description, colour table,
// category names, attribute table and metadata, and the dataset metadata. Statistics are not
// carried (the copy writes its own). E_INVALIDARG when either side is not stored by the host.
HRESULT CopyRasterProperties(IUnknown* from, IRasterDataset* to);

}  // namespace dalk::host
