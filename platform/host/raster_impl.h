// Internal to platform/host: the GDAL dataset behind host datasets, rasters and bands, and
// the creators that the workspaces, the registry and the C++ API share.
#pragma once

#include "platform/host/host.h"
#include "platform/host/object.h"

#include <gdal_priv.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dalk::host {

struct BandRecord {
    bool hasStats = false;
    bool statsValid = false;
    double minimum = 0, maximum = 0, mean = 0, stddev = 0, count = 0;
    bool hasHistogram = false;
    std::vector<double> counts;
    double lower = 0, upper = 0;
};

// One stored dataset. Every host object over it shares this, so a lock or a statistics
// write is seen by all of them. GDAL datasets are not thread-safe: every GDAL call on it
// holds `io`.
struct MdVariableInfo;

class DatasetCore {
public:
    // A slice of a multidimensional variable reads through a dataset of GDAL's
    // multidimensional API, kept open here; declared first so that it outlives `gdal`.
    std::shared_ptr<GDALDataset> mdSource;
    // Closes with GDAL's failure checked: a close that fails (the last writes of a file
    // happen there) posts message 900006 with GDAL's reason on the closing thread.
    struct GdalClose { void operator()(GDALDataset* ds) const; };

    std::unique_ptr<GDALDataset, GdalClose> gdal;
    std::string path;          // file path, or the in-memory name
    bool inMemory = false;
    bool readOnly = false;
    bool deleted = false;
    LONG width = 0, height = 0;
    double geoTransform[6] = {0, 1, 0, 0, 0, -1};
    std::vector<rstPixelType> bandTypes;
    std::vector<std::optional<double>> bandNoData;
    LONG blockWidth = 0, blockHeight = 0;  // native block
    // Reads skip GDAL's block cache (blocks already cached are still used). For handles
    // that live for a few reads only, where caching each block is pure allocation churn.
    bool uncachedReads = false;
    ComPtr<ISpatialReference> spatialReference;
    std::mutex io;
    // Set for a slice of a multidimensional variable: the variable and the slice index.
    std::shared_ptr<const MdVariableInfo> md;
    std::string mdFile, mdVariable;
    LONG mdSlice = 0;
    // The stored rows run south to north: reads and writes turn windows over. (GDAL reads a
    // reversed view element by element; whole rows turned here cost one copy.)
    bool flipRows = false;

    LONG BandCount() const { return static_cast<LONG>(bandTypes.size()); }
    double XMin() const { return geoTransform[0]; }
    double YMax() const { return geoTransform[3]; }
    double CellX() const { return geoTransform[1]; }
    double CellY() const { return -geoTransform[5]; }
    double XMax() const { return geoTransform[0] + geoTransform[1] * width; }
    double YMin() const { return geoTransform[3] + geoTransform[5] * height; }
    std::wstring Name() const;

    // The dataset lock (see IRasterDatasetLock).
    HRESULT TakeLock(double seconds);
    HRESULT ReleaseLock();
    bool IsLocked();

    // Band records (1-based band numbers as GDAL's).
    BandRecord Record(int band);
    void SetRecord(int band, const BandRecord& record);
    std::optional<VatRows> vat;
    std::mutex recordMutex;

    // Reads / writes a window of one band in its stored type (raw cells, row by row,
    // lineBytes apart). Caller holds `io`.
    HRESULT ReadNative(int band, LONG x, LONG y, LONG w, LONG h, void* buffer, int64_t lineBytes);
    // The same, calling pieceRead(row, rows, column, columns), relative to the window, as
    // each piece of it lands in the buffer, so the caller can scan cells still in the cache.
    // Pieces never overlap, but a large read calls pieceRead on several threads at once.
    using PieceRead = std::function<void(LONG row, LONG rows, LONG column, LONG columns)>;
    HRESULT ReadNative(int band, LONG x, LONG y, LONG w, LONG h, void* buffer, int64_t lineBytes,
                       const PieceRead& pieceRead);
    // A write has fill(row, rows, column, columns, target, targetLineBytes) store the cells
    // of a piece of the window (relative to it) into target: a write of whole blocks fills
    // each block's buffer directly, without a copy of the window in between. Pieces may be
    // filled on several threads at once.
    using PieceFill = std::function<void(LONG row, LONG rows, LONG column, LONG columns, uint8_t* target,
                                         int64_t targetLineBytes)>;
    HRESULT WriteNative(int band, LONG x, LONG y, LONG w, LONG h, const PieceFill& fill);

    // Further read-only GDAL handles of a read-only file dataset, one per concurrent piece of
    // a large read; opened on first need, kept for the core's life.
    std::mutex spareMutex;
    std::vector<std::unique_ptr<GDALDataset, GdalClose>> spareReaders;

private:
    std::mutex m_lockMutex;
    std::condition_variable m_lockFree;
    bool m_locked = false;
    std::thread::id m_holder;
    std::vector<BandRecord> m_records;
};

using CorePtr = std::shared_ptr<DatasetCore>;

GDALDataType GdalTypeOf(rstPixelType type);
// A failed GDAL read, write or flush: leaves "what: GDAL's last error message" as the
// thread's COM error information and returns hr.
HRESULT GdalFailure(HRESULT hr, const char* what);
// While alive, GDAL's failures on this thread are kept for GdalFailure instead of printed.
struct QuietGdal {
    QuietGdal();
    ~QuietGdal();
    QuietGdal(const QuietGdal&) = delete;
    QuietGdal& operator=(const QuietGdal&) = delete;
};
// Writes every cached block of the dataset to its file; a write GDAL reports while doing
// so fails with its reason. Caller holds `io`.
HRESULT FlushCore(DatasetCore& core);
// Sets a band's NoData value (64-bit integer bands through their integer form).
void SetBandNoData(GDALRasterBand* band, double value);

// A band record in GDAL's metadata conventions, for other readers of the file: the
// population deviation (from the record's sample deviation and count), the valid-cell
// percentage, the default histogram, the attribute table. A band without valid cells has no
// statistics there. Caller holds `io`.
void StoreGdalStatistics(DatasetCore& core, int band, const BandRecord& record);
// The one way a band's statistics are kept: the record, and on a writable file its
// STATISTICS_* items too (written with the file), whoever computed them. Takes `io`.
HRESULT KeepStatistics(DatasetCore& core, int band, const BandRecord& record);
void StoreGdalHistogram(DatasetCore& core, int band, const BandRecord& record);
void StoreGdalAttributeTable(DatasetCore& core, const VatRows& rows);
// The record of statistics GDAL keeps for a band, with the library's sample deviation.
BandRecord GdalStatisticsRecord(DatasetCore& core, int band);

// Opening and creating (these post numbered messages on failure).
HRESULT OpenCore(const std::string& path, bool update, CorePtr& core);
// A slice of a multidimensional variable (md_raster.cpp); reused while anyone holds it.
// Writable slices are not kept beyond their last holder: closing writes the file out.
HRESULT OpenSliceCore(const std::string& file, const std::string& variable, LONG slice, CorePtr& core,
                      bool update = false);
// Fills width, height, bands, NoData, block size and spatial reference from core.gdal, the
// cell grid from geoTransform (from the dataset when null). E_FAIL for what the host cannot read.
HRESULT FillCoreLayout(DatasetCore& core, const double* geoTransform);
// While one lives, GDAL's failures on this thread are kept for GdalFailure, not printed.
struct QuietGdalScope {
    QuietGdalScope();
    ~QuietGdalScope();
    QuietGdalScope(const QuietGdalScope&) = delete;
    QuietGdalScope& operator=(const QuietGdalScope&) = delete;
};
// Posts message `number` with `what` and returns hr.
HRESULT FailWithMessage(HRESULT hr, int32_t number, const std::string& what);
// A raster over core seen through the same window as view (a host raster), its pixel filter
// included; null when view is not a host raster.
ComPtr<IRaster> MakeRasterLike(IRaster* view, const CorePtr& core);
HRESULT CreateCore(const std::string& path, bool inMemory, const RasterSpec& layout, CorePtr& core);
CorePtr FindMemCore(const std::string& name);
// Registers a GDAL MEM dataset (taken over, also on failure) under the name, replacing
// an entry of that name.
HRESULT AdoptMemDataset(const std::string& name, GDALDataset* dataset);
// A native grid: a raster file at a path without extension.
bool IsNativeGridPath(const std::string& path);
void RemoveMemCore(const std::string& name);
std::string UniqueMemName();

// Host objects over a core.
ComPtr<IRasterDataset> MakeDatasetObject(const CorePtr& core);
ComPtr<IRaster> MakeRasterObject(const CorePtr& core);  // all bands, native properties
ComPtr<IRasterBand> MakeBandObject(const CorePtr& core, int band);
ComPtr<IRasterInfo> MakeRasterInfo(const CorePtr& core);
ComPtr<IWorkspace> WorkspaceOf(const CorePtr& core);
CorePtr CoreOf(IUnknown* object);  // of a host dataset, raster or band; null otherwise
CorePtr CoreOfDataset(IUnknown* object);
bool IsInMemoryWorkspaceObject(IWorkspace* workspace);

HRESULT CreateRasterObject(REFIID riid, void** ppv);  // an empty raster (CLSID_Raster)
HRESULT CreateRasterInfoObject(REFIID riid, void** ppv);  // an empty raster description
HRESULT CreateWorkspaceFactoryObject(const CLSID& clsid, REFIID riid, void** ppv);

// Statistics objects with given values (statistics.cpp).
ComPtr<IRasterStatistics> MakeStatistics(const BandRecord& record);
ComPtr<IRasterHistogram> MakeHistogram(const BandRecord& record);
// Reads statistics (and the count) out of any IRasterStatistics.
BandRecord RecordFromStatistics(IRasterStatistics* stats);
bool ReadHistogram(IRasterHistogram* histogram, BandRecord& record);

// Host message numbers.
constexpr int32_t kMsgCannotOpen = 900001;
constexpr int32_t kMsgReadOnly = 900002;
constexpr int32_t kMsgCannotCreate = 900003;
constexpr int32_t kMsgLocked = 900004;
constexpr int32_t kMsgBadRaster = 900005;
constexpr int32_t kMsgCannotClose = 900006;
constexpr int32_t kMsgBadSlice = 900007;
constexpr int32_t kMsgBadVariable = 900008;
constexpr int32_t kMsgCannotAlterSr = 900009;

}  // namespace dalk::host
