/*
 * Shared groundwork for functions that turn grid cells into features: failures raised as
 * EngineError, progress sent through a hook, cells fed to a GDAL algorithm, loops spread over
 * threads, and OGR layers and lines built in memory. In RunOnGrid the calling thread fills a
 * GrowingCells buffer pass by pass, while a second thread runs the algorithm on a GrowingBand over
 * that buffer. One mutex and one condition variable tie the two, so a read of the band sleeps
 * until its rows are in. Exceptions on a worker thread are caught there and rethrown on the
 * calling thread after the join.
 */
#include "platform/legacy/velkor/functions/features_common.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/velkor/eval/runner.h"
#include "platform/win/thread_count.h"

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace dalk::eval::functions::features {
namespace df = dalk::features;

void FailText(const std::string& function, const std::string& reason) {
    throw EngineError(MessageKind::ErrorText, function + ": " + reason, {}, function);
}

void FailArgument(const std::string& function, const std::string& keyword, const std::string& word) {
    // Without a word the function is the subject, so no message shows an empty one.
    if (word.empty()) throw EngineError(MessageKind::Argument, keyword, {}, function);
    throw EngineError(MessageKind::Argument, keyword, {word}, function);
}

// At least one step is announced, so a run over nothing still opens with a total of 1 rather than
// 0.
ProgressRun::ProgressRun(const std::string& title, int32_t steps) : m_steps(std::max(1, steps)) {
    if (auto hook = GridIoSlot<dravis_slots::kProgress>()) hook(-1, title.c_str(), 0, m_steps);
}

ProgressRun::~ProgressRun() {
    if (!m_open) return;
    if (auto hook = GridIoSlot<dravis_slots::kProgress>()) hook(-2, "", 0, 0);
}

// Steps past the announced total are dropped, so the hook is not told more than m_steps. The count
// moves only while a hook is installed.
void ProgressRun::Advance() {
    if (m_step < m_steps)
        if (auto hook = GridIoSlot<dravis_slots::kProgress>()) hook(++m_step, "", 0, m_steps);
}

void ProgressRun::Step(EvalContext& ctx) {
    Advance();
    try {
        ctx.CheckBreak();
    } catch (...) {
        // Clearing the flag keeps the destructor, which runs as the exception unwinds, from
        // sending a second close.
        m_open = false;
        throw;
    }
}

namespace {

// True when the value survives a round trip through float: 0.5 does, 0.1 does not. The range test
// comes first because converting a double beyond float's range is undefined; it also turns away
// infinities and NaN.
bool IsFloat(double value) {
    return std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value;
}

// The cells of the analysis grid as they are read, row by row: rows [0, filled) are final.
// Held as int32, as floats until a value is no float, then as doubles.
struct GrowingCells {
    int32_t columns = 0, rows = 0;
    // Once the algorithm's thread runs, the lock covers the row count, the stop flag, the held
    // type and the vectors. Only the thread reading the node changes the cells, the type and the
    // count.
    std::mutex lock;
    std::condition_variable changed;
    int32_t filled = 0;
    bool stopped = false;   // no more rows will come: reads past filled fail
    GDALDataType held = GDT_Int32;
    std::vector<int32_t> integers;
    std::vector<float> floats;
    std::vector<double> doubles;

    // The pointer is good only while the lock is held, or on the filling thread: a change of the
    // held type swaps the storage away.
    const void* Row(int32_t row) const {
        const size_t at = static_cast<size_t>(row) * static_cast<size_t>(columns);
        switch (held) {
        case GDT_Int32: return integers.data() + at;
        case GDT_Float32: return floats.data() + at;
        default: return doubles.data() + at;
        }
    }
};

// A band over growing cells for GDAL's algorithms: reads wait until their rows are in.
class GrowingBand final : public GDALRasterBand {
public:
    // Blocks are single full rows, so block k needs no more than rows 0 to k to be in. The
    // declared type may be wider than the one held; Serve converts.
    GrowingBand(GDALDataset* dataset, GrowingCells& cells, GDALDataType type, double noData)
        : cells_(cells), noData_(noData) {
        poDS = dataset;
        nBand = 1;
        eDataType = type;
        nRasterXSize = cells.columns;
        nRasterYSize = cells.rows;
        nBlockXSize = cells.columns;
        nBlockYSize = 1;
    }
    double GetNoDataValue(int* success) override {
        if (success) *success = TRUE;
        return noData_;
    }

protected:
    CPLErr IReadBlock(int, int blockRow, void* image) override {
        return Serve(0, blockRow, nRasterXSize, 1, image, eDataType, GDALGetDataTypeSizeBytes(eDataType),
                     static_cast<GSpacing>(GDALGetDataTypeSizeBytes(eDataType)) * nRasterXSize);
    }
    CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* data, int bufferWidth, int bufferHeight,
                     GDALDataType bufferType, GSpacing pixelSpace, GSpacing lineSpace,
                     GDALRasterIOExtraArg* extra) override {
        if (flag != GF_Read) {
            CPLError(CE_Failure, CPLE_NotSupported, "the grid is read only");
            return CE_Failure;
        }
        // The base class builds a resampled read from blocks, which come back through IReadBlock
        // and so wait for their rows too.
        if (bufferWidth != width || bufferHeight != height)   // resampled reads go through blocks
            return GDALRasterBand::IRasterIO(flag, x, y, width, height, data, bufferWidth, bufferHeight, bufferType,
                                             pixelSpace, lineSpace, extra);
        return Serve(x, y, width, height, data, bufferType, pixelSpace, lineSpace);
    }

private:
    // Copies a rectangle out once its last row is final: with y = 60 and height = 10 it needs
    // filled >= 70, which passes of 64 rows reach at 128. After a stop, rows already in are still
    // served and only reads beyond them fail. The lock stays held during the copy, so the storage
    // cannot be swapped midway.
    CPLErr Serve(int x, int y, int width, int height, void* data, GDALDataType bufferType, GSpacing pixelSpace,
                 GSpacing lineSpace) {
        std::unique_lock guard(cells_.lock);
        cells_.changed.wait(guard, [&] { return cells_.filled >= y + height || cells_.stopped; });
        if (cells_.filled < y + height) {
            CPLError(CE_Failure, CPLE_AppDefined, "the grid's cells could not be read");
            return CE_Failure;
        }
        const int size = GDALGetDataTypeSizeBytes(cells_.held);
        for (int line = 0; line < height; ++line)
            GDALCopyWords(static_cast<const uint8_t*>(cells_.Row(y + line)) + static_cast<size_t>(x) * size, cells_.held,
                          size, static_cast<uint8_t*>(data) + line * lineSpace, bufferType, static_cast<int>(pixelSpace),
                          width);
        return CE_None;
    }

    GrowingCells& cells_;
    double noData_;
};

// North-up placement: the origin is the top-left corner and the row step is negative, so the
// algorithm's coordinates come out in the grid's own system. The dataset owns its band but only
// refers to the cells, which must outlive it.
class GrowingDataset final : public GDALDataset {
public:
    GrowingDataset(const AnalysisGrid& grid, GrowingCells& cells, GDALDataType type, double noData)
        : transform_{grid.xmin, grid.cellSize, 0, grid.ymax, 0, -grid.cellSize} {
        nRasterXSize = grid.columns;
        nRasterYSize = grid.rows;
        SetBand(1, new GrowingBand(this, cells, type, noData));
    }
    CPLErr GetGeoTransform(double* transform) override {
        std::copy(transform_, transform_ + 6, transform);
        return CE_None;
    }

private:
    double transform_[6];
};

constexpr int32_t kRowsPerPass = 64;

}  // namespace

// The order of declarations matters here: cells, dataset and outcome variables come before the
// worker, and the join guard after it, so on any exit the thread has ended before anything it uses
// is destroyed.
void RunOnGrid(const std::string& function, Node& node, Node* mask, EvalContext& ctx, bool isInteger, double zFactor,
               const char* failure, const std::function<CPLErr(GDALRasterBandH)>& algorithm) {
    const AnalysisGrid& grid = ctx.Grid();
    const double noData = isInteger ? static_cast<double>(kIntNoData) : static_cast<double>(kFloatNoData);
    GrowingCells cells;
    cells.columns = grid.columns;
    cells.rows = grid.rows;
    CheckWholeWindowBytes(grid, 4, function);
    const size_t count = static_cast<size_t>(grid.rows) * static_cast<size_t>(grid.columns);
    try {
        if (isInteger) cells.integers.resize(count);
        else cells.floats.resize(count);
    } catch (const std::length_error&) {
        // A count beyond what a vector can hold is reported like any other lack of memory.
        throw std::bad_alloc();
    }
    // Set before the worker exists, so no lock is needed yet.
    cells.held = isInteger ? GDT_Int32 : GDT_Float32;
    GDALAllRegister();
    GrowingDataset dataset(grid, cells, isInteger ? GDT_Int32 : GDT_Float64, noData);
    GDALRasterBandH band = GDALGetRasterBand(&dataset, 1);

    // The algorithm's thread; its outcome is read once it is joined.
    CPLErr result = CE_None;
    std::string reason;
    std::exception_ptr error;
    // Set on failure as well as success, so the loop below stops reading the node as soon as the
    // algorithm no longer needs rows.
    std::atomic<bool> finished{false};
    auto run = [&] {
        try {
            df::QuietOgr quiet;
            result = algorithm(band);
            // GDAL keeps its last error per thread, so the reason has to be fetched on the thread
            // that ran the algorithm.
            if (result != CE_None) reason = dravis::GdalReason(failure);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is carried
            // over to the caller.
            error = std::current_exception();
        }
        finished = true;
    };
    std::thread worker;
    try {
        worker = std::thread(run);
    } catch (const std::system_error&) {
        // No thread to be had: the cells are read first and the algorithm runs here after.
    }
    // Stops the reads that wait and joins the algorithm's thread, on every way out.
    struct Join {
        GrowingCells& cells;
        std::thread& worker;
        // Without the stop, a reader waiting for rows that will not come would never end and the
        // join would hang. The flag is set under the lock so that a reader between its test and
        // its sleep cannot miss the wake-up. A second call, from the destructor, finds nothing
        // left to join.
        void operator()() {
            {
                std::lock_guard guard(cells.lock);
                cells.stopped = true;
            }
            cells.changed.notify_all();
            if (worker.joinable()) worker.join();
        }
        ~Join() { (*this)(); }
    } join{cells, worker};

    Strip part, maskPart;
    std::vector<double> wide;
    // A grid of 150 rows goes in as passes of 64, 64 and 22, and filled moves to 64, 128 and 150.
    for (int32_t row = 0; row < grid.rows && !finished; row += kRowsPerPass) {
        const int32_t rows = std::min(kRowsPerPass, grid.rows - row);
        node.Read(ctx, row, rows, part);
        if (mask) ApplyMask(*mask, ctx, part, maskPart);
        // Cells without data skip the float test, since the float NoData value is itself a float.
        // Integer cells skip both the test and zFactor.
        bool fits = true;
        for (size_t cell = 0; cell < part.CellCount(); ++cell) {
            double& value = part.values[cell];
            if (!part.valid[cell]) {
                value = noData;
                continue;
            }
            if (isInteger) continue;
            value *= zFactor;
            fits = fits && IsFloat(value);
        }
        // One value that is no exact float moves the whole buffer to doubles, and it stays there
        // for the remaining passes.
        if (cells.held == GDT_Float32 && !fits) {
            // The rows in are floats exactly: as doubles they are the same values.
            wide.resize(count);
            // The new buffer was sized before taking the lock, so readers are held up only for the
            // copy. Just the finished rows move: at row 128 with 1000 columns, the first 128000
            // values.
            std::lock_guard guard(cells.lock);
            const size_t done = static_cast<size_t>(row) * static_cast<size_t>(grid.columns);
            std::copy(cells.floats.begin(), cells.floats.begin() + static_cast<std::ptrdiff_t>(done), wide.begin());
            cells.doubles.swap(wide);
            cells.held = GDT_Float64;
            std::vector<float>().swap(cells.floats);
        }
        {
            // GDAL's conversion, as it converts doubles written to a grid of the type.
            std::lock_guard guard(cells.lock);
            const int size = GDALGetDataTypeSizeBytes(cells.held);
            for (int32_t line = 0; line < rows; ++line)
                GDALCopyWords(part.values.data() + part.Index(line, 0), GDT_Float64, sizeof(double),
                              const_cast<void*>(cells.Row(row + line)), cells.held, size, grid.columns);
            // Raised only after the rows are written and under the same lock, so a reader that
            // sees the new count sees final cells.
            cells.filled = row + rows;
        }
        cells.changed.notify_all();
        // A user's stop leaves by exception, and the join guard then releases and ends the worker.
        ctx.CheckBreak();
    }
    // After a full loop all rows are in, so the stop inside join() fails no read still to come.
    // Without a worker the algorithm runs here and none of its reads has to wait.
    if (worker.joinable()) join();
    else run();
    if (error) std::rethrow_exception(error);
    if (result != CE_None) FailText(function, reason);
}

// The calling thread counts as a worker: 100 items allow at most 3, that is two new threads and
// this one, while fewer than 64 items run here alone. Items are handed out in index order but may
// overlap in time, so fn must bear concurrent calls on different indexes.
void ParallelFor(size_t count, const std::function<void(size_t)>& fn) {
    // A thread pays for itself only over some items.
    constexpr size_t kItemsPerWorker = 32;
    const size_t hardware = static_cast<size_t>(dalk::win::HardwareThreadCount());
    const size_t workers = std::min({hardware, static_cast<size_t>(kMaxWorkers), count / kItemsPerWorker});
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorLock;
    auto work = [&] {
        // The failure flag is tested before an index is taken, so after an exception items already
        // begun finish and the rest are left undone.
        for (size_t index; !failed.load() && (index = next.fetch_add(1)) < count;) {
            try {
                fn(index);
            } catch (...) {
                std::lock_guard guard(errorLock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t worker = 1; worker < workers; ++worker) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;   // fewer threads: the rest is done by those running
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();
    // Read without the lock, as the joins have ended every other writer.
    if (error) std::rethrow_exception(error);
}

Strip ReadMask(Node* mask, EvalContext& ctx) {
    Strip whole;
    if (mask) ReadWhole(*mask, ctx, whole);
    return whole;
}

// The mask's row 0 is the grid's row 0, while out starts at row0: with row0 = 64, its row 3 is
// tested against mask row 67. Rows beyond the mask lose their cells. Columns are taken as they
// are, so both strips must share the grid's width. Only the valid flags change, not the values.
void ApplyMask(const Strip& mask, Strip& out) {
    if (mask.CellCount() == 0) return;
    for (int32_t row = 0; row < out.rows; ++row) {
        const int32_t gridRow = out.row0 + row;
        for (int32_t column = 0; column < out.columns; ++column)
            if (gridRow < 0 || gridRow >= mask.rows || !mask.valid[mask.Index(gridRow, column)])
                out.valid[out.Index(row, column)] = 0;
    }
}

// The layer handle belongs to the dataset, so it is usable only as long as the returned
// MemoryLayer keeps that open. A failure midway closes the dataset as the exception unwinds.
MemoryLayer MakeMemoryLayer(const std::string& function, OGRwkbGeometryType type,
                            const std::vector<std::pair<std::string, OGRFieldType>>& fields) {
    GDALAllRegister();
    GDALDriverH driver = GDALGetDriverByName("Memory");
    if (!driver) FailText(function, "the in-memory feature format is missing");
    df::QuietOgr quiet;
    MemoryLayer out;
    out.dataset.reset(GDALCreate(driver, "", 0, 0, 0, GDT_Unknown, nullptr));
    if (!out.dataset) FailText(function, dravis::GdalReason("cannot create in-memory features"));
    out.layer = GDALDatasetCreateLayer(out.dataset.get(), "features", nullptr, type, nullptr);
    if (!out.layer) FailText(function, dravis::GdalReason("cannot create in-memory features"));
    for (const auto& [name, fieldType] : fields) {
        OGRFieldDefnH field = OGR_Fld_Create(name.c_str(), fieldType);
        const OGRErr err = OGR_L_CreateField(out.layer, field, TRUE);
        // The layer keeps its own copy of the definition, so this one is freed before the error
        // test and does not leak when that throws.
        OGR_Fld_Destroy(field);
        if (err != OGRERR_NONE) FailText(function, dravis::GdalReason("cannot add a field"));
    }
    return out;
}

void ForEachMemoryFeature(const MemoryLayer& memory, const std::string& title, EvalContext& ctx,
                          const std::function<void(OGRFeatureH)>& fn) {
    const int64_t count = OGR_L_GetFeatureCount(memory.layer, TRUE);
    // The count is capped at 2^30 to fit the 32-bit step total; features beyond it are still
    // visited, without further progress.
    ProgressRun progress(title, static_cast<int32_t>(std::min<int64_t>(count, 1 << 30)));
    OGR_L_ResetReading(memory.layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(memory.layer)) {
        struct Free {
            OGRFeatureH f;
            ~Free() { OGR_F_Destroy(f); }
        } freeFeature{feature};
        // The feature is destroyed at the end of each round, even when fn or the break check
        // throws, so fn must not keep the handle.
        fn(feature);
        progress.Step(ctx);
    }
}

// The checks run from cheap to costly, and the first that fails names the error. A symbol name is
// no path, so it skips the file test. The error-code form of exists does not throw, and a path
// that cannot be examined counts as missing.
std::unique_ptr<df::FeatureSource> OpenFeatureArgument(const std::string& function, const std::string& name,
                                                       df::GeometryKind kind) {
    const dravis::LayerName layer = dravis::ParseLayerName(name);
    std::error_code ec;
    const bool symbol = df::FeatureSource::IsSymbolName(name);  // the library's, read by slot
    if (!symbol && (layer.kind != dravis::LayerName::Kind::File || !std::filesystem::exists(layer.key, ec)))
        FailArgument(function, "file not exist", name);
    std::string reason;
    auto source = df::FeatureSource::Open(name, reason);
    if (!source) FailArgument(function, "open file", name + " (" + reason + ")");
    if (source->Kind() != kind) FailArgument(function, "unsupport shape type", name);
    if (OGR_L_GetFeatureCount(source->Layer(), TRUE) == 0) FailArgument(function, "select no feature", name);
    return source;
}

// Case does not matter: "Roads.SHP" passes, while "roads", with an empty extension, is refused.
// Nothing is created or looked up on disk here.
void CheckShapefileTarget(const std::string& function, const std::string& target) {
    std::string extension = std::filesystem::path(target).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".shp") FailArgument(function, "create file", target);
}

OGRGeometryH LineGeometry(const std::vector<double>& xy) {
    OGRGeometryH line = OGR_G_CreateGeometry(wkbLineString);
    // A trailing number without a partner is ignored: five numbers give two points. An empty list
    // gives an empty line string.
    for (size_t at = 0; at + 1 < xy.size(); at += 2) OGR_G_AddPoint_2D(line, xy[at], xy[at + 1]);
    return line;
}

}  // namespace dalk::eval::functions::features
