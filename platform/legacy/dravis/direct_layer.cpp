/*
 * Reads and writes band 1 of rasters through GDAL, for disk files and for rasters kept in the
 * host's in-memory registry. A statement name is first sorted into a kind and a key, and opening,
 * creating, testing and deleting all branch on that kind. A reader keeps a file's dataset open for
 * its lifetime but reaches in-memory data through a registry callback on each read. A writer turns
 * rows into 4-byte cells, merges their statistics, groups rows into whole blocks and shows the
 * result under its final name only in the closing commit. Failures come back as a false or null
 * result with a reason text.
 */
#include "platform/legacy/dravis/direct_layer.h"

#include "platform/host/block_read.h"
#include "platform/host/legacy_rasters.h"
#include "platform/legacy/lumbro/lumbro_state.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace dalk::dravis {
namespace fs = std::filesystem;
namespace {

// Open and Create call this before they touch a driver; call_once makes concurrent first callers
// wait until registration is finished.
void EnsureGdal() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

// GDAL reports through CPLGetLastErrorMsg; nothing is printed.
struct QuietGdal {
    // The reset keeps a message left by an earlier call from being reported as the reason of this
    // one. GDAL's handler stack belongs to the thread, so the push and the pop must happen on the
    // same thread, which a scoped local ensures.
    QuietGdal() { CPLPushErrorHandler(CPLQuietErrorHandler); CPLErrorReset(); }
    ~QuietGdal() { CPLPopErrorHandler(); }
};

// The prefix must be given in lower case, because only the text is lowered before the comparison.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (size_t index = 0; index < n; ++index)
        if (std::tolower(static_cast<unsigned char>(text[index])) != prefix[index]) return false;
    return true;
}

bool IsIntegerType(GDALDataType type) {
    switch (type) {
    case GDT_Byte: case GDT_UInt16: case GDT_Int16: case GDT_UInt32: case GDT_Int32:
    case GDT_UInt64: case GDT_Int64: return true;
    default: return false;
    }
}

// Describes band 1 only. The reason is set on refusal, and info may then be partly filled, so
// callers must drop it.
bool FillInfo(GDALDatasetH dataset, LayerInfo& info, std::string& reason) {
    if (GDALGetRasterCount(dataset) < 1) { reason = "no raster band"; return false; }
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    info.columns = GDALGetRasterXSize(dataset);
    info.rows = GDALGetRasterYSize(dataset);
    // A raster without a geotransform gets unit cells with its lower-left corner at the origin:
    // with 100 rows, y runs from 100 at the top down to 0.
    if (GDALGetGeoTransform(dataset, info.geoTransform) != CE_None) {
        const double identity[6] = {0, 1, 0, static_cast<double>(info.rows), 0, -1};
        std::copy(identity, identity + 6, info.geoTransform);
    }
    // Written as negated comparisons so that a NaN cell size is refused too. The extent getters of
    // LayerInfo rely on this north-up form.
    if (info.geoTransform[2] != 0 || info.geoTransform[4] != 0 || !(info.geoTransform[1] > 0) ||
        !(info.geoTransform[5] < 0)) {
        reason = "rotated or flipped grids are not supported";
        return false;
    }
    const char* wkt = GDALGetProjectionRef(dataset);
    info.wkt = wkt ? wkt : "";
    info.dataType = GDALGetRasterDataType(band);
    info.isInteger = IsIntegerType(info.dataType);
    // GDAL returns a number even when the band has no NoData value, so noData means something only
    // together with hasNoData.
    int hasNoData = 0;
    info.noData = GDALGetRasterNoDataValue(band, &hasNoData);
    info.hasNoData = hasNoData != 0;
    return true;
}

// The process id separates processes and the counter separates writers within one, so process 4121
// gets "4121_1", then "4121_2".
std::string UniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Carries the caller's function through the registry's untyped user pointer. It lives on the stack
// of UseInMemory, so it is valid only during that call.
struct UseCall {
    const std::function<bool(GDALDatasetH)>* fn;
};

// Exceptions end here instead of passing through the registry's code; a throw and a false result
// both become -1.
int32_t UseTrampoline(void* dataset, void* user) {
    auto* call = static_cast<UseCall*>(user);
    try {
        return (*call->fn)(static_cast<GDALDatasetH>(dataset)) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

// False covers a failed registry call as well as an fn that returned false; a caller that must
// tell them apart needs a flag or reason of its own. The handle is lent for the call and must not
// be kept by fn.
bool UseInMemory(const std::string& key, const std::function<bool(GDALDatasetH)>& fn) {
    UseCall call{&fn};
    return dalkInMemoryRaster(kDalkInMemoryUse, key.c_str(), nullptr, &UseTrampoline, &call) == 0;
}

}  // namespace

// Copies the text because GDAL reuses its message buffer. Call it before the next error reset, or
// only the fallback is left.
std::string GdalReason(const char* fallback) {
    const char* message = CPLGetLastErrorMsg();
    return message && *message ? std::string(message) : std::string(fallback);
}

LayerName ParseLayerName(const std::string& name) {
    LayerName out;
    out.text = name;
    if (StartsWithNoCase(name, "in_memory\\") || StartsWithNoCase(name, "in_memory/")) {
        out.kind = LayerName::Kind::InMemory;
        // Both prefixes are 10 characters long, so "In_Memory\dem" gives the key "dem"; the key
        // keeps its case.
        out.key = name.substr(10);
        return out;
    }
    // At least one digit must follow the underscores: "__12" is a symbol and keeps the whole name
    // as its key, while "__" and "__12a" fall through to paths.
    if (name.size() > 2 && name[0] == '_' && name[1] == '_' &&
        std::all_of(name.begin() + 2, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
        out.kind = LayerName::Kind::Symbol;
        out.key = name;
        return out;
    }
    out.kind = LayerName::Kind::File;
    fs::path path(name);
    const std::string workspace = dalk::legacy::EngineWorkspace();
    // With the workspace "/data/w", "../dem" becomes "/data/dem". The normalising works on the
    // text alone and does not look at the disk. Without a workspace a relative name stays relative
    // to the current directory.
    if (path.is_relative() && !workspace.empty()) path = fs::path(workspace) / path;
    out.key = path.lexically_normal().string();
    return out;
}

// For a file this tests only that a regular file is there; GDAL is not asked, so Open may still
// refuse it. Symbols are answered with false.
bool LayerExists(const LayerName& name) {
    switch (name.kind) {
    case LayerName::Kind::InMemory:
        return dalkInMemoryRaster(kDalkInMemoryExists, name.key.c_str(), nullptr, nullptr, nullptr) == 1;
    case LayerName::Kind::Symbol: return false;
    case LayerName::Kind::File: break;
    }
    // The error_code overload turns an unreadable path into false instead of an exception.
    std::error_code ec;
    return fs::is_regular_file(name.key, ec);
}

// Each early return drops the half-built layer, and its destructor closes the file if it was
// already open.
std::unique_ptr<DirectLayer> DirectLayer::Open(const LayerName& name, bool update, std::string& reason) {
    EnsureGdal();
    std::unique_ptr<DirectLayer> layer(new DirectLayer);
    layer->m_name = name;
    if (name.kind == LayerName::Kind::Symbol) { reason = "symbols are not grids of the engine"; return nullptr; }
    QuietGdal quiet;
    if (name.kind == LayerName::Kind::InMemory) {
        bool filled = false;
        const bool used = UseInMemory(name.key, [&](GDALDatasetH dataset) {
            filled = FillInfo(dataset, layer->m_info, reason);
            return filled;
        });
        // FillInfo leaves its own reason when it refuses a grid, so a reason still empty here is
        // put down to the name not being in the registry.
        if (!used || !filled) {
            if (reason.empty()) reason = "no in-memory raster " + name.key;
            return nullptr;
        }
        // m_file stays null, which is how WithDataset tells in-memory data from a file, and
        // BlockRows keeps its default of 1.
        return layer;
    }
    std::error_code ec;
    // Checked ahead of GDAL, so names it could open without a plain file, such as /vsimem/ paths,
    // are refused here.
    if (!fs::is_regular_file(name.key, ec)) { reason = "no such file"; return nullptr; }
    layer->m_file = GDALOpenEx(name.key.c_str(), GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : 0), nullptr, nullptr, nullptr);
    if (!layer->m_file) { reason = GdalReason("GDAL cannot open the file"); return nullptr; }
    if (!FillInfo(layer->m_file, layer->m_info, reason)) return nullptr;
    int blockColumns = 0, blockRows = 0;
    GDALGetBlockSize(GDALGetRasterBand(layer->m_file, 1), &blockColumns, &blockRows);
    // At least 1, so that a loop stepping by BlockRows moves forward.
    layer->m_blockRows = std::max(1, blockRows);
    return layer;
}

DirectLayer::~DirectLayer() {
    if (m_file) GDALClose(m_file);
}

// In-memory data is looked up again by its key on each call, while Info() keeps what Open found.
bool DirectLayer::WithDataset(const std::function<bool(GDALDatasetH)>& fn) {
    if (m_file) return fn(m_file);
    if (m_name.kind == LayerName::Kind::InMemory) return UseInMemory(m_name.key, fn);
    return false;
}

// The buffer needs w * h doubles. NoData cells arrive as their stored value, so the caller
// compares them with Info().noData.
bool DirectLayer::ReadWindow(int32_t x, int32_t y, int32_t w, int32_t h, double* buffer, std::string& reason) {
    QuietGdal quiet;
    const bool ok = WithDataset([&](GDALDatasetH dataset) {
        GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
        return band && GDALRasterIO(band, GF_Read, x, y, w, h, buffer, w, h, GDT_Float64, 0, 0) == CE_None;
    });
    if (!ok) reason = GdalReason("read failed");
    return ok;
}

bool DirectLayer::ReadWindowNative(int32_t x, int32_t y, int32_t w, int32_t h, void* buffer, std::string& reason) {
    QuietGdal quiet;
    const GDALDataType type = m_info.dataType;
    const int cellBytes = GDALGetDataTypeSizeBytes(type);
    auto* out = static_cast<uint8_t*>(buffer);
    // Widened before multiplying, so that a very wide window cannot overflow 32 bits.
    const int64_t lineBytes = int64_t(w) * cellBytes;
    const bool ok = WithDataset([&](GDALDatasetH handle) {
        auto* band = GDALRasterBand::FromHandle(GDALGetRasterBand(handle, 1));
        if (!band) return false;
        CPLErr err = CE_None;
        // A true result means the uncached path took the read, and err then tells whether it
        // worked; false means it declined, and RasterIO does the same read through the cache.
        if (dalk::host::ReadUncached(band, type, cellBytes, x, y, w, h, out, lineBytes, nullptr, err)) return err == CE_None;
        return band->RasterIO(GF_Read, x, y, w, h, buffer, w, h, type, cellBytes, lineBytes, nullptr) == CE_None;
    });
    if (!ok) reason = GdalReason("read failed");
    return ok;
}

// Nothing appears under the final name here. A failure after the writer exists lets its destructor
// close the dataset and remove the temporary file.
std::unique_ptr<GridWriter> GridWriter::Create(const LayerName& name, const OutputGeometry& geometry, bool isInteger,
                                               std::string& reason) {
    EnsureGdal();
    QuietGdal quiet;
    std::unique_ptr<GridWriter> writer(new GridWriter);
    writer->m_name = name;
    writer->m_isInteger = isInteger;
    writer->m_columns = geometry.columns;
    // Both kinds are 4 bytes wide, which lets one uint32_t buffer carry either of them through the
    // rest of the writer.
    const GDALDataType type = isInteger ? GDT_Int32 : GDT_Float32;
    CPLStringList options;
    GDALDriverH driver = nullptr;
    std::string target;
    if (name.kind == LayerName::Kind::InMemory) {
        driver = GDALGetDriverByName("MEM");
    } else if (name.kind == LayerName::Kind::File) {
        driver = GDALGetDriverByName("GTiff");
        const fs::path finalPath(name.key);
        std::error_code ec;
        const fs::path folder = finalPath.parent_path().empty() ? fs::path(".") : finalPath.parent_path();
        if (!fs::is_directory(folder, ec)) { reason = "no folder " + folder.string(); return nullptr; }
        // Beside the final name, so that the rename stays on one file system.
        target = (folder / ("." + finalPath.filename().string() + ".part" + UniqueSuffix())).string();
        // Set before GDALCreate so that a file left by a failed creation is removed as well. For
        // in-memory output it stays empty, and Discard then touches no file.
        writer->m_tempPath = target;
        options.SetNameValue("TILED", "YES");
        options.SetNameValue("BLOCKXSIZE", "256");
        options.SetNameValue("BLOCKYSIZE", "256");
        options.SetNameValue("BIGTIFF", "IF_SAFER");
        // Native grids are kept small, but their compression must not cost more than the
        // statement: the fastest level, blocks compressed on every processor.
        if (finalPath.extension().empty()) {
            options.SetNameValue("COMPRESS", "DEFLATE");
            options.SetNameValue("ZLEVEL", "1");
            options.SetNameValue("NUM_THREADS", "ALL_CPUS");
        }
    } else {
        reason = "symbols are not grids of the engine";
        return nullptr;
    }
    if (!driver) { reason = "no GDAL driver for the output"; return nullptr; }
    writer->m_dataset = GDALCreate(driver, target.c_str(), geometry.columns, geometry.rows, 1, type, options.List());
    if (!writer->m_dataset) { reason = GdalReason("GDAL cannot create the output"); return nullptr; }
    double transform[6];
    std::copy(geometry.geoTransform, geometry.geoTransform + 6, transform);
    writer->m_rows = geometry.rows;
    // The layout is asked of the dataset because it depends on the driver: GeoTIFF gets the 256 x
    // 256 tiles set above, MEM uses one row per block. The limit below equals 4,194,304 cells, and
    // a 256 x 256 tile has 65,536.
    int blockColumns = 0, blockRows = 0;
    GDALGetBlockSize(GDALGetRasterBand(writer->m_dataset, 1), &blockColumns, &blockRows);
    writer->m_blockColumns = std::max(1, blockColumns);
    writer->m_blockRows = std::max(1, blockRows);
    // Blocks of more than 16 MiB are left to RasterIO.
    if (int64_t(writer->m_blockColumns) * writer->m_blockRows * 4 > (int64_t(16) << 20)) writer->m_inOrder = false;
    // The NoData values must equal those used by Encode, Measure and FlushBlockRow, or readers
    // would take empty cells for data.
    if (GDALSetGeoTransform(writer->m_dataset, transform) != CE_None ||
        (!geometry.wkt.empty() && GDALSetProjection(writer->m_dataset, geometry.wkt.c_str()) != CE_None) ||
        GDALSetRasterNoDataValue(GDALGetRasterBand(writer->m_dataset, 1),
                                 isInteger ? -2147483647.0 : static_cast<double>(-FLT_MAX)) != CE_None) {
        reason = GdalReason("GDAL cannot describe the output");
        return nullptr;   // the destructor removes the temporary file
    }
    return writer;
}

GridWriter::~GridWriter() {
    if (!m_committed) Discard();
}

// The dataset is closed first, because closing can still write cached blocks and a sidecar file,
// which would otherwise appear after the removal. Removal errors are ignored, as either file may
// not exist.
void GridWriter::Discard() {
    QuietGdal quiet;
    if (m_dataset) {
        GDALClose(m_dataset);
        m_dataset = nullptr;
    }
    if (!m_tempPath.empty()) {
        std::error_code ec;
        fs::remove(m_tempPath, ec);
        fs::remove(m_tempPath + ".aux.xml", ec);
    }
}

void EncodedStatistics::Merge(const EncodedStatistics& other) {
    // The two early returns keep the division below away from a zero total and take over the other
    // part unchanged when this one is empty.
    if (other.count == 0) return;
    if (count == 0) { *this = other; return; }
    // Chan's formula for the sum of squared differences of two parts.
    const double total = static_cast<double>(count + other.count);
    // Merging {1, 3} (count 2, mean 2, squares 2) with {5} (count 1, mean 5, squares 0): delta is
    // 3, the mean becomes 2 + 3 * 1 / 3 = 3 and squares 2 + 9 * 2 * 1 / 3 = 8. The count changes
    // last because these lines need the old one.
    const double delta = other.mean - mean;
    mean += delta * static_cast<double>(other.count) / total;
    squares += other.squares + delta * delta * static_cast<double>(count) * static_cast<double>(other.count) / total;
    minimum = std::min(minimum, other.minimum);
    maximum = std::max(maximum, other.maximum);
    count += other.count;
}

namespace {

// The statistics of stored cells of one kind; NoData cells are passed over.
template <class Cell>
void MeasureAs(size_t cells, const Cell* stored, Cell noData, EncodedStatistics& stats) {
    EncodedStatistics part;
    double sum = 0;
    for (size_t cell = 0; cell < cells; ++cell) {
        if (stored[cell] == noData) continue;
        const double kept = stored[cell];
        ++part.count;
        sum += kept;
        part.minimum = std::min(part.minimum, kept);
        part.maximum = std::max(part.maximum, kept);
    }
    // A part holding only NoData leaves stats untouched and avoids dividing by zero.
    if (part.count == 0) return;
    part.mean = sum / static_cast<double>(part.count);
    for (size_t cell = 0; cell < cells; ++cell)
        if (stored[cell] != noData) part.squares += (stored[cell] - part.mean) * (stored[cell] - part.mean);
    stats.Merge(part);
}

// Stored cells of one kind and their statistics; fits tells the values the kind can hold.
template <class Cell, class Fits>
void EncodeAs(size_t cells, const double* values, const uint8_t* valid, Cell* stored, Cell noData, Fits fits,
              EncodedStatistics& stats) {
    for (size_t cell = 0; cell < cells; ++cell) {
        const double v = values[cell];
        // The range test comes before the cast because converting an out-of-range double to an
        // integer is undefined. The cast cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2.
        stored[cell] = valid[cell] && fits(v) ? static_cast<Cell>(v) : noData;
    }
    // Measured on the stored cells, so the statistics include the cutting or float rounding done
    // above.
    MeasureAs(cells, stored, noData, stats);
}

}  // namespace

// Uses no writer state, so parts can be encoded in parallel when each has its own out and stats.
// NaN fails both range tests and becomes NoData. The integer range leaves out -2147483647 itself,
// which is reserved; a float input of -FLT_MAX passes the test but equals NoData once stored.
void GridWriter::Encode(bool isInteger, size_t cells, const double* values, const uint8_t* valid, uint32_t* out,
                        EncodedStatistics& stats) {
    if (isInteger)
        EncodeAs(cells, values, valid, reinterpret_cast<int32_t*>(out), int32_t{-2147483647},
                 [](double v) { return v > -2147483647.0 && v <= 2147483647.0; }, stats);
    else
        EncodeAs(cells, values, valid, reinterpret_cast<float*>(out), -FLT_MAX,
                 [](double v) { return std::fabs(v) <= static_cast<double>(FLT_MAX); }, stats);
}

void GridWriter::Measure(bool isInteger, size_t cells, const uint32_t* stored, EncodedStatistics& stats) {
    if (isInteger)
        MeasureAs(cells, reinterpret_cast<const int32_t*>(stored), int32_t{-2147483647}, stats);
    else
        MeasureAs(cells, reinterpret_cast<const float*>(stored), -FLT_MAX, stats);
}

bool GridWriter::WriteRows(int32_t row0, int32_t rows, const double* values, const uint8_t* valid,
                           std::string& reason) {
    const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(m_columns);
    // The buffer is kept between calls to save allocations, which ties WriteRows to one thread at
    // a time.
    m_encoded.resize(cells);
    EncodedStatistics stats;
    Encode(m_isInteger, cells, values, valid, m_encoded.data(), stats);
    return WriteEncoded(row0, rows, m_encoded.data(), stats, reason);
}

bool GridWriter::WriteEncoded(int32_t row0, int32_t rows, const uint32_t* encoded, const EncodedStatistics& stats,
                              std::string& reason) {
    QuietGdal quiet;
    // Statistics add up per call and not per row, so each row is to be written once; a repeated
    // row would count twice.
    m_statistics.Merge(stats);
    GDALRasterBandH band = GDALGetRasterBand(m_dataset, 1);
    const size_t columns = static_cast<size_t>(m_columns);
    // A whole row of blocks in order goes to the file straight from the caller's cells.
    if (m_inOrder && row0 == m_nextRow && row0 == m_bufferRow &&
        (rows == m_blockRows || (row0 + rows == m_rows && rows < m_blockRows))) {
        // Advanced before the flush, which takes the number of rows to write from m_nextRow -
        // m_bufferRow.
        m_nextRow = row0 + rows;
        return FlushBlockRow(encoded, reason);
    }
    for (int32_t row = 0; row < rows; ++row) {
        const uint32_t* buffer = encoded + static_cast<size_t>(row) * columns;
        const int32_t gridRow = row0 + row;
        // With 256-row blocks, rows 0-99 followed by 100-299 stay in order: the second call
        // completes and flushes 0-255 and keeps 256-299 for later. A gap or a step back ends block
        // writing for the rest of this writer's life.
        if (m_inOrder && gridRow != m_nextRow) {
            // Out of order: what is held goes out through RasterIO, and so does the rest.
            if (!FlushBlockRow(m_rowBuffer.data(), reason)) return false;
            m_inOrder = false;
        }
        if (m_inOrder) {
            // Allocated on first need, so callers that pass whole rows of blocks never pay for it.
            if (m_rowBuffer.empty()) m_rowBuffer.resize(size_t(m_blockRows) * columns);
            std::memcpy(m_rowBuffer.data() + size_t(gridRow - m_bufferRow) * columns, buffer, columns * 4);
            m_nextRow = gridRow + 1;
            // The last grid row flushes too, since no later row would fill its block row. Commit
            // does not flush this buffer, so a caller writing in order must go on to the last row
            // first.
            if (m_nextRow - m_bufferRow == m_blockRows || m_nextRow == m_rows) {
                if (!FlushBlockRow(m_rowBuffer.data(), reason)) return false;
            }
            continue;
        }
        // The const_cast is needed because RasterIO has one buffer parameter for both directions;
        // a write does not change the cells.
        if (GDALRasterIO(band, GF_Write, 0, gridRow, m_columns, 1, const_cast<uint32_t*>(buffer), m_columns, 1,
                         m_isInteger ? GDT_Int32 : GDT_Float32, 0, 0) != CE_None) {
            reason = GdalReason("write failed");
            return false;
        }
    }
    return true;
}

// Held must point at the cells of row m_bufferRow. With no rows waiting it does nothing, which
// also covers a first write that is out of order.
bool GridWriter::FlushBlockRow(const uint32_t* held, std::string& reason) {
    const int32_t heldRows = m_nextRow - m_bufferRow;
    if (heldRows <= 0) return true;
    auto* band = GDALRasterBand::FromHandle(GDALGetRasterBand(m_dataset, 1));
    const size_t columns = static_cast<size_t>(m_columns);
    // The NoData value as raw bits, because the block buffer is untyped; memcpy copies the pattern
    // without converting it.
    const uint32_t noData = [&] {
        uint32_t bits;
        if (m_isInteger) { const int32_t v = -2147483647; std::memcpy(&bits, &v, 4); }
        else { const float v = -FLT_MAX; std::memcpy(&bits, &v, 4); }
        return bits;
    }();
    if (heldRows == m_blockRows || m_nextRow == m_rows) {
        // Whole blocks (the last row of blocks padded with NoData) go straight to the file.
        m_blockBuffer.resize(size_t(m_blockColumns) * size_t(m_blockRows));
        // Exact, because m_bufferRow starts at 0 and moves by whole block rows while order holds.
        const int32_t blockRow = m_bufferRow / m_blockRows;
        for (int32_t blockColumn = 0; blockColumn * m_blockColumns < m_columns; ++blockColumn) {
            const int32_t c0 = blockColumn * m_blockColumns;
            // With 600 columns and 256-column blocks, the third block starts at column 512 and is
            // 88 wide; its other 168 columns are padding outside the grid.
            const int32_t width = std::min(m_blockColumns, m_columns - c0);
            for (int32_t row = 0; row < m_blockRows; ++row) {
                uint32_t* target = m_blockBuffer.data() + size_t(row) * size_t(m_blockColumns);
                if (row < heldRows) {
                    std::memcpy(target, held + size_t(row) * columns + size_t(c0), size_t(width) * 4);
                    std::fill(target + width, target + m_blockColumns, noData);
                } else {
                    std::fill(target, target + m_blockColumns, noData);
                }
            }
            // WriteBlock takes a full block in the band's own type, which holds because Create
            // made the band int32 or float32 to match the cells.
            if (band->WriteBlock(blockColumn, blockRow, m_blockBuffer.data()) != CE_None) {
                reason = GdalReason("write failed");
                return false;
            }
        }
    } else {
        // Reached when the order breaks inside a row of blocks. Writing whole blocks here would
        // put NoData over rows that have not been given yet.
        if (band->RasterIO(GF_Write, 0, m_bufferRow, m_columns, heldRows, const_cast<uint32_t*>(held), m_columns, heldRows,
                           m_isInteger ? GDT_Int32 : GDT_Float32, 4, int64_t(columns) * 4, nullptr) != CE_None) {
            reason = GdalReason("write failed");
            return false;
        }
    }
    // Marks the held rows as written, and only after success.
    m_bufferRow = m_nextRow;
    return true;
}

bool GridWriter::Commit(std::string& reason) {
    QuietGdal quiet;
    // A grid without data cells stores no statistics, and Statistics() keeps its zeros.
    if (m_statistics.count > 0) {
        m_stats.count = m_statistics.count;
        m_stats.minimum = m_statistics.minimum;
        m_stats.maximum = m_statistics.maximum;
        m_stats.mean = m_statistics.mean;
        // Divides by the full count, not count - 1: for {1, 3, 5}, squares is 8 and the deviation
        // sqrt(8 / 3), about 1.63.
        m_stats.stddev = std::sqrt(m_statistics.squares / static_cast<double>(m_statistics.count));
        if (GDALSetRasterStatistics(GDALGetRasterBand(m_dataset, 1), m_stats.minimum, m_stats.maximum, m_stats.mean,
                                    m_stats.stddev) != CE_None) {
            reason = GdalReason("GDAL cannot store the statistics");
            return false;
        }
    }
    if (m_name.kind == LayerName::Kind::InMemory) {
        CPLErrorReset();
        GDALFlushCache(m_dataset);
        if (CPLGetLastErrorType() >= CE_Failure) { reason = GdalReason("flush failed"); return false; }
        GDALDatasetH dataset = m_dataset;
        // The handle is let go before the registry call, so this writer's destructor will not
        // close it, whatever the registry answers.
        m_dataset = nullptr;
        if (dalkInMemoryRaster(kDalkInMemoryRegister, m_name.key.c_str(), dataset, nullptr, nullptr) != 0) {
            reason = "the in-memory workspace refused " + m_name.key;
            return false;
        }
        m_committed = true;
        return true;
    }
    // This GDAL reports flush and close failures only through its error state.
    CPLErrorReset();
    GDALFlushCache(m_dataset);
    if (CPLGetLastErrorType() >= CE_Failure) { reason = GdalReason("flush failed"); return false; }
    GDALClose(m_dataset);
    // Cleared before the error check, so that after a failed close Discard only removes the file.
    // Closing must come before the renames, since it completes the file and may write the sidecar.
    m_dataset = nullptr;
    if (CPLGetLastErrorType() >= CE_Failure) { reason = GdalReason("close failed"); return false; }
    std::error_code ec;
    // The older output's companions would describe other cells.
    fs::remove(m_name.key + ".aux.xml", ec);
    fs::remove(m_name.key + ".vat.dbf", ec);
    // On POSIX the rename replaces an older grid in one step. It also sets ec anew, so a companion
    // that was not there to remove does not count as a failure.
    fs::rename(m_tempPath, m_name.key, ec);
    if (ec) { reason = "cannot rename the output: " + ec.message(); return false; }
    // The sidecar exists only if GDAL kept some metadata outside the grid file. The grid already
    // has its final name by now, so a failure here concerns the sidecar alone.
    if (fs::exists(m_tempPath + ".aux.xml", ec)) {
        fs::rename(m_tempPath + ".aux.xml", m_name.key + ".aux.xml", ec);
        if (ec) { reason = "cannot rename the statistics: " + ec.message(); return false; }
    }
    m_committed = true;
    return true;
}

// Symbols are refused with -1.
int32_t DeleteLayer(const LayerName& name) {
    if (name.kind == LayerName::Kind::InMemory)
        return dalkInMemoryRaster(kDalkInMemoryRemove, name.key.c_str(), nullptr, nullptr, nullptr) == 0 ? 0 : -1;
    if (name.kind != LayerName::Kind::File) return -1;
    std::error_code ec;
    const bool removed = fs::remove(name.key, ec);
    // A missing grid counts as a failure and leaves its companions alone. Once the grid is gone,
    // errors on the companions do not change the result.
    if (!removed || ec) return -1;
    fs::remove(name.key + ".aux.xml", ec);
    fs::remove(name.key + ".vat.dbf", ec);
    return 0;
}

}  // namespace dalk::dravis
