// Stored raster datasets: the GDAL side (opening, creating, the in-memory registry, locks)
// and the host's dataset, workspace and workspace-factory objects over it.
#include "platform/host/raster_impl.h"
#include "platform/host/md_raster.h"
#include "platform/host/running_statistics.h"
#include "platform/host/block_read.h"
#include "platform/host/cell_loops.h"
#include "platform/host/table/table_host.h"

#include "platform/host/geometry_impl.h"
#include "platform/host/pixel_block_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/win/thread_count.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::host {
using detail::FromBstr;
using detail::FromUtf8;
using detail::Guard;
using detail::Object;
using detail::ReturnBstr;
using detail::ToUtf8;

namespace {

// Registers GDAL's drivers once per process. Opening and creating go through here first, because
// GDAL finds no driver before registration. A second thread arriving during the registration waits
// until it has finished.
void EnsureGdal() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

// GDAL's failures while the host works, oldest first: a full disk shows first as the
// system's reason, then as the driver's own complaint.
thread_local std::string t_gdalFailures;

void CPL_STDCALL KeepFailure(CPLErr level, CPLErrorNum number, const char* message) {
    // Debug output was asked for (CPL_DEBUG): it still reaches stderr.
    if (level == CE_Debug) return CPLDefaultErrorHandler(level, number, message);
    // Warnings and plain messages are dropped, so a non-empty list means that something failed.
    if (level < CE_Failure || !message) return;
    // Bounds the list when a broken file fails on block after block. The test is made before
    // appending, so the text can pass 4096 by the length of one last message.
    if (t_gdalFailures.size() > 4096) return;
    if (!t_gdalFailures.empty()) t_gdalFailures += "; ";
    t_gdalFailures += message;
}


// The registry of open datasets. The in-memory map owns its cores, so such a dataset lives until
// it is removed by name. The file map holds weak pointers, so a file closes when its last user
// lets go. Both maps are read and changed under this one mutex.
std::mutex& RegistryMutex() { static std::mutex m; return m; }
std::map<std::string, CorePtr>& MemCores() { static std::map<std::string, CorePtr> m; return m; }
std::map<std::string, std::weak_ptr<DatasetCore>>& FileCores() { static std::map<std::string, std::weak_ptr<DatasetCore>> m; return m; }

// Turns a band's GDAL type into the host's. GDAL stores signed bytes and 1, 2 and 4 bit cells as
// plain bytes and tells them apart by metadata, so for a byte band that is looked at first.
// CreateCore writes the same two items, so a type survives being created and opened again.
rstPixelType HostTypeOf(GDALRasterBand* band) {
    const char* pixelType = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    const char* nbits = band->GetMetadataItem("NBITS", "IMAGE_STRUCTURE");
    switch (band->GetRasterDataType()) {
    case GDT_Byte:
        if (pixelType && EQUAL(pixelType, "SIGNEDBYTE")) return PT_CHAR;
        if (nbits) {
            int bits = atoi(nbits);
            if (bits == 1) return PT_U1;
            if (bits == 2) return PT_U2;
            // Three bits have no host type of their own and take the next wider one. Five to eight
            // bits fall through to the full byte.
            if (bits >= 3 && bits <= 4) return PT_U4;
        }
        return PT_UCHAR;
    case GDT_UInt16: return PT_USHORT;
    case GDT_Int16: return PT_SHORT;
    case GDT_UInt32: return PT_ULONG;
    case GDT_Int32: return PT_LONG;
    case GDT_Float32: return PT_FLOAT;
    case GDT_Float64: return PT_DOUBLE;
    case GDT_CInt16: case GDT_CFloat32: return PT_COMPLEX;
    case GDT_CInt32: case GDT_CFloat64: return PT_DCOMPLEX;
    case GDT_Int64: return PT_LONGLONG;
    case GDT_UInt64: return PT_ULONGLONG;
    default: return PT_UNKNOWN;
    }
}

// 64-bit integer bands keep their NoData in an integer of their own.
std::optional<double> BandNoData(GDALRasterBand* band) {
    int has = 0;
    double nd = 0;
    // The value is handed on as a double, so a 64-bit integer beyond 2^53 may come out as its
    // nearest double.
    if (band->GetRasterDataType() == GDT_Int64) nd = double(band->GetNoDataValueAsInt64(&has));
    else if (band->GetRasterDataType() == GDT_UInt64) nd = double(band->GetNoDataValueAsUInt64(&has));
    else nd = band->GetNoDataValue(&has);
    return has ? std::optional<double>(nd) : std::nullopt;
}

// Posts the numbered message and hands back the same code, so a caller can report and return in
// one statement.
HRESULT Fail(HRESULT hr, int32_t number, const std::string& what) {
    PostNumberedMessage(hr, number, CLSID_RasterWorkspaceFactory, {FromUtf8(what)});
    return hr;
}

// Derives the core's size, georeferencing, band types, NoData, block size and spatial reference
// from its open GDAL dataset, which must be set already. A given transform replaces the dataset's
// own. On E_FAIL the core may be partly filled, and the callers here discard it.
HRESULT FillCore(DatasetCore& core, const double* given = nullptr) {
    GDALDataset* ds = core.gdal.get();
    core.width = ds->GetRasterXSize();
    core.height = ds->GetRasterYSize();
    if (given) {
        std::copy(given, given + 6, core.geoTransform);
    } else if (ds->GetGeoTransform(core.geoTransform) != CE_None) {
        // No georeferencing: cells of size 1 with the top-left corner at (0, height).
        double gt[6] = {0.0, 1.0, 0.0, double(core.height), 0.0, -1.0};
        std::copy(gt, gt + 6, core.geoTransform);
    }
    // Elements 2 and 4 are the rotation terms, 1 is the cell width and 5 the row step, which must
    // be negative because row 0 is the northern one. The extent and cell arithmetic of the host
    // relies on this form.
    if (core.geoTransform[2] != 0.0 || core.geoTransform[4] != 0.0 || core.geoTransform[1] <= 0.0 ||
        core.geoTransform[5] >= 0.0)
        return E_FAIL;  // rotated or flipped grids are not host rasters
    int bands = ds->GetRasterCount();
    if (bands <= 0 || core.width <= 0 || core.height <= 0) return E_FAIL;
    // Cleared first so that filling a core a second time does not append the bands again.
    core.bandTypes.clear();
    core.bandNoData.clear();
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        rstPixelType type = HostTypeOf(band);
        if (type == PT_UNKNOWN) return E_FAIL;
        core.bandTypes.push_back(type);
        core.bandNoData.push_back(BandNoData(band));
    }
    // A block size set beforehand is kept: CreateCore sets one for in-memory datasets, where GDAL
    // would report single scan lines. Otherwise the first band's block size stands for all bands.
    if (core.blockWidth <= 0 || core.blockHeight <= 0) {
        int bx = 0, by = 0;
        ds->GetRasterBand(1)->GetBlockSize(&bx, &by);
        core.blockWidth = bx > 0 ? bx : core.width;
        core.blockHeight = by > 0 ? by : 1;
    }
    core.spatialReference = WrapOgr(ds->GetSpatialRef());
    return S_OK;
}

}  // namespace

// Gives code outside this file access to the filling step, for instance with a transform that did
// not come from GDAL.
HRESULT FillCoreLayout(DatasetCore& core, const double* geoTransform) { return FillCore(core, geoTransform); }

namespace {
// Reverses the order of `rows` lines of `bytes` each, lineBytes apart.
void TurnRows(uint8_t* lines, LONG rows, int64_t bytes, int64_t lineBytes) {
    // One spare line is enough, because the lines are swapped in pairs from the outside inwards.
    // With five rows, 0 swaps with 4 and 1 with 3, and row 2 stays. Padding between bytes and
    // lineBytes is not touched.
    std::vector<uint8_t> spare(static_cast<size_t>(bytes));
    for (LONG top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
        uint8_t* a = lines + int64_t(top) * lineBytes;
        uint8_t* b = lines + int64_t(bottom) * lineBytes;
        std::memcpy(spare.data(), a, size_t(bytes));
        std::memcpy(a, b, size_t(bytes));
        std::memcpy(b, spare.data(), size_t(bytes));
    }
}
}  // namespace
// Collects failures as QuietGdal does, but leaves the existing list and the depth count alone.
// GDAL's error handlers form a stack for each thread, so these scopes must end in the reverse
// order of their start, on the thread that opened them.
QuietGdalScope::QuietGdalScope() { CPLPushErrorHandler(KeepFailure); }
QuietGdalScope::~QuietGdalScope() { CPLPopErrorHandler(); }
HRESULT FailWithMessage(HRESULT hr, int32_t number, const std::string& what) { return Fail(hr, number, what); }

// Sets NoData through the call that fits the band type. The 64-bit integer types have setters of
// their own, which keep the value as an integer.
void SetBandNoData(GDALRasterBand* band, double value) {
    if (band->GetRasterDataType() == GDT_Int64) {
        // The upper bound is the largest double below 2^63. Converting 2^63 itself to int64_t
        // would be undefined, and INT64_MAX has no exact double. A NaN falls to the lower bound,
        // because fmax returns its other argument.
        double v = std::fmin(std::fmax(value, -9223372036854775808.0), 9223372036854774784.0);
        band->SetNoDataValueAsInt64(static_cast<int64_t>(v));
    } else if (band->GetRasterDataType() == GDT_UInt64) {
        // The same limits for the unsigned type: negative values and NaN become 0, and the top is
        // the largest double below 2^64.
        double v = std::fmin(std::fmax(value, 0.0), 18446744073709549568.0);
        band->SetNoDataValueAsUInt64(static_cast<uint64_t>(v));
    } else {
        band->SetNoDataValue(value);
    }
}

// The storage type for a host type. Five host types share the byte, so this loses information that
// HostTypeOf recovers from the metadata. Cell buffers passed to GDAL use this type together with
// PixelTypeBytes.
GDALDataType GdalTypeOf(rstPixelType type) {
    switch (type) {
    case PT_U1: case PT_U2: case PT_U4: case PT_UCHAR: case PT_CHAR: return GDT_Byte;
    case PT_USHORT: return GDT_UInt16;
    case PT_SHORT: return GDT_Int16;
    case PT_ULONG: return GDT_UInt32;
    case PT_LONG: return GDT_Int32;
    case PT_FLOAT: return GDT_Float32;
    case PT_DOUBLE: return GDT_Float64;
    case PT_COMPLEX: return GDT_CFloat32;
    case PT_DCOMPLEX: return GDT_CFloat64;
    case PT_LONGLONG: return GDT_Int64;
    case PT_ULONGLONG: return GDT_UInt64;
    default: return GDT_Unknown;
    }
}

namespace {
// GDAL's failures during one close, kept in the handler's own string: a close may run at
// process exit, after the thread's failure list is gone.
void CPL_STDCALL KeepCloseFailure(CPLErr level, CPLErrorNum number, const char* message) {
    if (level == CE_Debug) return CPLDefaultErrorHandler(level, number, message);
    // The string arrives as the handler's user data, put there by the close below, so nothing here
    // touches thread-local storage.
    auto* failures = static_cast<std::string*>(CPLGetErrorHandlerUserData());
    if (level < CE_Failure || !message || !failures || failures->size() > 4096) return;
    if (!failures->empty()) *failures += "; ";
    *failures += message;
}
}  // namespace

// The deleter of a core's dataset pointer. Closing writes out cached blocks and headers, so a full
// disk may show up only here. A deleter cannot return an error, so the failure is posted as a
// message.
void DatasetCore::GdalClose::operator()(GDALDataset* ds) const {
    if (!ds) return;
    // The name is copied before the close, because the dataset and its description no longer exist
    // after it.
    const std::string name = ds->GetDescription();
    std::string failures;
    CPLPushErrorHandlerEx(KeepCloseFailure, &failures);
    CPLErrorReset();
    GDALClose(ds);
    const bool failed = CPLGetLastErrorType() >= CE_Failure || !failures.empty();
    // A failure may be recorded as GDAL's last error without having passed through the handler;
    // its text is then used instead.
    if (failed && failures.empty() && *CPLGetLastErrorMsg()) failures = CPLGetLastErrorMsg();
    CPLPopErrorHandler();
    if (failed)
        PostNumberedMessage(STG_E_WRITEFAULT, kMsgCannotClose, CLSID_RasterWorkspaceFactory,
                            {FromUtf8(name), FromUtf8(failures)});
}

// In memory the path is just the registered name, so it is returned whole. For a file the last
// path component is returned with its extension.
std::wstring DatasetCore::Name() const {
    if (inMemory) return FromUtf8(path);
    return std::filesystem::path(path).filename().wstring();
}

// Takes the dataset's advisory lock for the calling thread. Zero seconds tries once, a negative
// value waits without limit and a positive one waits that long. E_PENDING means it was not
// obtained.
HRESULT DatasetCore::TakeLock(double seconds) {
    std::unique_lock<std::mutex> lock(m_lockMutex);
    // The lock is not recursive. The holder asking again gets an answer at once, since with a
    // negative timeout it would otherwise wait for itself for ever.
    if (m_locked && m_holder == std::this_thread::get_id()) return E_PENDING;
    if (m_locked) {
        if (seconds == 0.0) return E_PENDING;
        if (seconds < 0.0) {
            // The predicate makes the wait go on after a spurious wake-up, or when another waiter
            // took the lock first.
            m_lockFree.wait(lock, [&] { return !m_locked; });
        } else if (!m_lockFree.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !m_locked; })) {
            return E_PENDING;
        }
    }
    m_locked = true;
    m_holder = std::this_thread::get_id();
    return S_OK;
}

// Frees the lock, or returns S_FALSE when it was not held.
HRESULT DatasetCore::ReleaseLock() {
    {
        std::lock_guard<std::mutex> lock(m_lockMutex);
        if (!m_locked) return S_FALSE;
        m_locked = false;
        m_holder = std::thread::id();
    }
    // The waiters are woken after the mutex is free, so they need not block on it straight away.
    // One of them takes the lock and the others go on waiting.
    m_lockFree.notify_all();
    return S_OK;
}

bool DatasetCore::IsLocked() {
    std::lock_guard<std::mutex> lock(m_lockMutex);
    return m_locked;
}

// Returns a copy, so the caller can use the record without holding the mutex. Bands count from 1.
// A band without a record gets a default one instead of an error.
BandRecord DatasetCore::Record(int band) {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (band < 1 || size_t(band) > m_records.size()) return {};
    return m_records[size_t(band) - 1];
}

void DatasetCore::SetRecord(int band, const BandRecord& record) {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (band < 1) return;
    // Grows the list up to the band asked for. Setting band 3 first leaves default records for
    // bands 1 and 2.
    if (m_records.size() < size_t(band)) m_records.resize(size_t(band));
    m_records[size_t(band) - 1] = record;
}

// The tile size of GeoTIFFs that a folder workspace creates.
constexpr LONG kCreatedTile = 256;

// Largest native block read around the cache; bigger ones (whole-image strips) go through
// RasterIO so a small window does not cost a huge scratch buffer.
constexpr int64_t kMaxUncachedBlockBytes = int64_t(16) << 20;
// Most bytes of blocks a direct write fills at once before it writes them.
constexpr int64_t kMaxStagedWriteBytes = int64_t(16) << 20;

// Copies a window out of native blocks without adding blocks to GDAL's cache. False means that the
// window does not qualify and the buffer is untouched, so the caller can use RasterIO. True means
// that the read was attempted here, with its outcome in err.
bool ReadUncached(GDALRasterBand* band, GDALDataType type, int64_t cellBytes, LONG x, LONG y, LONG w, LONG h,
                  uint8_t* buffer, int64_t lineBytes, const BlockPieceRead* pieceRead, CPLErr& err) {
    // ReadBlock delivers cells in the band's own type and does no conversion, so the buffer's type
    // and cell size must be the same.
    if (band->GetRasterDataType() != type || GDALGetDataTypeSizeBytes(type) != cellBytes) return false;
    int bx = 0, by = 0;
    band->GetBlockSize(&bx, &by);
    if (bx <= 0 || by <= 0 || int64_t(bx) * by * cellBytes > kMaxUncachedBlockBytes) return false;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > band->GetXSize() || int64_t(y) + h > band->GetYSize())
        return false;  // RasterIO reports bad windows
    // Each thread keeps its own scratch block, which grows to the largest block it has met and is
    // not allocated again for every read.
    thread_local std::vector<uint8_t> scratch;
    const size_t blockBytes = size_t(int64_t(bx) * by * cellBytes);
    if (scratch.size() < blockBytes) scratch.resize(blockBytes);
    err = CE_None;
    for (LONG ty = y / by; ty <= (y + h - 1) / by; ++ty) {
        // Clips each block to the window. With blocks 256 high, a window of 100 rows from row 200
        // takes rows 200 to 255 from block 0 and rows 256 to 299 from block 1.
        const LONG r0 = std::max<LONG>(y, ty * by), r1 = std::min<LONG>(y + h, (ty + 1) * by);
        for (LONG tx = x / bx; tx <= (x + w - 1) / bx; ++tx) {
            const LONG c0 = std::max<LONG>(x, tx * bx), c1 = std::min<LONG>(x + w, (tx + 1) * bx);
            const uint8_t* cells = nullptr;
            // This answers a block only if it is in the cache already, and locks it there. Such a
            // block may hold written cells that have not reached the file, so it takes precedence
            // over the file.
            GDALRasterBlock* cached = band->TryGetLockedBlockRef(tx, ty);
            if (cached) {
                cells = static_cast<const uint8_t*>(cached->GetDataRef());
            } else {
                // A failed read still returns true, so the caller reports the error instead of
                // trying the window again through RasterIO.
                if ((err = band->ReadBlock(tx, ty, scratch.data())) != CE_None) return true;
                cells = scratch.data();
            }
            const size_t run = size_t(int64_t(c1 - c0) * cellBytes);
            // Lines in the block are bx cells apart, even in an edge block, while lines in the
            // buffer are lineBytes apart.
            for (LONG r = r0; r < r1; ++r)
                std::memcpy(buffer + int64_t(r - y) * lineBytes + int64_t(c0 - x) * cellBytes,
                            cells + (int64_t(r - ty * by) * bx + (c0 - tx * bx)) * cellBytes, run);
            // The lock is given back only after the copy. Before that GDAL might evict the block
            // while it is being read, and without it the block could not be evicted at all.
            if (cached) cached->DropLock();
            // Reports the piece as first row, row count, first column and column count, relative
            // to the window. Its cells are in the buffer by now, so the callback can work on them.
            if (pieceRead) (*pieceRead)(r0 - y, r1 - r0, c0 - x, c1 - c0);
        }
    }
    return true;
}

namespace {
// A window made of whole native blocks (edge blocks up to the raster's edge) of a one-band
// GeoTIFF goes to the file block by block with WriteBlock: nothing is cached to be flushed
// at close. Blocks already in GDAL's cache (a read or a partial write put them there) keep
// the cached path, so the cache never holds a stale copy. Each block's cells are filled
// straight into the buffer that is written. False when the window does not qualify (the
// caller then uses RasterIO); err holds the write result otherwise.
bool WriteDirect(GDALRasterBand* band, GDALDataType type, int64_t cellBytes, int bandCount, LONG x, LONG y, LONG w,
                 LONG h, const DatasetCore::PieceFill& fill, CPLErr& err) {
    // WriteBlock takes a whole block in the band's own type, so a cell type that would need
    // conversion is refused.
    if (bandCount != 1 || band->GetRasterDataType() != type || GDALGetDataTypeSizeBytes(type) != cellBytes) return false;
    GDALDataset* ds = band->GetDataset();
    if (!ds || !ds->GetDriver() || !EQUAL(ds->GetDriver()->GetDescription(), "GTiff")) return false;
    int bx = 0, by = 0;
    band->GetBlockSize(&bx, &by);
    const LONG width = band->GetXSize(), height = band->GetYSize();
    if (bx <= 0 || by <= 0 || int64_t(bx) * by * cellBytes > kMaxUncachedBlockBytes) return false;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x % bx || y % by) return false;
    // The window may end inside a block only at the raster's edge. With a width of 1000 and blocks
    // of 256, a window from column 768 with 232 columns qualifies and one with 100 does not, since
    // cells of the block outside the window would be overwritten.
    if ((w % bx && x + w != width) || (h % by && y + h != height) || x + w > width || y + h > height) return false;
    const LONG tx0 = x / bx, ty0 = y / by, tx1 = (x + w - 1) / bx, ty1 = (y + h - 1) / by;
    // All blocks are checked before the first one is written. A refusal therefore leaves the file
    // as it was and the caller can write the whole window another way.
    for (LONG ty = ty0; ty <= ty1; ++ty)
        for (LONG tx = tx0; tx <= tx1; ++tx)
            if (GDALRasterBlock* cached = band->TryGetLockedBlockRef(tx, ty)) {
                cached->DropLock();
                return false;
            }
    const size_t blockBytes = size_t(int64_t(bx) * by * cellBytes);
    const int64_t tileLine = int64_t(bx) * cellBytes;
    const int64_t across = tx1 - tx0 + 1, blocks = across * (ty1 - ty0 + 1);
    // Blocks are filled side by side on helper threads, a group at a time into a buffer
    // reused by this thread, and then written one after another in the order of a plain
    // loop, so the file's bytes do not change.
    const int64_t group = std::max<int64_t>(1, std::min<int64_t>(blocks, kMaxStagedWriteBytes / int64_t(blockBytes)));
    thread_local std::vector<uint8_t> staged;
    if (staged.size() < size_t(group) * blockBytes) staged.resize(size_t(group) * blockBytes);
    uint8_t* const buffer = staged.data();  // the helpers see this thread's buffer through it
    // Turns a running block number into its position and the extent it really covers. With four
    // blocks across, number 6 is the third block of the second row. Rows and columns come out
    // smaller than the block at the raster's edge.
    auto at = [&](int64_t block, LONG& tx, LONG& ty, LONG& rows, LONG& columns) {
        tx = tx0 + LONG(block % across);
        ty = ty0 + LONG(block / across);
        rows = std::min<LONG>(by, y + h - ty * by);
        columns = std::min<LONG>(bx, x + w - tx * bx);
    };
    err = CE_None;
    for (int64_t first = 0; first < blocks; first += group) {
        const int64_t count = std::min(group, blocks - first);
        // The fill callback can run on several threads at once here, each with a separate tile. It
        // must not rely on order or change shared state without a lock.
        ForEachPiece(count, [&](int64_t piece) {
            LONG tx, ty, rows, columns;
            at(first + piece, tx, ty, rows, columns);
            uint8_t* tile = buffer + size_t(piece) * blockBytes;
            // An edge block is padded with zeros, as a fresh cached block is.
            if (columns != bx || rows != by) std::memset(tile, 0, blockBytes);
            // The callback gets positions relative to the window, while the tile lines keep the
            // full block width.
            fill(ty * by - y, rows, tx * bx - x, columns, tile, tileLine);
        });
        // The writes stay on the calling thread, because a GDAL dataset must not be used by
        // several threads at once.
        for (int64_t piece = 0; piece < count; ++piece) {
            LONG tx, ty, rows, columns;
            at(first + piece, tx, ty, rows, columns);
            // The first failure ends the write. Blocks written before it stay in the file, and
            // returning true keeps the caller from repeating the window through RasterIO.
            if ((err = band->WriteBlock(tx, ty, buffer + size_t(piece) * blockBytes)) != CE_None) return true;
        }
    }
    return true;
}
}  // namespace

// GDAL's own error printing is replaced by our numbered messages; its failures are kept
// for the COM error information.
// The outermost one starts with no failures, so none from earlier work is blamed.
thread_local int t_quietDepth = 0;
QuietGdal::QuietGdal() {
    // The depth counts nested scopes on this thread. An inner scope keeps the failures the outer
    // one has gathered so far.
    if (t_quietDepth++ == 0) t_gdalFailures.clear();
    CPLPushErrorHandler(KeepFailure);
}
// The failure list is left in place, so GdalFailure can still use it after the scope has ended, as
// KeepStatistics does.
QuietGdal::~QuietGdal() {
    CPLPopErrorHandler();
    --t_quietDepth;
}

// Turns the gathered GDAL failures into COM error information and returns hr for the caller to
// pass on. Call it before any further GDAL work on the thread, which might replace the reason.
HRESULT GdalFailure(HRESULT hr, const char* what) {
    const char* last = CPLGetLastErrorMsg();
    // The gathered list comes first because it keeps the root cause. The last error alone may be
    // just a later complaint that followed from it.
    std::string reason = !t_gdalFailures.empty() ? t_gdalFailures : (last && *last ? last : "the library gave no reason");
    // Emptied once used, so that a later failure does not repeat this text.
    t_gdalFailures.clear();
    std::string text = std::string(what) + ": " + reason;
    dalk::com::SetErrorInfoText(CLSID_Raster, L"Raster", FromUtf8(text).c_str());
    return hr;
}

namespace {
// These are the keys under which GDAL itself looks for a band's statistics, so other GDAL programs
// can read the stored values.
constexpr const char* kStatisticKeys[] = {"STATISTICS_MINIMUM", "STATISTICS_MAXIMUM", "STATISTICS_MEAN",
                                          "STATISTICS_STDDEV", "STATISTICS_VALID_PERCENT"};

// Writes the shortest text that reads back as exactly the same double, with a point as the decimal
// sign whatever the locale: 0.1 gives "0.1". The buffer has room for the longest such text.
std::string Digits(double value) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("0");
}
}  // namespace

// Writes a band record into GDAL's metadata, or removes all five items when the record is not
// valid, so that no outdated statistics stay in the file. The caller must hold the core's io
// mutex, as KeepStatistics does.
void StoreGdalStatistics(DatasetCore& core, int band, const BandRecord& record) {
    GDALRasterBand* target = core.gdal ? core.gdal->GetRasterBand(band) : nullptr;
    if (!target) return;
    QuietGdal quiet;
    if (!record.statsValid) {
        for (const char* key : kStatisticKeys) target->SetMetadataItem(key, nullptr);
        return;
    }
    // The record holds the sample deviation and GDAL expects that of the population. With four
    // cells and a deviation of 2, the stored value is 2 * sqrt(3/4), about 1.732. One cell gives
    // 0. With an unknown count the value is stored as it is.
    double deviation = record.stddev;
    const double cells = double(core.width) * double(core.height);
    if (record.count >= 1) deviation = record.count > 1 ? record.stddev * std::sqrt((record.count - 1) / record.count) : 0.0;
    target->SetMetadataItem("STATISTICS_MINIMUM", Digits(record.minimum).c_str());
    target->SetMetadataItem("STATISTICS_MAXIMUM", Digits(record.maximum).c_str());
    target->SetMetadataItem("STATISTICS_MEAN", Digits(record.mean).c_str());
    target->SetMetadataItem("STATISTICS_STDDEV", Digits(deviation).c_str());
    // The valid share is also how the count gets back on reopening: 75 valid cells of 100 are
    // stored as 75. Without a count the item is removed, since an older share would not belong to
    // the new values.
    if (record.count >= 1 && cells > 0)
        target->SetMetadataItem("STATISTICS_VALID_PERCENT", Digits(100.0 * record.count / cells).c_str());
    else
        target->SetMetadataItem("STATISTICS_VALID_PERCENT", nullptr);
}

// Stores the record's histogram as the band's default one. Nothing is written when there are no
// bins or more than an int can count.
void StoreGdalHistogram(DatasetCore& core, int band, const BandRecord& record) {
    GDALRasterBand* target = core.gdal ? core.gdal->GetRasterBand(band) : nullptr;
    if (!target || !record.hasHistogram || record.counts.empty() || record.counts.size() > size_t(INT32_MAX)) return;
    // The record keeps its counts as doubles and GDAL takes integers. Each is rounded to the
    // nearest, and a negative or NaN count becomes 0.
    std::vector<GUIntBig> counts(record.counts.size());
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] = record.counts[i] > 0 ? static_cast<GUIntBig>(std::llround(record.counts[i])) : 0;
    QuietGdal quiet;
    target->SetDefaultHistogram(record.lower, record.upper, static_cast<int>(counts.size()), counts.data());
}

// Updates the record in memory first and then the file. The order lets the statistics of a
// read-only or in-memory dataset be used for as long as the core lives, although nothing is
// stored.
HRESULT KeepStatistics(DatasetCore& core, int band, const BandRecord& record) {
    core.SetRecord(band, record);
    // The record mutex was released inside SetRecord, so the two mutexes are not held together
    // here.
    std::lock_guard<std::mutex> io(core.io);
    if (!core.gdal || core.readOnly || core.inMemory) return S_OK;
    CPLErrorReset();
    StoreGdalStatistics(core, band, record);
    if (CPLGetLastErrorType() >= CE_Failure) return GdalFailure(E_FAIL, "statistics not stored");
    return S_OK;
}

// Builds a two-column table of values and counts and makes it the default table of band 1. Rows
// without a count get 0. The caller must hold the io mutex.
void StoreGdalAttributeTable(DatasetCore& core, const VatRows& rows) {
    GDALRasterBand* target = core.gdal && core.BandCount() > 0 ? core.gdal->GetRasterBand(1) : nullptr;
    if (!target || rows.values.size() > size_t(INT32_MAX)) return;
    GDALDefaultRasterAttributeTable table;
    // The usage codes tell other GDAL programs which column holds the cell value and which the
    // number of cells; the column names alone would not.
    table.CreateColumn("Value", GFT_Real, GFU_MinMax);
    table.CreateColumn("Count", GFT_Real, GFU_PixelCount);
    table.SetRowCount(static_cast<int>(rows.values.size()));
    for (size_t i = 0; i < rows.values.size(); ++i) {
        table.SetValue(static_cast<int>(i), 0, rows.values[i]);
        table.SetValue(static_cast<int>(i), 1, i < rows.counts.size() ? rows.counts[i] : 0.0);
    }
    QuietGdal quiet;
    target->SetDefaultRAT(&table);
}

// Reads the statistics stored with a band into a record, the reverse of StoreGdalStatistics. With
// nothing stored the record comes back at its defaults.
BandRecord GdalStatisticsRecord(DatasetCore& core, int band) {
    BandRecord record;
    GDALRasterBand* source = core.gdal ? core.gdal->GetRasterBand(band) : nullptr;
    if (!source) return record;
    double mn, mx, mean, sd;
    QuietGdal quiet;
    // The two FALSE arguments refuse approximate statistics and forbid a scan of the cells, so
    // opening a large raster does not read it through.
    if (source->GetStatistics(FALSE, FALSE, &mn, &mx, &mean, &sd) != CE_None) return record;
    record.hasStats = record.statsValid = true;
    record.minimum = mn; record.maximum = mx; record.mean = mean; record.stddev = sd;
    // GDAL keeps the population deviation; with the valid share the count and the sample
    // deviation the library works with come back.
    if (const char* percent = source->GetMetadataItem("STATISTICS_VALID_PERCENT")) {
        double share = 0;
        const char* end = percent + std::strlen(percent);
        if (std::from_chars(percent, end, share).ec == std::errc() && share > 0) {
            // A share of 75 on a raster of 100 cells gives 75 cells back. Rounding removes the
            // small error of the division by 100.
            const double n = std::round(share * double(core.width) * double(core.height) / 100.0);
            record.count = n;
            // Undoes the conversion made on storing: the population value times sqrt(n / (n - 1)).
            // With n = 1 the factor would divide by zero, so the value stays.
            if (n > 1) record.stddev = sd * std::sqrt(n / (n - 1));
        }
    }
    return record;
}

// Writes cached blocks and headers to the file. A core that is closed, read-only or deleted has
// nothing to flush and counts as success. The caller must hold the io mutex.
HRESULT FlushCore(DatasetCore& core) {
    if (!core.gdal || core.readOnly || core.deleted) return S_OK;
    QuietGdal quiet;
    CPLErrorReset();
    t_gdalFailures.clear();
    // GDAL's dataset flush returns nothing; its bands' flushes and the last error tell.
    bool failed = false;
    // The flush stands on the left of the || so that every band is flushed, even after an earlier
    // one has failed.
    for (int band = 1; band <= core.gdal->GetRasterCount(); ++band)
        failed = core.gdal->GetRasterBand(band)->FlushCache(false) != CE_None || failed;
    core.gdal->FlushCache(false);
    if (failed || CPLGetLastErrorType() >= CE_Failure)
        return GdalFailure(STG_E_WRITEFAULT, ("Cannot write " + core.path).c_str());
    return S_OK;
}

namespace {
// Threads that read pieces of one large window, each with a GDAL handle of its own. They
// live for the process, so their per-thread block buffers are reused from read to read.
class ReadPool {
public:
    // Made on the first large read, so a process that reads only small windows starts no threads.
    static ReadPool& Instance() { static ReadPool pool; return pool; }
    size_t Threads() const { return m_threads.size(); }
    // Queues a job for the next free thread. A job must not throw: Run does not catch, and an
    // exception leaving a thread ends the process.
    void Submit(std::function<void()> job) {
        { std::lock_guard<std::mutex> lock(m_mutex); m_jobs.push_back(std::move(job)); }
        m_ready.notify_one();
    }

private:
    ReadPool() {
        const unsigned cores = static_cast<unsigned>(dalk::win::HardwareThreadCount());
        // One thread fewer than there are cores, and at most seven, because the calling thread
        // reads a part as well. Four cores give three threads, and a single core gives none.
        for (unsigned i = 0; i + 1 < std::min(cores, 8u); ++i) m_threads.emplace_back([this] { Run(); });
    }
    // Sets the stop flag under the mutex, so that no thread can miss it between its test and its
    // wait, and then joins them all.
    ~ReadPool() {
        { std::lock_guard<std::mutex> lock(m_mutex); m_stop = true; }
        m_ready.notify_all();
        for (auto& t : m_threads) t.join();
    }
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
                // With the stop flag set, this still works through queued jobs before the thread
                // ends, as someone may be waiting for them.
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs outside the mutex, so other threads can fetch their jobs meanwhile.
            job();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// Windows below this size are read on the calling thread alone.
constexpr int64_t kMinSplitBytes = int64_t(4) << 20;

// The outcome of one part of a split read. Each part writes its own element and the caller reads
// them after all have finished, so no lock is needed. The defaults mean success, which suits a
// part that turns out to be empty.
struct PieceResult {
    CPLErr err = CE_None;
    bool handled = true;
    std::string failure;
};
}  // namespace

// Splits a large read of a read-only file dataset into runs of block rows, read at once on
// the read pool, each through a handle of its own (GDAL handles are not shared between
// threads). The calling thread reads the first run through the core's handle. pieceRead is
// called on several threads at once, for pieces that do not overlap. False when the window
// does not qualify.
static bool ReadSplit(DatasetCore& core, int band, GDALDataType type, int64_t cellBytes, LONG x, LONG y, LONG w,
                      LONG h, uint8_t* buffer, int64_t lineBytes, const BlockPieceRead* pieceRead, CPLErr& err,
                      std::string& failure) {
    GDALRasterBand* own = core.gdal->GetRasterBand(band);
    int bx = 0, by = 0;
    own->GetBlockSize(&bx, &by);
    // Small windows are left alone because opening handles and waking threads would cost more than
    // it saves.
    if (bx <= 0 || by <= 0 || int64_t(w) * h * cellBytes < kMinSplitBytes || !core.gdal->GetDriver()) return false;
    const LONG firstRow = y / by, lastRow = (y + h - 1) / by;
    const LONG firstCol = std::max<LONG>(x, 0) / bx, lastCol = (x + w - 1) / bx;
    ReadPool& pool = ReadPool::Instance();
    const int64_t threads = int64_t(pool.Threads()) + 1;
    // Runs of block rows; a window a few blocks high (a driver's row of tiles) is cut into
    // runs of block columns instead.
    const LONG blockRows = lastRow - firstRow + 1, blockCols = lastCol - firstCol + 1;
    // With eight threads, a window 2 blocks high and 20 wide would give two parts by rows; by
    // columns it gives eight.
    const bool byColumns = blockRows < threads && blockCols > blockRows;
    const LONG parts = static_cast<LONG>(std::min<int64_t>(threads, byColumns ? blockCols : blockRows));
    // A window inside a single block, or a machine without helper threads, goes back to the plain
    // read.
    if (parts < 2) return false;
    const std::string driver = core.gdal->GetDriver()->GetDescription();
    // Rounded up, so the parts cover all blocks and the last ones may get less or nothing. Twenty
    // block columns in eight parts give three each: parts 0 to 5 take 18, part 6 takes 2 and part
    // 7 is empty.
    const LONG perPart = ((byColumns ? blockCols : blockRows) + parts - 1) / parts;
    std::vector<PieceResult> results(static_cast<size_t>(parts));
    auto readPart = [&](LONG part, GDALRasterBand* target) {
        LONG r0 = y, r1 = y + h, c0 = x, c1 = x + w;
        if (byColumns) {
            // The parts meet at block boundaries, so no block is decoded by two threads. The
            // outermost parts are clipped to the window.
            c0 = std::max<LONG>(x, (firstCol + part * perPart) * bx);
            c1 = std::min<LONG>(x + w, (firstCol + (part + 1) * perPart) * bx);
        } else {
            r0 = std::max<LONG>(y, (firstRow + part * perPart) * by);
            r1 = std::min<LONG>(y + h, (firstRow + (part + 1) * perPart) * by);
        }
        if (r1 <= r0 || c1 <= c0) return;
        PieceResult& result = results[size_t(part)];
        // ReadUncached reports positions relative to the part it reads. Adding the part's offset
        // makes them relative to the whole window, which is what the caller's callback expects.
        const BlockPieceRead shifted = [&, r0, c0](int32_t row, int32_t rows, int32_t column, int32_t columns) {
            (*pieceRead)(row + (r0 - y), rows, column + (c0 - x), columns);
        };
        result.handled = ReadUncached(target, type, cellBytes, c0, r0, c1 - c0, r1 - r0,
                                      buffer + int64_t(r0 - y) * lineBytes + int64_t(c0 - x) * cellBytes, lineBytes,
                                      pieceRead ? &shifted : nullptr, result.err);
    };
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    // Counts the parts given to the pool. Part 0 is read on this thread and is not among them.
    LONG pending = parts - 1;
    auto partDone = [&] {
        // The signal is sent with the mutex held. The waiting thread owns the mutex and the
        // condition on its stack and leaves this function once it sees zero, so neither may be
        // needed for a signal after that.
        std::lock_guard<std::mutex> lock(doneMutex);
        if (--pending == 0) doneSignal.notify_one();
    };
    for (LONG part = 1; part < parts; ++part) {
        // The job refers to variables of this call, so the function must not return, not even
        // through an exception, before every job has reported itself done.
        auto job = [&, part] {
            PieceResult& result = results[size_t(part)];
            {
                QuietGdal quiet;
                t_gdalFailures.clear();
                std::unique_ptr<GDALDataset, DatasetCore::GdalClose> handle;
                {
                    // Handles from earlier reads are kept with the core and used again. A handle
                    // is taken out of the list while in use, so two threads do not share one; the
                    // mutex covers just the list and not the read.
                    std::lock_guard<std::mutex> lock(core.spareMutex);
                    if (!core.spareReaders.empty()) {
                        handle = std::move(core.spareReaders.back());
                        core.spareReaders.pop_back();
                    }
                }
                if (!handle) {
                    // Opening is limited to the driver of the core's own handle, so that the same
                    // file is not read by another driver with a different block layout.
                    const char* drivers[] = {driver.c_str(), nullptr};
                    handle.reset(GDALDataset::Open(core.path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers));
                }
                if (!handle || handle->GetRasterCount() < band) {
                    result.err = CE_Failure;
                } else {
                    // An exception must stop here. It would end the process from a pool thread,
                    // and the part would not be counted as done.
                    try {
                        readPart(part, handle->GetRasterBand(band));
                    } catch (...) {
                        result.err = CE_Failure;  // a failed allocation of the block buffer
                    }
                    std::lock_guard<std::mutex> lock(core.spareMutex);
                    // The handle goes back to the list even after a failed read, and closes with
                    // the core if it is not used again.
                    core.spareReaders.push_back(std::move(handle));
                }
                if (result.err != CE_None || !result.handled) {
                    const char* last = CPLGetLastErrorMsg();
                    // GDAL's failures are kept per thread, so the text is copied into the result
                    // for the calling thread to report.
                    result.failure = !t_gdalFailures.empty() ? t_gdalFailures : (last ? last : "");
                }
            }
            // This comes last in the job. Once the count reaches zero the variables of the waiting
            // call may be gone.
            partDone();
        };
        // A job that could not be queued will not run, so it is counted as done here; the wait
        // below would not end otherwise.
        try {
            pool.Submit(std::move(job));
        } catch (...) {
            results[size_t(part)].err = CE_Failure;  // not queued: counted as failed and done
            partDone();
        }
    }
    // The exception is held back because the queued jobs still use this call's variables and have
    // to be waited for.
    try {
        readPart(0, own);
    } catch (...) {
        results[0].err = CE_Failure;
    }
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        doneSignal.wait(lock, [&] { return pending == 0; });
    }
    err = CE_None;
    for (const PieceResult& result : results) {
        // Every part qualifies as the whole did; a refusal is a failure, never unread cells.
        if (result.err != CE_None || !result.handled) {
            err = CE_Failure;
            // Keeps the text of the first failed part that has one. A failure of part 0 has none
            // here, as its messages are already in this thread's own list.
            if (failure.empty()) failure = result.failure;
        }
    }
    return true;
}

// The form without a callback: an empty PieceRead means that no progress is reported.
HRESULT DatasetCore::ReadNative(int band, LONG x, LONG y, LONG w, LONG h, void* buffer, int64_t lineBytes) {
    return ReadNative(band, x, y, w, h, buffer, lineBytes, PieceRead());
}

// Reads a window in the band's own type, with band counted from 1 and assumed to exist. It tries
// the split read, then the uncached read, and then RasterIO, each one when those before it refuse
// the window. Without an error pieceRead has covered every cell of the window once.
HRESULT DatasetCore::ReadNative(int band, LONG x, LONG y, LONG w, LONG h, void* buffer, int64_t lineBytes,
                                const PieceRead& pieceRead) {
    if (!gdal || deleted) return E_FAIL;
    rstPixelType type = bandTypes[size_t(band) - 1];
    QuietGdal quiet;
    // Cleared even inside an outer QuietGdal, so that the message names causes from this read
    // alone.
    t_gdalFailures.clear();
    // A file dataset reads around GDAL's block cache: a pass over a large raster does not
    // fill the cache with fresh memory block after block. Blocks in the cache (written ones
    // not yet flushed among them) are copied from there; the others are on the file. Only a
    // read-only dataset splits a read over handles of its own, which see the file alone.
    // A slice of a variable reads the window in one array read of GDAL's, uncached already.
    if (!inMemory && !md) {
        CPLErr err = CE_None;
        std::string failure;
        if (readOnly && !uncachedReads &&
            ReadSplit(*this, band, GdalTypeOf(type), PixelTypeBytes(type), x, y, w, h, static_cast<uint8_t*>(buffer),
                      lineBytes, pieceRead ? &pieceRead : nullptr, err, failure)) {
            if (err == CE_None) return S_OK;
            // The error may have come from a pool thread, whose list is not visible here. Its text
            // is moved into this thread's list, where GdalFailure looks.
            if (t_gdalFailures.empty()) t_gdalFailures = failure;
            return GdalFailure(STG_E_READFAULT, ("Cannot read " + path).c_str());
        }
        if (ReadUncached(gdal->GetRasterBand(band), GdalTypeOf(type), PixelTypeBytes(type), x, y, w, h,
                         static_cast<uint8_t*>(buffer), lineBytes, pieceRead ? &pieceRead : nullptr, err))
            return err == CE_None ? S_OK : GdalFailure(STG_E_READFAULT, ("Cannot read " + path).c_str());
    }
    // When the rows are stored bottom up, the window is mirrored. With a height of 100, rows 10 to
    // 29 of the host are stored rows 70 to 89.
    const LONG storedY = flipRows ? height - y - h : y;
    CPLErr err = gdal->GetRasterBand(band)->RasterIO(GF_Read, x, storedY, w, h, buffer, w, h, GdalTypeOf(type),
                                                      PixelTypeBytes(type), lineBytes, nullptr);
    if (err != CE_None) return GdalFailure(STG_E_READFAULT, ("Cannot read " + path).c_str());
    // RasterIO delivers the mirrored window in stored order, so its lines are turned to put the
    // northern row first.
    if (flipRows) TurnRows(static_cast<uint8_t*>(buffer), h, int64_t(w) * PixelTypeBytes(type), lineBytes);
    // RasterIO gives no finer progress, so the whole window is reported as a single piece.
    if (pieceRead) pieceRead(0, h, 0, w);
    return S_OK;
}

// Writes a window whose cells the fill callback supplies. The callback may be asked for the window
// in one piece or block by block from several threads, and gets each piece's position relative to
// the window.
HRESULT DatasetCore::WriteNative(int band, LONG x, LONG y, LONG w, LONG h, const PieceFill& fill) {
    if (!gdal || deleted) return E_FAIL;
    if (readOnly) return E_ACCESSDENIED;
    rstPixelType type = bandTypes[size_t(band) - 1];
    const int64_t cellBytes = PixelTypeBytes(type);
    QuietGdal quiet;
    t_gdalFailures.clear();
    CPLErr err = CE_None;
    // A refusal by WriteDirect comes before any fill or write, so the window can be filled here
    // from the start. Flipped rows do not fit its block order and skip it.
    if (flipRows || !WriteDirect(gdal->GetRasterBand(band), GdalTypeOf(type), cellBytes, gdal->GetRasterCount(), x, y,
                                 w, h, fill, err)) {
        const int64_t lineBytes = int64_t(w) * cellBytes;
        // The staging buffer belongs to the thread and keeps its largest size, so repeated writes
        // do not allocate again.
        thread_local std::vector<uint8_t> window;
        if (window.size() < size_t(lineBytes * h)) window.resize(size_t(lineBytes * h));
        fill(0, h, 0, w, window.data(), lineBytes);
        // The lines are turned into stored order in the staging buffer, which leaves the callback
        // free of any flipping.
        if (flipRows) TurnRows(window.data(), h, lineBytes, lineBytes);
        err = gdal->GetRasterBand(band)->RasterIO(GF_Write, x, flipRows ? height - y - h : y, w, h, window.data(), w, h,
                                                  GdalTypeOf(type), int(cellBytes), lineBytes, nullptr);
    }
    return err == CE_None ? S_OK : GdalFailure(STG_E_WRITEFAULT, ("Cannot write " + path).c_str());
}

// Finds or opens the core for a path. In-memory names are tried first, then paths that name a
// variable inside a file, then files already open, and last GDAL. All objects on one file thus
// share a core, with its locks and records. On failure core is null.
HRESULT OpenCore(const std::string& path, bool update, CorePtr& core) {
    EnsureGdal();
    core.reset();
    if (auto mem = FindMemCore(path)) { core = mem; return S_OK; }
    if (std::string file, variable; ParseVariablePath(path, file, variable)) {
        // A slice of a variable can only be read, so a request to update is refused before
        // anything is opened.
        if (update) return Fail(E_ACCESSDENIED, kMsgReadOnly, path);
        return OpenSliceCore(file, variable, 0, core);
    }
    std::error_code ec;
    // The canonical form makes "a/../dem.tif" and "dem.tif" the same entry. If it cannot be
    // formed, the path as given is the key.
    std::string key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) key = path;
    // Held until the new core is registered, so two threads asking for the same file do not both
    // open it. This also makes other opens wait while GDAL works.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& files = FileCores();
    if (auto it = files.find(key); it != files.end()) {
        // A writable core also serves a request to read. A read-only one cannot serve an update,
        // and a deleted one has no dataset, so in these cases a new core is opened.
        if (auto existing = it->second.lock(); existing && !existing->deleted && (!update || !existing->readOnly)) {
            core = existing;
            return S_OK;
        }
    }
    auto fresh = std::make_shared<DatasetCore>();
    {
        QuietGdal quiet;
        fresh->gdal.reset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : 0)));
    }
    if (!fresh->gdal) return Fail(E_FAIL, kMsgCannotOpen, path);
    fresh->path = path;
    fresh->readOnly = !update;
    if (FAILED(FillCore(*fresh))) return Fail(E_FAIL, kMsgBadRaster, path);
    // Statistics kept by GDAL (e.g. in .aux.xml) become the band records.
    for (int b = 1; b <= fresh->BandCount(); ++b) fresh->SetRecord(b, GdalStatisticsRecord(*fresh, b));
    // Takes the place of an expired or unsuitable entry. Users of an older core keep it, but later
    // requests get this one.
    files[key] = fresh;
    core = fresh;
    return S_OK;
}

// Creates a GeoTIFF, or a dataset in memory, from a layout and registers its core. The order
// matters: type metadata and NoData must be on the bands before FillCore reads them back.
HRESULT CreateCore(const std::string& path, bool inMemory, const RasterSpec& layout, CorePtr& core) {
    EnsureGdal();
    core.reset();
    // The cell size is tested as !(x > 0), which also turns away NaN.
    if (layout.width <= 0 || layout.height <= 0 || layout.bandCount <= 0 || !IsValidPixelType(layout.pixelType) ||
        !(layout.cellSize > 0.0))
        return E_INVALIDARG;
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(inMemory ? "MEM" : "GTiff");
    if (!driver) return Fail(E_FAIL, kMsgCannotCreate, path);
    CPLStringList options;
    if (!inMemory && IsNativeGridPath(path)) {
        // The native grid: a single GeoTIFF at an extensionless path, tiled and compressed.
        options.SetNameValue("TILED", "YES");
        options.SetNameValue("BLOCKXSIZE", "256");
        options.SetNameValue("BLOCKYSIZE", "256");
        options.SetNameValue("COMPRESS", "DEFLATE");
    } else if (!inMemory) {
        // Tiles are used when a block is narrower than the raster. Otherwise the block height
        // alone is passed on, as the number of rows in a strip.
        if (layout.blockWidth > 0 && layout.blockHeight > 0 && layout.blockWidth < layout.width) {
            options.SetNameValue("TILED", "YES");
            options.SetNameValue("BLOCKXSIZE", std::to_string(layout.blockWidth).c_str());
            options.SetNameValue("BLOCKYSIZE", std::to_string(layout.blockHeight).c_str());
        } else if (layout.blockHeight > 0) {
            options.SetNameValue("BLOCKYSIZE", std::to_string(layout.blockHeight).c_str());
        }
        // GDAL's byte type covers these four host types. The options record which one is meant, so
        // that HostTypeOf finds it when the file is opened again.
        if (layout.pixelType == PT_CHAR) options.SetNameValue("PIXELTYPE", "SIGNEDBYTE");
        if (layout.pixelType == PT_U1) options.SetNameValue("NBITS", "1");
        if (layout.pixelType == PT_U2) options.SetNameValue("NBITS", "2");
        if (layout.pixelType == PT_U4) options.SetNameValue("NBITS", "4");
    }
    auto fresh = std::make_shared<DatasetCore>();
    {
        QuietGdal quiet;
        fresh->gdal.reset(driver->Create(inMemory ? "" : path.c_str(), layout.width, layout.height, layout.bandCount,
                                         GdalTypeOf(layout.pixelType), options.List()));
    }
    if (!fresh->gdal) return Fail(E_FAIL, kMsgCannotCreate, path);
    // A cell height of 0 or less means that none was given, and the cells are square.
    const double cellHeight = layout.cellHeight > 0.0 ? layout.cellHeight : layout.cellSize;
    // The vertical step is negative because row numbers grow southwards from the top edge.
    double gt[6] = {layout.left, layout.cellSize, 0.0, layout.top, 0.0, -cellHeight};
    fresh->gdal->SetGeoTransform(gt);
    if (const OGRSpatialReference* srs = OgrOf(layout.spatialReference.Get())) fresh->gdal->SetSpatialRef(srs);
    for (int b = 1; b <= layout.bandCount; ++b) {
        GDALRasterBand* band = fresh->gdal->GetRasterBand(b);
        // The creation options are not set for memory, so the same facts go straight into the
        // band's metadata, where HostTypeOf looks for them.
        if (inMemory && layout.pixelType == PT_CHAR) band->SetMetadataItem("PIXELTYPE", "SIGNEDBYTE", "IMAGE_STRUCTURE");
        // The comparison relies on PT_U1, PT_U2 and PT_U4 being the lowest pixel types, and the
        // next line on there being no others below PT_U4.
        if (inMemory && layout.pixelType <= PT_U4) {
            const char* bits = layout.pixelType == PT_U1 ? "1" : layout.pixelType == PT_U2 ? "2" : "4";
            band->SetMetadataItem("NBITS", bits, "IMAGE_STRUCTURE");
        }
        if (layout.noData) {
            SetBandNoData(band, *layout.noData);
            // A fresh file reads back as NoData where nothing was written; memory starts as
            // zeros, which would read as valid cells.
            if (inMemory && band->Fill(*layout.noData) != CE_None)
                return Fail(E_FAIL, kMsgCannotCreate, path + " (" + CPLGetLastErrorMsg() + ")");
        }
    }
    fresh->path = path;
    fresh->inMemory = inMemory;
    fresh->readOnly = false;
    // MEM stores scan lines; the block size asked for is the dataset's native block.
    if (inMemory && layout.blockWidth > 0 && layout.blockHeight > 0) {
        fresh->blockWidth = layout.blockWidth;
        fresh->blockHeight = layout.blockHeight;
    }
    HRESULT hr = FillCore(*fresh);
    if (FAILED(hr)) return Fail(hr, kMsgCannotCreate, path);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (inMemory) {
        // Replaces an earlier dataset of the same name. Objects still using the earlier one keep
        // it alive through their own pointers.
        MemCores()[path] = fresh;
    } else {
        std::error_code ec;
        // The key is formed after the creation, when the file exists and resolves as it will when
        // OpenCore looks it up.
        std::string key = std::filesystem::weakly_canonical(path, ec).string();
        FileCores()[ec ? path : key] = fresh;
    }
    core = fresh;
    return S_OK;
}

// Goes by the name alone, without looking at the disk: "dem" is a native grid, "dem.tif" is not,
// and an empty path is not either.
bool IsNativeGridPath(const std::string& path) {
    return !path.empty() && std::filesystem::path(path).extension().empty();
}

// Registers a GDAL dataset made elsewhere as an in-memory dataset under the given name, replacing
// any earlier entry.
HRESULT AdoptMemDataset(const std::string& name, GDALDataset* dataset) {
    EnsureGdal();
    auto fresh = std::make_shared<DatasetCore>();
    // Ownership passes here, before anything can be refused. If the layout does not suit, the
    // dataset is closed with the core and the caller must not use or close it.
    fresh->gdal.reset(dataset);
    fresh->path = name;
    fresh->inMemory = true;
    fresh->readOnly = false;
    if (FAILED(FillCore(*fresh))) return Fail(E_FAIL, kMsgBadRaster, name);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    MemCores()[name] = fresh;
    return S_OK;
}

// Returns null for an unknown name. The caller's pointer keeps the core alive even if the name is
// removed afterwards.
CorePtr FindMemCore(const std::string& name) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto it = MemCores().find(name);
    return it == MemCores().end() ? nullptr : it->second;
}

// Drops the registry's own reference. The cells are freed when no object holds the core any
// longer; an unknown name is ignored.
void RemoveMemCore(const std::string& name) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    MemCores().erase(name);
}

// The atomic counter gives each call its own number, so two threads cannot get the same name:
// mem_raster_1, mem_raster_2 and so on.
std::string UniqueMemName() {
    static std::atomic<uint64_t> counter{0};
    return "mem_raster_" + std::to_string(++counter);
}

// ---- the dataset object ------------------------------------------------------------------
namespace {

// The band record of statistics taken over every valid cell of the band.
HRESULT SetStatisticsRecord(DatasetCore& core, int band, const RunningStatistics& stats) {
    // Starts from the existing record, so that a histogram kept there survives new statistics.
    BandRecord record = core.Record(band);
    record.hasStats = true;
    // With no valid cell there is nothing to describe. The record is then marked as not valid,
    // which makes KeepStatistics remove the stored items from the file.
    record.statsValid = stats.Count() > 0;
    record.count = stats.Count();
    record.minimum = stats.Minimum();
    record.maximum = stats.Maximum();
    record.mean = stats.Mean();
    record.stddev = stats.StandardDeviation();
    return KeepStatistics(core, band, record);
}

class RasterDataset final
    : public Object<IRasterDataset, IDataset, IGeoDataset, IRasterBandCollection, IRasterDatasetRaster,
                    IRasterStorage, IRawBlocks, IRasterDatasetLock, IRasterDatasetStatistics, IRasterDatasetEdit,
                    IRasterDatasetVat, IRasterVatBuilder, IRasterDatasetMultidim, IGeoDatasetSchemaEdit> {
public:
    // The object holds a shared core and little state of its own. Several dataset objects on one
    // file therefore see the same cells, records and lock.
    explicit RasterDataset(CorePtr core) : m_core(std::move(core)) {}
    const CorePtr& Core() const { return m_core; }

    // IRasterDataset
    HRESULT get_Format(BSTR* format) override {
        return Guard([&] {
            // A native grid of several bands, or one with its stack table beside it (a
            // stack of one grid), is the engine's stack.
            std::error_code ec;
            const bool stack = m_core->BandCount() > 1 ||
                               (!m_core->inMemory && std::filesystem::is_regular_file(m_core->path + ".stk.dbf", ec));
            const wchar_t* native = stack ? L"GRID Stack 7.x" : L"GRID";
            return ReturnBstr(m_core->inMemory ? L"MEM" : IsNativeGridPath(m_core->path) ? native : L"TIFF", format);
        });
    }
    HRESULT get_SensorType(BSTR* sensor) override { return ReturnBstr(L"", sensor); }
    HRESULT get_CompressionType(BSTR* compression) override {
        return Guard([&] {
            // GDAL handles are used by one thread at a time, so even a metadata lookup takes the
            // io mutex. The handle is null after Delete.
            std::lock_guard<std::mutex> io(m_core->io);
            const char* c = m_core->gdal ? m_core->gdal->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE") : nullptr;
            return ReturnBstr(c ? FromUtf8(c) : L"NONE", compression);
        });
    }
    HRESULT CreateDefaultRaster(IRaster** raster) override {
        if (!raster) return E_POINTER;
        return Guard([&] { *raster = MakeRasterObject(m_core).Detach(); return *raster ? S_OK : E_OUTOFMEMORY; });
    }
    HRESULT get_CompleteName(BSTR* path) override { return Guard([&] { return ReturnBstr(FromUtf8(m_core->path), path); }); }

    // IDataset
    HRESULT get_Name(BSTR* name) override { return Guard([&] { return ReturnBstr(m_core->Name(), name); }); }
    HRESULT get_FullName(IUnknown** nameObject) override {
        if (nameObject) *nameObject = nullptr;
        return E_NOTIMPL;
    }
    HRESULT get_BrowseName(BSTR* name) override { return get_Name(name); }
    HRESULT put_BrowseName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Type(LONG* type) override { if (!type) return E_POINTER; *type = 12; return S_OK; }  // raster dataset
    HRESULT get_Category(BSTR* category) override { return ReturnBstr(L"Raster Dataset", category); }
    HRESULT get_Subsets(IUnknown** subsets) override { if (subsets) *subsets = nullptr; return E_NOTIMPL; }
    HRESULT get_Workspace(IWorkspace** workspace) override {
        if (!workspace) return E_POINTER;
        return Guard([&] { *workspace = WorkspaceOf(m_core).Detach(); return *workspace ? S_OK : E_FAIL; });
    }
    // Removes the stored raster while this object, and maybe others, still hold the core. They
    // stay valid as objects, but reads and writes through them then return E_FAIL.
    HRESULT Delete() override {
        return Guard([&]() -> HRESULT {
            if (m_core->readOnly) return Fail(E_ACCESSDENIED, kMsgReadOnly, m_core->path);
            std::lock_guard<std::mutex> io(m_core->io);
            // Set first, so that OpenCore no longer hands this core to a new caller and no flush
            // is tried.
            m_core->deleted = true;
            if (m_core->inMemory) {
                RemoveMemCore(m_core->path);
                m_core->gdal.reset();
                return S_OK;
            }
            // The handle is closed before the file is removed; a close afterwards could write
            // cached blocks back to the path.
            m_core->gdal.reset();
            QuietGdal quiet;
            GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
            // The driver knows the files that belong to the raster. Removing just the one file is
            // the fallback.
            if (driver && driver->Delete(m_core->path.c_str()) == CE_None) return S_OK;
            std::error_code ec;
            return std::filesystem::remove(m_core->path, ec) ? S_OK : E_FAIL;
        });
    }

    // IGeoDataset
    HRESULT get_SpatialReference(ISpatialReference** sr) override {
        return detail::ReturnInterface(m_core->spatialReference.Get(), sr);
    }
    HRESULT get_Extent(IEnvelope** extent) override {
        if (!extent) return E_POINTER;
        return Guard([&] {
            *extent = CreateEnvelope(m_core->XMin(), m_core->YMin(), m_core->XMax(), m_core->YMax(),
                                     m_core->spatialReference.Get()).Detach();
            return *extent ? S_OK : E_OUTOFMEMORY;
        });
    }

    // IGeoDatasetSchemaEdit
    HRESULT get_CanAlterSpatialReference(VARIANT_BOOL* can) override {
        if (!can) return E_POINTER;
        *can = !m_core->readOnly && !m_core->deleted && !m_core->inMemory ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT AlterSpatialReference(ISpatialReference* sr) override {
        if (!sr) return E_POINTER;
        return Guard([&]() -> HRESULT {
            if (m_core->readOnly) return Fail(E_ACCESSDENIED, kMsgReadOnly, m_core->path);
            // Only a system of this host can be written into the file.
            const OGRSpatialReference* srs = OgrOf(sr);
            if (!srs) return E_INVALIDARG;
            std::lock_guard<std::mutex> io(m_core->io);
            if (!m_core->gdal || m_core->deleted) return E_FAIL;
            QuietGdal quiet;
            if (m_core->gdal->SetSpatialRef(srs) != CE_None) {
                PostNumberedMessage(E_FAIL, kMsgCannotAlterSr, CLSID_RasterWorkspaceFactory,
                                    {FromUtf8(m_core->path), FromUtf8(CPLGetLastErrorMsg())});
                return E_FAIL;
            }
            // The core keeps its own copy for get_SpatialReference and get_Extent, so it must
            // follow a change in the file. It is replaced only after the file accepted the change.
            m_core->spatialReference = WrapOgr(srs);
            return S_OK;
        });
    }

    // IRasterBandCollection (the stored bands; the collection cannot change)
    HRESULT Add(IRasterBand*, LONG) override { return E_NOTIMPL; }
    HRESULT get_Count(LONG* count) override { if (!count) return E_POINTER; *count = m_core->BandCount(); return S_OK; }
    HRESULT Remove(LONG) override { return E_NOTIMPL; }
    HRESULT Clear() override { return E_NOTIMPL; }
    HRESULT AppendBand(IRasterBand*) override { return E_NOTIMPL; }
    HRESULT AppendBands(IRasterBandCollection*) override { return E_NOTIMPL; }
    // Finds the zero-based index of a band. A band of another dataset, or an object without a
    // core, gives -1 and S_FALSE.
    HRESULT get_BandIndex(IRasterBand* band, LONG* index) override {
        if (!index) return E_POINTER;
        *index = -1;
        CorePtr core = CoreOf(band);
        if (core != m_core) return S_FALSE;
        BSTR name = nullptr;
        if (SUCCEEDED(band->get_Name(&name)) && name) {
            std::wstring text = FromBstr(name);
            SysFreeString(name);
            // The position is taken from the band's name: "Band_3" gives 2. Text without a number
            // parses as 0, gives -1 and is reported as not found.
            if (text.rfind(L"Band_", 0) == 0) *index = static_cast<LONG>(std::wcstol(text.c_str() + 5, nullptr, 10)) - 1;
        }
        return *index >= 0 ? S_OK : S_FALSE;
    }
    HRESULT Item(LONG index, IRasterBand** band) override {
        if (!band) return E_POINTER;
        *band = nullptr;
        if (index < 0 || index >= m_core->BandCount()) return E_INVALIDARG;
        // The collection counts from 0 and GDAL's bands from 1.
        return Guard([&] { *band = MakeBandObject(m_core, index + 1).Detach(); return *band ? S_OK : E_OUTOFMEMORY; });
    }
    HRESULT get_BandByName(BSTR name, IRasterBand** band) override {
        std::wstring text = FromBstr(name);
        if (text.rfind(L"Band_", 0) != 0) { if (band) *band = nullptr; return E_INVALIDARG; }
        // "Band_2" asks for item 1. A missing or zero number gives -1, which Item refuses along
        // with anything past the last band.
        return Item(static_cast<LONG>(std::wcstol(text.c_str() + 5, nullptr, 10)) - 1, band);
    }

    // IRasterDatasetRaster
    HRESULT get_Raster(IRaster** raster) override { return CreateDefaultRaster(raster); }

    // IRasterStorage and IRawBlocks
    HRESULT get_BlockWidth(LONG* w) override { if (!w) return E_POINTER; *w = m_core->blockWidth; return S_OK; }
    HRESULT get_BlockHeight(LONG* h) override { if (!h) return E_POINTER; *h = m_core->blockHeight; return S_OK; }
    HRESULT Complete() override {
        return Guard([&]() -> HRESULT {
            // FlushCore takes no lock itself, so the io mutex is taken here.
            std::lock_guard<std::mutex> io(m_core->io);
            return FlushCore(*m_core);
        });
    }
    HRESULT get_RasterInfo(IRasterInfo** info) override {
        if (!info) return E_POINTER;
        return Guard([&] { *info = MakeRasterInfo(m_core).Detach(); return *info ? S_OK : E_OUTOFMEMORY; });
    }
    HRESULT CreatePixelBlock(IPixelBlock** block) override {
        if (!block) return E_POINTER;
        *block = nullptr;
        // One native block with a plane for each band. All planes get the pixel type of band 1.
        auto made = dalk::host::CreatePixelBlock(m_core->blockWidth, m_core->blockHeight, m_core->bandTypes[0],
                                                 m_core->BandCount());
        if (!made) return E_OUTOFMEMORY;
        return made->QueryInterface(uuidof<IPixelBlock>(), reinterpret_cast<void**>(block));
    }
    HRESULT get_IsMultidimensional(VARIANT_BOOL* md) override {
        if (!md) return E_POINTER;
        *md = m_core->md ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT WriteBlock(LONG tileColumn, LONG tileRow, LONG, IPixelBlock* block) override {
        return Guard([&]() -> HRESULT {
            ComPtr<IRaster> raster = MakeRasterObject(m_core);
            ComPtr<IRasterEdit> edit;
            HRESULT hr = raster.As(edit);
            if (FAILED(hr)) return hr;
            // Block positions are turned into cells: block column 2, row 1 with blocks of 256
            // starts at cell (512, 256). The raster's Write then applies its usual rules for masks
            // and NoData.
            auto origin = CreatePnt(double(tileColumn) * m_core->blockWidth, double(tileRow) * m_core->blockHeight);
            return edit->Write(origin.Get(), block);
        });
    }

    // IRasterDatasetLock
    HRESULT get_IsLocked(VARIANT_BOOL* locked) override {
        if (!locked) return E_POINTER;
        *locked = m_core->IsLocked() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Take(double seconds) override { return Guard([&] { return m_core->TakeLock(seconds); }); }
    HRESULT ReleaseLock() override { return m_core->ReleaseLock(); }

    // IRasterDatasetStatistics and IRasterDatasetEdit: the dataset computes its own.
    HRESULT ComputeStatistics(LONG, LONG, VARIANT, VARIANT_BOOL) override { return Guard([&] { return ComputeAll(); }); }
    HRESULT BuildStatistics(LONG) override { return Guard([&] { return ComputeAll(); }); }

    // IRasterDatasetVat: a table of the distinct values of band 1 (integer bands only).
    HRESULT BuildAttributeTable(LONG options) override {
        return Guard([&]() -> HRESULT {
            if (!IsIntegerPixelType(m_core->bandTypes[0])) return E_FAIL;
            // The map is ordered, so the table's rows come out by ascending value.
            std::map<double, double> counts;
            // Neighbouring cells mostly hold one value: a run is counted once in the map.
            double runValue = 0, runLength = 0;
            // For the cells 5, 5, 5, 7 the map is first touched at the 7, with three added to the
            // count of 5. The callback runs on a helper thread, but ScanRows waits for each strip
            // before starting the next, so these variables need no lock.
            HRESULT hr = ScanBand(1, [&](double v) {
                if (runLength > 0 && v == runValue) {
                    runLength += 1.0;
                    return;
                }
                if (runLength > 0) counts[runValue] += runLength;
                runValue = v;
                runLength = 1.0;
            });
            if (FAILED(hr)) return hr;
            // The last run has no following value to close it and is added here. A band without
            // valid cells has no run and gives an empty table.
            if (runLength > 0) counts[runValue] += runLength;
            // Too many distinct values give S_FALSE and leave any earlier table in place. Passing
            // -1 as options lifts the limit.
            if (options != -1 && counts.size() > size_t(m_uniqueLimit)) return S_FALSE;
            VatRows rows;
            for (auto& [value, count] : counts) { rows.values.push_back(value); rows.counts.push_back(count); }
            // Where both mutexes are held, the record mutex is taken first and the io mutex
            // second. Keep this order in new code, or two threads may wait for each other.
            std::lock_guard<std::mutex> lock(m_core->recordMutex);
            if (m_core->gdal && !m_core->readOnly && !m_core->inMemory) {
                std::lock_guard<std::mutex> io(m_core->io);
                StoreGdalAttributeTable(*m_core, rows);
            }
            // Moved only after the rows were stored in the file, since a moved-from table would be
            // empty.
            m_core->vat = std::move(rows);
            return S_OK;
        });
    }
    // IRasterVatBuilder
    HRESULT put_UniqueValueLimit(LONG limit) override { m_uniqueLimit = limit; return S_OK; }
    // Builds the table from ready-made value and count pairs instead of a scan. Rows keep the
    // order of the source, and the unique value limit is not applied.
    HRESULT BuildFromValues(IUnknown* valueTable) override {
        return Guard([&]() -> HRESULT {
            ComPtr<IValueCountTable> table;
            if (!valueTable || FAILED(valueTable->QueryInterface(uuidof<IValueCountTable>(), table.AsVoid())))
                return E_INVALIDARG;
            LONG size = 0;
            HRESULT hr = table->get_Size(&size);
            if (FAILED(hr)) return hr;
            VatRows rows;
            // All rows are read before the core is touched, so an error half way leaves the
            // earlier table unchanged.
            for (LONG i = 0; i < size; ++i) {
                double value = 0, count = 0;
                if (FAILED(hr = table->get_Value(i, &value)) || FAILED(hr = table->get_Count(i, &count))) return hr;
                rows.values.push_back(value);
                rows.counts.push_back(count);
            }
            std::lock_guard<std::mutex> lock(m_core->recordMutex);
            if (m_core->gdal && !m_core->readOnly && !m_core->inMemory) {
                std::lock_guard<std::mutex> io(m_core->io);
                StoreGdalAttributeTable(*m_core, rows);
            }
            m_core->vat = std::move(rows);
            return S_OK;
        });
    }

    // IRasterDatasetMultidim
    HRESULT putref_Object(IUnknown* object) override { m_object = ComPtr<IUnknown>(object); return S_OK; }
    HRESULT get_Object(IUnknown** object) override { return detail::ReturnInterface(m_object.Get(), object); }

private:
    // Calls rowFn(cells, mask, first bit, width) for every row of a band, cells as doubles, in
    // raster order. While rowFn works through one strip on a second thread, this thread reads
    // the next into the other block (reads, and so their errors, stay on the caller's thread),
    // so a full scan costs about its reads alone.
    template <class RowFn>
    HRESULT ScanRows(int band, RowFn&& rowFn) {
        ComPtr<IRaster> raster = MakeRasterObject(m_core);
        const LONG width = m_core->width, height = m_core->height;
        // A strip holds about a million cells: 1048 rows at a width of 1000, and one row when the
        // raster is wider than 2^20 cells. It is never higher than the raster.
        LONG rows = std::max<LONG>(1, std::min<LONG>(height, (1 << 20) / std::max<LONG>(1, width)));
        // Asking for doubles lets the raster's Read do the conversion, so the row functions need
        // one version for all pixel types.
        ComPtr<IPixelBlock3> blocks[2] = {dalk::host::CreatePixelBlock(width, rows, PT_DOUBLE, m_core->BandCount()),
                                          dalk::host::CreatePixelBlock(width, rows, PT_DOUBLE, m_core->BandCount())};
        if (!blocks[0] || !blocks[1]) return E_OUTOFMEMORY;
        // The mask has one bit per cell without padding between rows, so row r starts at bit r *
        // width, which need not be the start of a byte. That is why the first bit is passed along
        // with the whole mask.
        auto work = [&rowFn, band, width](PixelBlock* hb, LONG held) {
            const double* cells = static_cast<const double*>(hb->Data(band - 1));
            const uint8_t* mask = hb->Mask(band - 1);
            for (LONG r = 0; r < held; ++r) rowFn(cells + int64_t(r) * width, mask, int64_t(r) * width, int64_t(width));
        };
        // Declared after the blocks and the work function, so it is destroyed before them. The
        // destructor of a future from std::async waits for the task, so leaving early cannot free
        // memory the helper still uses.
        std::future<void> working;
        // k switches between 0 and 1, so the block being filled is not the one being worked on.
        for (LONG row = 0, k = 0; row < height; row += rows, k ^= 1) {
            auto origin = CreatePnt(0, row);
            HRESULT hr = raster->Read(origin.Get(), blocks[k].Get());
            // Waits for the previous strip before the next is started, so rowFn sees the rows in
            // order and is not run twice at once. get also passes on an exception thrown by rowFn.
            // It comes before the error return for the same reason.
            if (working.valid()) working.get();
            if (FAILED(hr)) return hr;
            // The last strip may be shorter than the block; only the rows inside the raster are
            // passed on.
            working = std::async(std::launch::async, work, AsHostBlock(blocks[k].Get()), std::min<LONG>(rows, height - row));
        }
        if (working.valid()) working.get();
        return S_OK;
    }
    // Calls fn for every valid cell of a band, as a double.
    template <class Fn>
    HRESULT ScanBand(int band, Fn&& fn) {
        // The mask's highest bit comes first. Cell 10 is in byte 1, tested with 0x80 >> 2, which
        // is 0x20.
        return ScanRows(band, [&](const double* cells, const uint8_t* mask, int64_t bit0, int64_t count) {
            for (int64_t i = 0; i < count; ++i)
                if (mask[(bit0 + i) >> 3] & (0x80u >> ((bit0 + i) & 7))) fn(cells[i]);
        });
    }
    // Scans the bands one after another and stores each result at once. If a band fails, those
    // before it keep their new statistics.
    HRESULT ComputeAll() {
        for (int b = 1; b <= m_core->BandCount(); ++b) {
            RunningStatistics stats;
            HRESULT hr = ScanRows(b, [&](const double* cells, const uint8_t* mask, int64_t bit0, int64_t count) {
                // The callback delivers the value and returns whether the cell is valid, using the
                // mask's bit order.
                stats.AddRow(count, [&](int64_t i, double& value) {
                    value = cells[i];
                    return (mask[(bit0 + i) >> 3] & (0x80u >> ((bit0 + i) & 7))) != 0;
                });
            });
            if (FAILED(hr)) return hr;
            if (FAILED(hr = SetStatisticsRecord(*m_core, b, stats))) return hr;
        }
        return S_OK;
    }

    CorePtr m_core;
    LONG m_uniqueLimit = 65536;
    ComPtr<IUnknown> m_object;
};

}  // namespace

ComPtr<IRasterDataset> MakeDatasetObject(const CorePtr& core) {
    // A null core gives a null object, so a caller can pass a lookup result without testing it
    // first.
    if (!core) return nullptr;
    // A new object starts with one reference, which Attach takes over without adding another.
    return ComPtr<IRasterDataset>::Attach(new RasterDataset(core));
}

// Stores statistics that the caller gathered itself, for instance while writing the cells, and so
// saves a second scan. They must cover every valid cell of the band, since the count is stored as
// the band's.
HRESULT PutBandStatistics(IUnknown* dataset, int band, const RunningStatistics& stats) {
    CorePtr core = CoreOfDataset(dataset);
    if (!core || band < 1 || band > core->BandCount()) return E_INVALIDARG;
    return SetStatisticsRecord(*core, band, stats);
}

CorePtr CoreOfDataset(IUnknown* object) {
    ComPtr<IRasterDataset> ds;
    if (!object || FAILED(object->QueryInterface(uuidof<IRasterDataset>(), ds.AsVoid()))) return nullptr;
    // The interface may be implemented by a class other than ours, which has no core. The cast
    // then gives null, and so does this function.
    auto* impl = dynamic_cast<RasterDataset*>(ds.Get());
    return impl ? impl->Core() : nullptr;
}

// ---- workspaces ----------------------------------------------------------------------------
namespace {

class WorkspaceFactory;

class Workspace final : public Object<IWorkspace, IRasterWorkspace, IDataset> {
public:
    Workspace(std::string folder, bool inMemory) : m_folder(std::move(folder)), m_inMemory(inMemory) {}
    bool InMemory() const { return m_inMemory; }

    // The tables and feature classes of the same place: the folder's, or the in-memory
    // store "InMemory". Made on first request and kept, so every query answers one object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Every other interface is answered by this object itself. The feature workspace is a
        // separate object, made only when asked for, so pure raster work opens no tables.
        if (!ppv || riid != uuidof<IFeatureWorkspace>()) return Object::QueryInterface(riid, ppv);
        *ppv = nullptr;
        return Guard([&]() -> HRESULT {
            // Two threads asking for the first time would otherwise each open a workspace and get
            // different objects. If opening fails nothing is kept, and the next request tries
            // again.
            std::lock_guard lock(m_featureLock);
            if (!m_features) {
                ComPtr<IWorkspace> tables;
                HRESULT hr = m_inMemory ? table::OpenMemoryWorkspace("InMemory", &tables)
                                        : table::OpenFolderWorkspace(m_folder, &tables);
                if (FAILED(hr)) return hr;
                if (FAILED(hr = tables.As(m_features))) return hr;
            }
            return m_features->QueryInterface(riid, ppv);
        });
    }

    HRESULT get_PathName(BSTR* path) override {
        return Guard([&] { return ReturnBstr(m_inMemory ? L"InMemory" : FromUtf8(m_folder), path); });
    }
    HRESULT get_WorkspaceName(IName** name) override;
    HRESULT get_Type(LONG* type) override { if (!type) return E_POINTER; *type = m_inMemory ? 1 : 0; return S_OK; }

    HRESULT OpenRasterDataset(BSTR name, IRasterDataset** dataset) override {
        if (!dataset) return E_POINTER;
        *dataset = nullptr;
        return Guard([&]() -> HRESULT {
            std::string text = ToUtf8(FromBstr(name));
            CorePtr core;
            if (m_inMemory) {
                core = FindMemCore(text);
                if (!core) return Fail(E_FAIL, kMsgCannotOpen, text);
            } else {
                std::string path = PathOf(text);
                // The file is opened for update when the process may write to it and read-only
                // otherwise. A file that does not exist fails the access test as well, and the
                // open then reports it.
                HRESULT hr = OpenCore(path, ::access(path.c_str(), W_OK) == 0, core);
                if (FAILED(hr)) return hr;
            }
            *dataset = MakeDatasetObject(core).Detach();
            return S_OK;
        });
    }
    HRESULT CreateRasterDataset(BSTR name, LONG bandCount, rstPixelType type, double originX, double originY,
                                LONG columns, LONG rows, double cellX, double cellY, ISpatialReference* sr,
                                VARIANT noData, IRasterDataset** dataset) override {
        // Block sizes of 0 leave the choice to the format.
        return CreateBlocked(name, bandCount, type, originX, originY, columns, rows, cellX, cellY, sr, noData, 0, 0,
                             dataset);
    }
    // As CreateRasterDataset, stored in blocks of the given size (0: the format's own).
    HRESULT CreateBlocked(BSTR name, LONG bandCount, rstPixelType type, double originX, double originY, LONG columns,
                          LONG rows, double cellX, double cellY, ISpatialReference* sr, VARIANT noData,
                          LONG blockWidth, LONG blockHeight, IRasterDataset** dataset) {
        if (!dataset) return E_POINTER;
        *dataset = nullptr;
        return Guard([&]() -> HRESULT {
            if (cellX != cellY) return E_INVALIDARG;  // square cells only
            RasterSpec layout;
            layout.width = columns;
            layout.height = rows;
            layout.bandCount = bandCount;
            layout.pixelType = type;
            layout.left = originX;
            // The origin is the lower left corner, while a layout starts at the top: 10 rows of
            // size 30 from y = 100 give a top of 400.
            layout.top = originY + rows * cellY;
            layout.cellSize = cellX;
            layout.blockWidth = blockWidth;
            layout.blockHeight = blockHeight;
            layout.spatialReference = ComPtr<ISpatialReference>(sr);
            VariantHolder nd;
            // Any number type, or text that reads as a number, is accepted as NoData. An empty or
            // null value, or one that cannot be converted, leaves the dataset without NoData.
            if (noData.vt != VT_EMPTY && noData.vt != VT_NULL && SUCCEEDED(VariantChangeType(&nd, &noData, 0, VT_R8)))
                layout.noData = nd.dblVal;
            std::string text = ToUtf8(FromBstr(name));
            CorePtr core;
            HRESULT hr;
            if (m_inMemory) {
                // An unnamed dataset needs a name too, because the in-memory registry finds its
                // cores by it.
                hr = CreateCore(text.empty() ? UniqueMemName() : text, true, layout, core);
            } else {
                // An extensionless name is a native grid (created by CreateCore as such).
                // Other files are tiled 256 x 256 as the engine's own outputs are: whole
                // tiles then go to the file as they are written, and the result needs no
                // second encoding into tiles.
                std::string path = PathOf(text);
                if (columns > kCreatedTile) layout.blockWidth = layout.blockHeight = kCreatedTile;
                hr = CreateCore(path, false, layout, core);
            }
            if (FAILED(hr)) return hr;
            *dataset = MakeDatasetObject(core).Detach();
            return S_OK;
        });
    }

    // IDataset of the workspace itself
    HRESULT get_Name(BSTR* name) override { return get_PathName(name); }
    HRESULT get_FullName(IUnknown** n) override { if (n) *n = nullptr; return E_NOTIMPL; }
    HRESULT get_BrowseName(BSTR* name) override { return get_PathName(name); }
    HRESULT put_BrowseName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Category(BSTR* c) override { return ReturnBstr(m_inMemory ? L"In-memory workspace" : L"Folder", c); }
    HRESULT get_Subsets(IUnknown** s) override { if (s) *s = nullptr; return E_NOTIMPL; }
    // A workspace is a dataset as well, and its own workspace is itself.
    HRESULT get_Workspace(IWorkspace** ws) override { return detail::ReturnInterface<IWorkspace>(this, ws); }
    HRESULT Delete() override { return E_NOTIMPL; }

private:
    // Relative names are taken from the workspace's folder, not from the current directory. An
    // absolute name is used unchanged and may lie outside the folder.
    std::string PathOf(const std::string& name) const {
        std::filesystem::path p(name);
        return p.is_absolute() ? name : (std::filesystem::path(m_folder) / p).string();
    }
    std::string m_folder;
    bool m_inMemory;
    std::mutex m_featureLock;
    ComPtr<IFeatureWorkspace> m_features;
};

class WorkspaceFactory final : public Object<IWorkspaceFactory, IWorkspaceFactoryClass> {
public:
    explicit WorkspaceFactory(const CLSID& clsid) : m_clsid(clsid) {}
    // One class serves both factories, and the class id it was made with decides between folders
    // and memory.
    bool InMemory() const { return m_clsid == CLSID_InMemoryWorkspaceFactory; }

    HRESULT IsWorkspace(BSTR path, VARIANT_BOOL* is) override {
        if (!is) return E_POINTER;
        std::error_code ec;
        *is = (InMemory() || std::filesystem::is_directory(ToUtf8(FromBstr(path)), ec)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT OpenFromFile(BSTR path, HANDLE, IWorkspace** workspace) override {
        if (!workspace) return E_POINTER;
        *workspace = nullptr;
        return Guard([&]() -> HRESULT {
            if (InMemory()) { *workspace = InMemoryWorkspace().Detach(); return S_OK; }
            return OpenFileWorkspace(ToUtf8(FromBstr(path)), workspace);
        });
    }
    HRESULT Create(BSTR parent, BSTR name, IUnknown*, HANDLE, IName** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return Guard([&]() -> HRESULT {
            ComPtr<IWorkspace> ws;
            if (InMemory()) {
                ws = InMemoryWorkspace();
            } else {
                std::filesystem::path folder = std::filesystem::path(ToUtf8(FromBstr(parent))) / ToUtf8(FromBstr(name));
                std::error_code ec;
                // The error is not examined here because OpenFileWorkspace checks that the folder
                // exists and reports it if not. A folder that is there already is simply opened.
                std::filesystem::create_directories(folder, ec);
                HRESULT hr = OpenFileWorkspace(folder.string(), &ws);
                if (FAILED(hr)) return hr;
            }
            return ws->get_WorkspaceName(out);
        });
    }
    HRESULT GetClassID(CLSID* clsid, void*) override { if (!clsid) return E_POINTER; *clsid = m_clsid; return S_OK; }

private:
    CLSID m_clsid;
};

class WorkspaceName final : public Object<IName> {
public:
    // The name object holds the workspace itself, so the workspace lives at least as long as its
    // name, and Open returns that same object.
    WorkspaceName(ComPtr<IWorkspace> ws, const CLSID& factory) : m_ws(std::move(ws)), m_factory(factory) {}
    HRESULT get_NameString(BSTR* text) override { return m_ws->get_PathName(text); }
    HRESULT put_NameString(BSTR) override { return E_NOTIMPL; }
    HRESULT Open(IUnknown** object) override {
        if (!object) return E_POINTER;
        return m_ws->QueryInterface(uuidof<IUnknown>(), reinterpret_cast<void**>(object));
    }
    HRESULT get_WorkspaceFactory(IWorkspaceFactory** factory) override {
        if (!factory) return E_POINTER;
        // A new factory is made on each call. It holds nothing but its class id, so any two of the
        // same id behave alike.
        return CreateWorkspaceFactoryObject(m_factory, uuidof<IWorkspaceFactory>(), reinterpret_cast<void**>(factory));
    }

private:
    ComPtr<IWorkspace> m_ws;
    CLSID m_factory;
};

// Defined here because WorkspaceName must be complete before one can be made. The class id passed
// along lets the name produce the matching factory later.
HRESULT Workspace::get_WorkspaceName(IName** name) {
    if (!name) return E_POINTER;
    *name = new (std::nothrow) WorkspaceName(ComPtr<IWorkspace>(static_cast<IWorkspace*>(this)),
                                             m_inMemory ? CLSID_InMemoryWorkspaceFactory : CLSID_RasterWorkspaceFactory);
    return *name ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CreateWorkspaceFactoryObject(const CLSID& clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* factory = new (std::nothrow) WorkspaceFactory(clsid);
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    // Gives up the reference from the creation. After a successful query the caller's reference
    // remains; after a failed one this destroys the factory.
    factory->Release();
    return hr;
}

ComPtr<IWorkspace> InMemoryWorkspace() {
    // Made on first use, by one thread even if several arrive together. It is not deleted, so
    // objects released during process exit can still refer to it.
    static Workspace* s_ws = [] {
        auto* ws = new Workspace("InMemory", true);  // lives for the process
        return ws;
    }();
    return ComPtr<IWorkspace>(static_cast<IWorkspace*>(s_ws));
}

// Creates a dataset with a wish for its block size. A workspace of another implementation has no
// such method and gets the plain creation call, without the block size.
HRESULT CreateRasterDatasetBlocked(IWorkspace* workspace, BSTR name, LONG bandCount, rstPixelType type,
                                   double originX, double originY, LONG columns, LONG rows, double cellSize,
                                   ISpatialReference* sr, VARIANT noData, LONG blockWidth, LONG blockHeight,
                                   IRasterDataset** dataset) {
    auto* own = dynamic_cast<Workspace*>(workspace);
    if (!own) {
        ComPtr<IRasterWorkspace> raster;
        if (!workspace || FAILED(workspace->QueryInterface(uuidof<IRasterWorkspace>(), raster.AsVoid())) || !raster)
            return E_NOINTERFACE;
        return raster->CreateRasterDataset(name, bandCount, type, originX, originY, columns, rows, cellSize, cellSize,
                                           sr, noData, dataset);
    }
    return own->CreateBlocked(name, bandCount, type, originX, originY, columns, rows, cellSize, cellSize, sr, noData,
                              blockWidth, blockHeight, dataset);
}

HRESULT OpenFileWorkspace(const std::string& folder, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    std::error_code ec;
    // The folder must exist already; it is not created here.
    if (!std::filesystem::is_directory(folder, ec)) return Fail(E_FAIL, kMsgCannotOpen, folder);
    *workspace = new (std::nothrow) Workspace(folder, false);
    return *workspace ? S_OK : E_OUTOFMEMORY;
}

// Finds the workspace a dataset belongs to. Memory gives the shared workspace, a slice of a
// variable goes by the file that holds it, and other files go by their own folder.
ComPtr<IWorkspace> WorkspaceOf(const CorePtr& core) {
    if (!core) return nullptr;
    if (core->inMemory) return InMemoryWorkspace();
    ComPtr<IWorkspace> ws;
    std::filesystem::path folder = std::filesystem::path(core->md ? core->mdFile : core->path).parent_path();
    // A bare file name has no parent path and stands for the current directory. If the folder
    // cannot be opened the result is null, which get_Workspace turns into E_FAIL.
    OpenFileWorkspace(folder.empty() ? "." : folder.string(), &ws);
    return ws;
}

// A null pointer or a workspace of another implementation gives false.
bool IsInMemoryWorkspaceObject(IWorkspace* workspace) {
    auto* impl = dynamic_cast<Workspace*>(workspace);
    return impl && impl->InMemory();
}

// ---- C++ API -----------------------------------------------------------------------------
HRESULT CreateMemRasterDataset(const RasterSpec& layout, IRasterDataset** dataset, const std::string& name) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    return Guard([&]() -> HRESULT {
        CorePtr core;
        // An empty name gets a generated one. A name already in use replaces the earlier entry in
        // the registry.
        HRESULT hr = CreateCore(name.empty() ? UniqueMemName() : name, true, layout, core);
        if (FAILED(hr)) return hr;
        *dataset = MakeDatasetObject(core).Detach();
        return S_OK;
    });
}

// Creates the file at the path given, with the block size taken from the layout as it is. A path
// without an extension becomes a native grid.
HRESULT CreateGeoTiffDataset(const std::string& path, const RasterSpec& layout, IRasterDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    return Guard([&]() -> HRESULT {
        CorePtr core;
        HRESULT hr = CreateCore(path, false, layout, core);
        if (FAILED(hr)) return hr;
        *dataset = MakeDatasetObject(core).Detach();
        return S_OK;
    });
}

// The caller chooses between reading and updating here, unlike the workspace's method of the same
// name, which goes by the file's permissions.
HRESULT OpenRasterDataset(const std::string& path, IRasterDataset** dataset, bool update) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    return Guard([&]() -> HRESULT {
        CorePtr core;
        HRESULT hr = OpenCore(path, update, core);
        if (FAILED(hr)) return hr;
        *dataset = MakeDatasetObject(core).Detach();
        return S_OK;
    });
}

// A null dataset or a failed creation gives a null raster, so the caller must test the result.
ComPtr<IRaster> DefaultRaster(IRasterDataset* dataset) {
    ComPtr<IRaster> raster;
    if (dataset) dataset->CreateDefaultRaster(&raster);
    return raster;
}

// The pointer is borrowed. It is valid while the core keeps its dataset open, and the caller must
// not close it.
void* GdalDatasetOf(IUnknown* datasetOrRaster) {
    CorePtr core = CoreOf(datasetOrRaster);
    return core ? core->gdal.get() : nullptr;
}

std::optional<VatRows> DatasetVat(IUnknown* dataset) {
    CorePtr core = CoreOf(dataset);
    if (!core) return std::nullopt;
    std::lock_guard<std::mutex> lock(core->recordMutex);
    // Returns a copy made under the mutex, so a later rebuild of the table does not change what
    // the caller holds. The result is empty when no table was built.
    return core->vat;
}

}  // namespace dalk::host
