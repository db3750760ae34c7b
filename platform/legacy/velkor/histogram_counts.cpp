/*
 * Counts grid cells by class, and by zone if asked, into tables the caller owns, over a whole grid
 * or under one shape at a time. Both ways take the table size HSTsetCountShape left for the thread
 * and turn values into columns with a Classifier. A grid count lets workers fill partial tables,
 * then merges them and adds the sum to the caller's rows. Shape counts run in order on one thread:
 * HSTshapeInit caches the grid's class columns in t_run, HSTshapeCounts burns a shape to a mask
 * and tallies the cached columns under it, and HSTshapeClear reports skipped cells and drops the
 * cache.
 */
#include "platform/legacy/velkor/histogram_counts.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/remap_channels.h"
#include "platform/legacy/velkor/eval/runner.h"
#include "platform/legacy/velkor/native_counts.h"
#include "platform/legacy/velkor/velkor.h"

#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <cpl_string.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <climits>
#include <limits>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dalk::eval {
namespace {

// Rows (zones) and columns (classes) of the caller's table; zero in either means that no shape was
// stated.
struct CountShape {
    int32_t zones = 0, classes = 0;
};
// Stated per thread and taken by the next count, so a stale shape never outlives its arrays.
thread_local CountShape t_shape;
// Shared by all threads, hence atomic. 0 leaves the choice to CountGrid, which then takes the
// hardware's thread count, at most 8.
std::atomic<int32_t> g_workers{0};

// Cells per strip; the workers split a strip's rows.
constexpr int64_t kCountStripCells = int64_t(1) << 20;
// Memory the workers' partial tables may take together before fewer workers count.
constexpr int64_t kPartialBytes = int64_t(1) << 28;

// The exact counts take 8 bytes a cell besides the caller's table: refused before allocating.
void CheckTableCells(int64_t cells) {
    // Compared as doubles, because zones times classes can come near 2^62 and eight times that
    // would overflow 64 bits.
    if (double(cells) * 8 > kMaxWholeBytes)
        throw EngineError(MessageKind::Io, "Unable to allocate memory for a count table of %1% cells",
                          {std::to_string(cells)});
}

// Hands over the thread's stated shape and clears it before checking it. A count that fails later
// has used its shape up too, so HSTsetCountShape must be called again before a retry.
CountShape TakeShape() {
    const CountShape shape = t_shape;
    t_shape = {};
    if (shape.zones < 1 || shape.classes < 1)
        throw EngineError(MessageKind::ErrorText, "The shape of the count table was not stated");
    return shape;
}

// Maps a cell's value to its row or column: a remap channel's output, else the truncated
// value, less the first one. kNoClass: a value no remap range holds; kOutside: past the table.
constexpr int64_t kNoClass = -1;
// Kept apart from kNoClass because the two end differently: a kNoClass cell is dropped silently, a
// kOutside cell is tallied for the warning.
constexpr int64_t kOutside = -2;

// Serves for classes and zones alike. Index changes nothing in the object, so the workers share
// one instance without a lock.
class Classifier {
public:
    // A negative channel means no remapping: m_channel stays null and Index truncates the value
    // instead. A channel number that is not found fails here, before any grid is read.
    Classifier(int32_t channel, int32_t first, int32_t count) : m_first(first), m_count(count) {
        if (channel < 0) return;
        m_channel = dravis::FindRemapChannel(channel);
        if (!m_channel)
            throw EngineError(MessageKind::ErrorText, "Remap channel " + std::to_string(channel) + " does not exist");
    }
    int64_t Index(double value) const {
        int64_t number = 0;
        if (m_channel) {
            const auto* piece = m_channel->table.Find(value);
            if (!piece) return kNoClass;
            number = piece->output;
        } else {
            // Truncation goes toward zero, so 3.7 gives 3 and -0.5 gives 0. With a first class of
            // 1 and 5 classes, 3.7 lands in column 2, while 6.0 would be column 5 and is kOutside.
            // NaN fails both comparisons below and is kOutside as well.
            const double whole = std::trunc(value);
            // Checked before the cast: a value past 32 bits has no row.
            if (!(whole >= double(INT32_MIN) && whole <= double(INT32_MAX))) return kOutside;
            number = static_cast<int64_t>(whole);
        }
        // Done in 64 bits, since a large number less a very negative first one does not fit in 32.
        const int64_t index = number - m_first;
        return index >= 0 && index < m_count ? index : kOutside;
    }

private:
    // Shared ownership keeps the channel's table alive for as long as this classifier is in use.
    std::shared_ptr<const dravis::RemapChannel> m_channel;
    int64_t m_first, m_count;
};

// One worker's own tally, so that counting needs no locks. The counts lie row by row, zone *
// classes + class.
struct Partial {
    std::vector<int64_t> counts;
    int64_t outside = 0;
};

// Counts rows [first, end) of the strip into the partial table.
void CountRows(const Strip& values, const Strip* zones, const Classifier& classes, const Classifier* zoneRule,
               int32_t classCount, int32_t first, int32_t end, Partial& partial) {
    const size_t begin = values.Index(first, 0), stop = values.Index(end, 0);
    for (size_t cell = begin; cell < stop; ++cell) {
        // A cell counts only where the value grid and, if there is one, the zone grid both have
        // data.
        if (!values.valid[cell] || (zones && !zones->valid[cell])) continue;
        const int64_t column = classes.Index(values.values[cell]);
        if (column == kNoClass) continue;
        // Without a zone rule every cell belongs to row 0.
        int64_t row = 0;
        if (zoneRule) {
            row = zoneRule->Index(zones->values[cell]);
            if (row == kNoClass) continue;
        }
        // Tested after both kNoClass checks, so a cell whose class or zone no remap range holds is
        // left out of the warning even when its other index is outside.
        if (column == kOutside || row == kOutside) {
            ++partial.outside;
            continue;
        }
        ++partial.counts[static_cast<size_t>(row * classCount + column)];
    }
}

// Counts a whole grid into rows, where Counter is the 32 or 64-bit cell type of the caller's
// table. The arguments and the table's row pointers are checked before anything is read, and the
// rows are written only after the whole count has succeeded, so an error thrown on the way leaves
// them as they were.
template <typename Counter>
void CountGrid(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName, int32_t zoneChannel,
               int32_t zoneMin, Counter** rows) {
    const CountShape shape = TakeShape();
    const int64_t tableCells = int64_t(shape.zones) * shape.classes;
    CheckTableCells(tableCells);
    if (!valueName || !*valueName) throw EngineError(MessageKind::Argument, "grid not exist", {""});
    if (!rows) throw EngineError(MessageKind::ErrorText, "No count table was given");
    for (int32_t zone = 0; zone < shape.zones; ++zone)
        if (!rows[zone]) throw EngineError(MessageKind::ErrorText, "A row of the count table is missing");
    // With a null or empty zone name the counts go to row 0, zoneChannel and zoneMin are ignored,
    // and further rows keep their values.
    const bool zoned = zoneName && *zoneName;
    const Classifier classes(channel, lowClass, shape.classes);
    std::unique_ptr<Classifier> zoneRule;
    if (zoned) zoneRule = std::make_unique<Classifier>(zoneChannel, zoneMin, shape.zones);

    const int64_t hardware = std::max<int64_t>(1, std::thread::hardware_concurrency());
    const int64_t asked = g_workers.load();
    int64_t workers = asked > 0 ? asked : std::min<int64_t>(hardware, 8);
    // Each worker holds a full table of 8-byte counts. A table of 10,000,000 cells takes
    // 80,000,000 bytes, so kPartialBytes allows 3 workers; one larger than the whole allowance
    // gives 0, which the clamp raises to 1.
    workers = std::clamp<int64_t>(std::min(workers, kPartialBytes / std::max<int64_t>(1, tableCells * 8)), 1, 64);
    std::vector<Partial> partials(static_cast<size_t>(workers));
    for (Partial& partial : partials) partial.counts.assign(static_cast<size_t>(tableCells), 0);

    std::vector<std::string> names{valueName};
    if (zoned) names.emplace_back(zoneName);
    // One integer file on its own grid is counted in its own type; the first strip tells.
    struct TakeNative {};
    // CountNative is passed one grid name and a plain class range, so a zone grid, a remap channel
    // or a set mask keeps the count on the strip path.
    const bool nativeAllowed = !zoned && channel < 0 && CurrentSettings().mask.empty();
    bool first = true, native = false;
    try {
        ReadGridStrips("HISTOGRAM", names, kCountStripCells, [&](const AnalysisGrid& grid, const std::vector<Strip>& strips) {
            // The analysis grid is known only once the first strip arrives. The throw leaves
            // ReadGridStrips before a cell of that strip is counted, so the native count starts
            // from nothing and no cell counts twice.
            if (first) {
                first = false;
                if (nativeAllowed && NativeGridOf(valueName, grid)) throw TakeNative{};
            }
            const Strip& values = strips[0];
            const Strip* zones = zoned ? &strips[1] : nullptr;
            // A strip with fewer rows than workers gets one thread a row; the partials left over
            // stay at zero and do no harm in the merge.
            const int32_t used = static_cast<int32_t>(std::min<int64_t>(workers, values.rows));
            if (used <= 1) {
                CountRows(values, zones, classes, zoneRule.get(), shape.classes, 0, values.rows, partials[0]);
                return;
            }
            std::vector<std::thread> threads;
            for (int32_t worker = 0; worker < used; ++worker) {
                // Each end is computed as the next worker's start, so the ranges meet without gap
                // or overlap: 10 rows among 4 workers give 0-2, 2-5, 5-7 and 7-10, the end
                // excluded. The product is taken in 64 bits so that it cannot overflow.
                const int32_t first = static_cast<int32_t>(int64_t(values.rows) * worker / used);
                const int32_t end = static_cast<int32_t>(int64_t(values.rows) * (worker + 1) / used);
                threads.emplace_back([&, first, end, worker] {
                    CountRows(values, zones, classes, zoneRule.get(), shape.classes, first, end, partials[static_cast<size_t>(worker)]);
                });
            }
            // The threads hold references to the strips and to this callback's locals, so they
            // must finish before it returns.
            for (std::thread& thread : threads) thread.join();
        });
    } catch (const TakeNative&) {
        native = true;
    }
    if (native) {
        std::vector<NativePartial> counted;
        switch (CountNative(valueName, lowClass, shape.classes, static_cast<int32_t>(workers), counted)) {
            case NativeResult::Failed: throw EngineError(MessageKind::Io, "Cannot read the grid %1%", {valueName});
            case NativeResult::Interrupted: throw EngineError(MessageKind::Io, "Program interrupted by user");
            case NativeResult::Counted: break;
        }
        // Replaces the still empty strip partials, so the merge below serves both paths.
        partials.clear();
        for (NativePartial& part : counted) partials.push_back(Partial{std::move(part.counts), part.outside});
    }

    // Merged in worker order into the first partial.
    Partial& total = partials[0];
    for (size_t worker = 1; worker < partials.size(); ++worker) {
        for (size_t cell = 0; cell < total.counts.size(); ++cell) total.counts[cell] += partials[worker].counts[cell];
        total.outside += partials[worker].outside;
    }
    // A 32-bit table that a count would overflow fails whole, before a row is touched.
    for (int32_t zone = 0; zone < shape.zones; ++zone)
        for (int32_t column = 0; column < shape.classes; ++column) {
            // Includes what the row already holds: 2147483000 there and 1000 new cells make
            // 2147484000, which a 32-bit table refuses. For a 64-bit table the comparison is never
            // true.
            const int64_t sum = int64_t(rows[zone][column]) + total.counts[size_t(zone) * size_t(shape.classes) + size_t(column)];
            if (sum > int64_t(std::numeric_limits<Counter>::max()))
                throw EngineError(MessageKind::ErrorText,
                                  "A count passes 2147483647 cells; the 64-bit counts hold it");
        }
    // Adds to the caller's values instead of replacing them, so several grids can be summed into
    // one table; the caller clears it first for a fresh count.
    for (int32_t zone = 0; zone < shape.zones; ++zone)
        for (int32_t column = 0; column < shape.classes; ++column)
            rows[zone][column] = static_cast<Counter>(
                rows[zone][column] + total.counts[size_t(zone) * size_t(shape.classes) + size_t(column)]);
    if (total.outside > 0)
        ReportWarning(std::to_string(total.outside) + " cells outside the count table of " + std::to_string(shape.zones) +
                      " zones and " + std::to_string(shape.classes) + " classes were skipped");
}


// A shape run: the class column of every cell of the grid (kNoClass, kOutside), read once by
// HSTshapeInit, which each shape's cells then pick.
struct ShapeRun {
    // Set last by StartShapes, so a run whose grid could not be read in full stays closed.
    bool open = false;
    CountShape shape;
    AnalysisGrid grid;
    // One entry for each cell of the grid, row by row from the top; CountShapeCells finds a cell
    // at row * grid.columns + column.
    std::vector<int32_t> columns;
    std::vector<int64_t> scratch;    // per class, zero between shapes
    // The classes the current shape has hit, each listed once, so that checking and clearing
    // scratch costs by the classes hit and not by the table's width.
    std::vector<int32_t> touched;
    int64_t outside = 0;
};
// Held per thread: HSTshapeInit, the HSTshapeCounts calls and HSTshapeClear must come from the
// same thread to see the same run.
thread_local ShapeRun t_run;

// Reads the grid once and keeps a class column per cell. An open run is dropped first, along with
// its tally of outside cells. The new run is built in a local and moved to t_run only at the end,
// so a failure leaves no run open. Of the stated shape only the classes matter here, as shapes
// count into a single row.
void StartShapes(const char* name, int32_t channel, int32_t lowClass) {
    t_run = {};
    const CountShape shape = TakeShape();
    CheckTableCells(shape.classes);
    if (!name || !*name) throw EngineError(MessageKind::Argument, "grid not exist", {""});
    const Classifier classes(channel, lowClass, shape.classes);
    ShapeRun run;
    run.shape = shape;
    ReadGridStrips("HISTOGRAM", {name}, kCountStripCells, [&](const AnalysisGrid& grid, const std::vector<Strip>& strips) {
        // Still empty only at the first strip. The window's size is checked at 4 bytes a cell, the
        // size of a column entry, before the memory is reserved.
        if (run.columns.empty()) {
            CheckWholeWindowBytes(grid, 4, name);
            run.grid = grid;
            run.columns.reserve(size_t(grid.rows) * size_t(grid.columns));
        }
        const Strip& values = strips[0];
        for (size_t cell = 0; cell < values.CellCount(); ++cell)
            run.columns.push_back(values.valid[cell] ? static_cast<int32_t>(classes.Index(values.values[cell]))
                                                     : static_cast<int32_t>(kNoClass));
    });
    run.scratch.assign(static_cast<size_t>(shape.classes), 0);
    run.open = true;
    t_run = std::move(run);
}

struct DatasetCloser {
    void operator()(GDALDatasetH dataset) const { GDALClose(dataset); }
};
struct GeometryDestroyer {
    void operator()(OGRGeometryH geometry) const { OGR_G_DestroyGeometry(geometry); }
};
using Geometry = std::unique_ptr<std::remove_pointer_t<OGRGeometryH>, GeometryDestroyer>;

// The shape as an OGR geometry: a polygon of every part as a ring (GDAL fills across its
// rings even-odd, so holes and further outer rings both come out right), lines, or points.
Geometry ShapeGeometry(const char* type, int32_t partCount, const int32_t* parts, int32_t pointCount, const double* xy) {
    // A null type becomes an empty string and is refused below. The match is by substring in any
    // letter case, so "Polyline" is a line and "MultiPoint" is points.
    std::string kind = type ? type : "";
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const bool polygon = kind.find("polygon") != std::string::npos;
    const bool line = !polygon && kind.find("line") != std::string::npos;
    const bool point = !polygon && !line && kind.find("point") != std::string::npos;
    if (!polygon && !line && !point) throw EngineError(MessageKind::ErrorText, "The shape type " + kind + " cannot be counted");
    if (pointCount < 1 || !xy || (!point && (partCount < 1 || !parts)))
        throw EngineError(MessageKind::ErrorText, "The shape has no points");
    // A NaN would pass through the clamps in CountShapeCells and reach a cast to an integer, which
    // is undefined.
    for (int32_t index = 0; index < 2 * pointCount; ++index)
        if (!std::isfinite(xy[index])) throw EngineError(MessageKind::ErrorText, "The shape has a point that is not a number");
    if (point) {
        Geometry points(OGR_G_CreateGeometry(wkbMultiPoint));
        for (int32_t index = 0; index < pointCount; ++index) {
            // OGR_G_AddGeometryDirectly hands the piece to its parent, so only the outer geometry
            // needs the owning pointer.
            OGRGeometryH one = OGR_G_CreateGeometry(wkbPoint);
            OGR_G_SetPoint_2D(one, 0, xy[2 * index], xy[2 * index + 1]);
            OGR_G_AddGeometryDirectly(points.get(), one);
        }
        return points;
    }
    Geometry whole(OGR_G_CreateGeometry(polygon ? wkbPolygon : wkbMultiLineString));
    for (int32_t part = 0; part < partCount; ++part) {
        // parts holds the index of each part's first point, and a part runs to the next one's
        // start: parts 0 and 5 with 9 points give 0-5 and 5-9, the end excluded. The check
        // requires the first part to start at 0 and refuses empty, backward or overlong parts. It
        // comes before the piece is created, so nothing leaks when it throws.
        const int32_t first = parts[part], end = part + 1 < partCount ? parts[part + 1] : pointCount;
        if (first < 0 || first >= end || end > pointCount || (part == 0 && first != 0))
            throw EngineError(MessageKind::ErrorText, "The parts of the shape do not fit its points");
        OGRGeometryH piece = OGR_G_CreateGeometry(polygon ? wkbLinearRing : wkbLineString);
        for (int32_t index = first; index < end; ++index) OGR_G_AddPoint_2D(piece, xy[2 * index], xy[2 * index + 1]);
        // Closes a ring whose last point differs from its first.
        if (polygon && (xy[2 * first] != xy[2 * (end - 1)] || xy[2 * first + 1] != xy[2 * (end - 1) + 1]))
            OGR_G_AddPoint_2D(piece, xy[2 * first], xy[2 * first + 1]);
        OGR_G_AddGeometryDirectly(whole.get(), piece);
    }
    return whole;
}

// Adds the cells under one shape to rows[0], which needs as many entries as the classes stated for
// HSTshapeInit. The shape's coordinates must be in the grid's own system, since they are set
// against its origin and cell size as they come.
void CountShapeCells(const char* type, int32_t partCount, const int32_t* parts, int32_t pointCount, const double* xy,
                     int32_t** rows) {
    ShapeRun& run = t_run;
    if (!run.open) throw EngineError(MessageKind::ErrorText, "No shape count was started");
    if (!rows || !rows[0]) throw EngineError(MessageKind::ErrorText, "No count table was given");
    Geometry geometry = ShapeGeometry(type, partCount, parts, pointCount, xy);
    OGREnvelope envelope;
    OGR_G_GetEnvelope(geometry.get(), &envelope);
    const AnalysisGrid& grid = run.grid;
    // The shape's window of whole cells, inside the grid.
    const double cell = grid.cellSize;
    // Clamped as doubles before the cast, so a shape far from the grid cannot overflow the
    // integer.
    const int64_t column0 = static_cast<int64_t>(std::clamp(std::floor((envelope.MinX - grid.xmin) / cell), 0.0, double(grid.columns)));
    // The added 1 keeps a shape that ends exactly on a cell edge. With xmin 0 and cells of 10, a
    // point at x = 40 lies in column 4; ceil alone gives an end of 4 and would leave that column
    // out, and 5 takes it in.
    const int64_t column1 = static_cast<int64_t>(std::clamp(std::ceil((envelope.MaxX - grid.xmin) / cell) + 1, 0.0, double(grid.columns)));
    const int64_t row0 = static_cast<int64_t>(std::clamp(std::floor((grid.ymax - envelope.MaxY) / cell), 0.0, double(grid.rows)));
    const int64_t row1 = static_cast<int64_t>(std::clamp(std::ceil((grid.ymax - envelope.MinY) / cell) + 1, 0.0, double(grid.rows)));
    const int64_t width = column1 - column0, height = row1 - row0;
    // A shape wholly off the grid is no error: it adds nothing, not even to the outside cells.
    if (width <= 0 || height <= 0) return;

    // The mask GDAL burns into, 1 where the shape covers a cell. The dataset below works directly
    // on this memory, so burnt must outlive it, and the inner block closes the dataset before the
    // mask is read. A cell hit twice, as by two points of one shape, is still 1 and counts once.
    std::vector<uint8_t> burnt(static_cast<size_t>(width * height), 0);
    {
        GDALDriverH mem = GDALGetDriverByName("MEM");
        if (!mem) throw EngineError(MessageKind::ErrorText, "The in-memory raster format is missing");
        std::unique_ptr<std::remove_pointer_t<GDALDatasetH>, DatasetCloser> window(
            GDALCreate(mem, "", static_cast<int>(width), static_cast<int>(height), 0, GDT_Unknown, nullptr));
        if (!window) throw EngineError(MessageKind::ErrorText, dravis::GdalReason("The shape's window could not be made"));
        // The zeroed array and the one byte held back keep the printed pointer terminated.
        char pointer[64] = {};
        CPLPrintPointer(pointer, burnt.data(), static_cast<int>(sizeof pointer) - 1);
        CPLStringList bandOptions;
        bandOptions.SetNameValue("DATAPOINTER", pointer);
        // Puts the window's top left corner on a cell corner of the grid, so mask cells and cached
        // columns line up one to one.
        double transform[6] = {grid.xmin + double(column0) * cell, cell, 0, grid.ymax - double(row0) * cell, 0, -cell};
        if (GDALAddBand(window.get(), GDT_Byte, bandOptions.List()) != CE_None ||
            GDALSetGeoTransform(window.get(), transform) != CE_None)
            throw EngineError(MessageKind::ErrorText, dravis::GdalReason("The shape's window could not be made"));
        int bands[1] = {1};
        double burn[1] = {1};
        OGRGeometryH geometries[1] = {geometry.get()};
        CPLErrorReset();
        if (GDALRasterizeGeometries(window.get(), 1, bands, 1, geometries, nullptr, nullptr, burn, nullptr, nullptr,
                                    nullptr) != CE_None)
            throw EngineError(MessageKind::ErrorText, dravis::GdalReason("The shape could not be burnt"));
    }

    run.touched.clear();
    int64_t outside = 0;
    for (int64_t row = 0; row < height; ++row)
        for (int64_t column = 0; column < width; ++column) {
            if (!burnt[size_t(row * width + column)]) continue;
            const int32_t index = run.columns[size_t((row0 + row) * grid.columns + column0 + column)];
            // Both markers are negative: an outside cell is tallied, then it and a kNoClass cell
            // are skipped.
            if (index == kOutside) ++outside;
            if (index < 0) continue;
            // The first hit lists the class: cells of classes 5, 5 and 7 leave 2 and 1 in scratch,
            // and 5 and 7 in touched.
            if (run.scratch[size_t(index)]++ == 0) run.touched.push_back(index);
        }
    // The shape counts whole or not at all.
    bool fits = true;
    for (const int32_t index : run.touched)
        fits = fits && int64_t(rows[0][index]) + run.scratch[size_t(index)] <= INT32_MAX;
    // Scratch goes back to zero even when the shape does not fit. This must happen before the
    // throw below, or the next shape would start with this one's counts.
    for (const int32_t index : run.touched) {
        if (fits) rows[0][index] = static_cast<int32_t>(rows[0][index] + run.scratch[size_t(index)]);
        run.scratch[size_t(index)] = 0;
    }
    if (!fits) throw EngineError(MessageKind::ErrorText, "A count passes 2147483647 cells; the 64-bit counts hold it");
    // Reached only by a shape that was counted, so a refused one adds nothing to the final
    // warning.
    run.outside += outside;
}

}  // namespace

// Zero or a negative number returns to the default; CountGrid limits a larger request to 64 and to
// what the partial tables may take.
void SetCountWorkers(int32_t workers) { g_workers = std::max(0, workers); }

}  // namespace dalk::eval

extern "C" {

// States the table size for this thread's next HSTgridCounts, HSTgridCounts64 or HSTshapeInit. A
// size below 1 returns -1 and leaves an earlier statement in place.
int32_t HSTsetCountShape(int32_t zones, int32_t classes) {
    if (zones < 1 || classes < 1) return -1;
    dalk::eval::t_shape = {zones, classes};
    return 0;
}

int32_t HSTgridCounts(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                      int32_t zoneChannel, int32_t zoneMin, int32_t** rows) {
    return dalk::eval::RunReported("HISTOGRAM", [&] {
        dalk::eval::CountGrid(valueName, channel, lowClass, zoneName, zoneChannel, zoneMin, rows);
    });
}

int32_t HSTshapeInit(const char* name, int32_t channel, int32_t lowClass) {
    return dalk::eval::RunReported("HISTOGRAM", [&] { dalk::eval::StartShapes(name, channel, lowClass); });
}

int32_t HSTshapeCounts(const char* type, int32_t partCount, const int32_t* parts, int32_t pointCount, const double* xy,
                       int32_t** rows) {
    return dalk::eval::RunReported("HISTOGRAM", [&] {
        dalk::eval::CountShapeCells(type, partCount, parts, pointCount, xy, rows);
    });
}

// Ends the thread's run and frees its cached columns. The tally and the class count are copied out
// first because the reset wipes them. Returns -1 when no run was open.
int32_t HSTshapeClear() {
    dalk::eval::ShapeRun& run = dalk::eval::t_run;
    const bool open = run.open;
    const int64_t outside = run.outside;
    const dalk::eval::CountShape shape = run.shape;
    run = {};
    if (!open) return -1;
    if (outside > 0)
        dalk::eval::ReportWarning(std::to_string(outside) + " cells outside the count table of 1 zones and " +
                                  std::to_string(shape.classes) + " classes were skipped");
    return 0;
}

// The same count into 64-bit rows, for totals that pass what HSTgridCounts can hold.
int32_t HSTgridCounts64(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                        int32_t zoneChannel, int32_t zoneMin, int64_t** rows) {
    return dalk::eval::RunReported("HISTOGRAM", [&] {
        dalk::eval::CountGrid(valueName, channel, lowClass, zoneName, zoneChannel, zoneMin, rows);
    });
}

}
