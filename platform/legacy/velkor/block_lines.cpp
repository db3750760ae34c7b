/*
 * Reads the first band of a raster through GDAL in its stored cell type and hands it to a callback
 * line by line from several threads. ProbeBlocks takes the layout through a short-lived handle;
 * Walk splits the block rows among workers, and each runs WalkRows with its own handle and block
 * buffer. The workers heed a shared stop flag, looked at before each block row, and each records
 * its result in its own slot. Walk joins every started thread before it returns, so the visitor
 * need only live as long as the call.
 */
#include "platform/legacy/velkor/block_lines.h"

#include "platform/legacy/lumbro/lumbro_state.h"

#include <gdal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace dalk::eval {

namespace {

using block_lines::LineType;

// A type without a case leaves line unset, so the caller must look at the result first.
bool LineTypeOf(GDALDataType type, LineType& line) {
    switch (type) {
        case GDT_Byte: line = LineType::UInt8; return true;
        case GDT_Int16: line = LineType::Int16; return true;
        case GDT_UInt16: line = LineType::UInt16; return true;
        case GDT_Int32: line = LineType::Int32; return true;
        case GDT_UInt32: line = LineType::UInt32; return true;
        case GDT_Float32: line = LineType::Float32; return true;
        case GDT_Float64: line = LineType::Float64; return true;
        default: return false;
    }
}

// Owns the GDAL handle and cannot be copied, since a copy would close it twice. A failed open
// leaves it null, and Band and Layout then report failure.
class Dataset {
public:
    explicit Dataset(const std::string& path)
        : handle_(GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)) {}
    ~Dataset() {
        if (handle_) GDALClose(handle_);
    }
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    // The first band, or null.
    GDALRasterBandH Band() const {
        return handle_ && GDALGetRasterCount(handle_) > 0 ? GDALGetRasterBand(handle_, 1) : nullptr;
    }
    bool Layout(BlockLayout& layout) const {
        GDALRasterBandH band = Band();
        if (!band) return false;
        layout.width = GDALGetRasterXSize(handle_);
        layout.height = GDALGetRasterYSize(handle_);
        // Cleared first, so sizes left in layout by the caller cannot pass the test below if GDAL
        // fills in nothing.
        layout.blockWidth = layout.blockHeight = 0;
        GDALGetBlockSize(band, &layout.blockWidth, &layout.blockHeight);
        return layout.blockWidth > 0 && layout.blockHeight > 0;
    }

private:
    GDALDatasetH handle_;
};

// 1 GiB for one block. Each worker holds a buffer of its own, so the total grows with the number
// of workers.
constexpr size_t kMaxBlockBytes = size_t(1) << 30;

struct Rows {
    int32_t first = 0, end = 0;
};

WalkResult WalkRows(const std::string& path, const BlockLayout& layout, Rows rows, int32_t worker, uint32_t types,
                 bool cancellable, const std::atomic<bool>& stop, void* visit, block_lines::LineCall call) {
    const Dataset dataset(path);
    BlockLayout own;
    // The row ranges were worked out from the probed layout; if the file now has another one, they
    // would not match its blocks.
    if (!dataset.Layout(own) || own.width != layout.width || own.height != layout.height ||
        own.blockWidth != layout.blockWidth || own.blockHeight != layout.blockHeight)
        return WalkResult::Failed;
    GDALRasterBandH band = dataset.Band();
    const GDALDataType gdalType = GDALGetRasterDataType(band);
    LineType type{};
    // Bit n of types stands for the LineType of value n: Float32 is 5, so its bit is 32.
    if (!LineTypeOf(gdalType, type) || !(types >> uint32_t(type) & 1u)) return WalkResult::Failed;
    int hasNoData = 0;
    LineBand info;
    info.noData = GDALGetRasterNoDataValue(band, &hasNoData);
    info.hasNoData = hasNoData != 0;
    const size_t bytes = size_t(GDALGetDataTypeSizeBytes(gdalType));
    // Rows lie a full block width apart in the buffer, also in blocks cut off by the raster's
    // right edge.
    const size_t pitch = size_t(layout.blockWidth) * bytes;
    // The block size is the file's word: a block past the cap is refused, not allocated.
    if (pitch == 0 || size_t(layout.blockHeight) > kMaxBlockBytes / pitch) return WalkResult::Failed;
    std::vector<unsigned char> block(pitch * size_t(layout.blockHeight));
    // Rounded up: a width of 1000 with blocks of 256 gives 4 blocks. The sum is made in 64 bits so
    // it cannot overflow.
    const int32_t across = static_cast<int32_t>((int64_t(layout.width) + layout.blockWidth - 1) / layout.blockWidth);
    for (int32_t by = rows.first; by < rows.end; ++by) {
        if (stop.load() || (cancellable && dalk::legacy::BreakRequested())) return WalkResult::Interrupted;
        // The last block row may be partly filled: with height 1000 and blocks of 256, row 3 has
        // 232 lines.
        const int32_t lines = static_cast<int32_t>(std::min<int64_t>(layout.blockHeight, layout.height - int64_t(by) * layout.blockHeight));
        for (int32_t bx = 0; bx < across; ++bx) {
            if (GDALReadBlock(band, bx, by, block.data()) != CE_None) return WalkResult::Failed;
            const size_t count = size_t(std::min<int64_t>(layout.blockWidth, layout.width - int64_t(bx) * layout.blockWidth));
            // The next read overwrites the buffer, so the cells are valid only during the call.
            for (int32_t r = 0; r < lines; ++r) call(visit, worker, type, info, block.data() + size_t(r) * pitch, count);
        }
    }
    return WalkResult::Walked;
}

}  // namespace

bool ProbeBlocks(const std::string& path, bool quiet, BlockLayout& layout) {
    if (quiet) CPLPushErrorHandler(CPLQuietErrorHandler);
    bool laid = false;
    {
        // The inner scope closes the dataset while the quiet handler is still in place, so
        // messages from closing are held back too.
        const Dataset dataset(path);
        laid = dataset.Layout(layout);
    }
    if (quiet) CPLPopErrorHandler();
    return laid;
}

namespace block_lines {

WalkResult Walk(const std::string& path, const BlockLayout& layout, int32_t workers, uint32_t types, bool cancellable,
                void* visit, LineCall call) {
    if (workers < 1 || layout.blockWidth < 1 || layout.blockHeight < 1) return WalkResult::Failed;
    const int64_t units = layout.BlockRows();
    // Sized before any thread starts, so the reference each worker takes to its slot stays valid.
    std::vector<WalkResult> outcomes(size_t(workers), WalkResult::Walked);
    std::atomic<bool> stop{false};
    bool unstarted = false;
    std::vector<std::thread> threads;
    // Done outside the try: if it throws, no thread is running yet.
    threads.reserve(size_t(workers));
    try {
        for (int32_t w = 0; w < workers; ++w) {
            // Ten block rows over four workers give 0-2, 2-5, 5-7 and 7-10, the end not included.
            // The ranges meet without gaps or overlap.
            const Rows rows{static_cast<int32_t>(units * w / workers), static_cast<int32_t>(units * (w + 1) / workers)};
            // The worker number and range are copied because they change with the loop; the rest
            // is taken by reference and outlives the threads.
            threads.emplace_back([&, w, rows] {
                WalkResult& outcome = outcomes[size_t(w)];
                // Nothing may leave a worker: a block that cannot be held fails the walk.
                try {
                    outcome = WalkRows(path, layout, rows, w, types, cancellable, stop, visit, call);
                } catch (...) {
                    outcome = WalkResult::Failed;
                }
                if (outcome == WalkResult::Failed) stop = true;
            });
        }
    } catch (...) {
        // A worker that could not be started: the others stop, and the walk fails.
        stop = true;
        unstarted = true;
    }
    // Needed after a failed start too: destroying a thread that was not joined ends the process.
    for (std::thread& thread : threads) thread.join();
    if (unstarted) return WalkResult::Failed;
    // Failure is looked for first, because workers stopped by another's failure report
    // Interrupted.
    if (std::find(outcomes.begin(), outcomes.end(), WalkResult::Failed) != outcomes.end()) return WalkResult::Failed;
    if (std::find(outcomes.begin(), outcomes.end(), WalkResult::Interrupted) != outcomes.end()) return WalkResult::Interrupted;
    return WalkResult::Walked;
}

}  // namespace block_lines

}  // namespace dalk::eval
