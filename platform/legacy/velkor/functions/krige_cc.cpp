// krigeCC: reads the points, settles the semivariogram (given or fitted), and writes the
// kriged surface and, on request, its variance through the engine's grid writers. All
// state lives in the call, so calls on several threads do not meet.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/lumbro/lumbro_state.h"
#include "platform/legacy/velkor/eval/callback_layer.h"
#include "platform/legacy/velkor/features/feature_source.h"
#include "platform/legacy/velkor/functions/features_common.h"
#include "platform/legacy/velkor/functions/kriging.h"
#include "platform/legacy/velkor/velkor.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

using namespace dalk::kriging;
namespace dravis = dalk::dravis;
namespace df = dalk::features;

// Zero means success and negative numbers mean failure. Krige returns some codes directly; the
// others travel in a Failure until krigeCC turns them back into a number.
enum Code : int32_t {
    kOk = 0,
    kBadArgument = -1,
    kCannotOpen = -2,
    kCannotCreate = -3,
    kBadExtent = -4,
    kNoMemory = -5,
    kNotPoints = -6,
    kBadSemivariogram = -7,
    kCannotWrite = -8,
    kBadField = -9,
    kTooFewPoints = -10,
    kCannotRead = -11,
    kCancelled = -99,
};

// A failure that ends the call with its code; GDAL's reason, when there is one, goes to the
// engine's message list for the caller's message.
struct Failure {
    int32_t code;
    // Left empty when the code says enough; krigeCC then appends no message.
    std::string reason = {};
};

// The fit looks at pairs of at most this many points (a regular subset beyond).
constexpr size_t kFitPoints = 4000;
// Rows estimated between writes and break checks.
constexpr int32_t kChunkRows = 64;
// One work item of the parallel loop: a chunk of 64 rows by 100 columns has 6400 cells and makes
// 50 runs.
constexpr size_t kRunCells = 128;

bool Number(double value) { return std::isfinite(value); }

// Returns the samples sorted by x, then y, with no two at the same place. Only integer and real
// fields are accepted, and wkt is set once the layer and field have passed the checks.
std::vector<Sample> ReadSamples(const std::string& path, const std::string& field, std::string& wkt) {
    df::QuietOgr quiet;
    std::string reason;
    auto source = df::FeatureSource::Open(path, reason);
    if (!source) throw Failure{kCannotOpen, "Unable to open " + path + " (" + reason + ")"};
    if (source->Kind() != df::GeometryKind::Point) throw Failure{kNotPoints};
    const int index = source->FieldIndex(field);
    if (index < 0) throw Failure{kBadField};
    const OGRFieldType type = source->FieldType(index);
    if (type != OFTInteger && type != OFTInteger64 && type != OFTReal) throw Failure{kBadField};
    wkt = source->Wkt();
    std::vector<Sample> samples;
    // An empty point has no coordinates, so it is dropped before they are read.
    auto add = [&](OGRGeometryH point, double z) {
        if (OGR_G_IsEmpty(point)) return;
        const double x = OGR_G_GetX(point, 0), y = OGR_G_GetY(point, 0);
        if (Number(x) && Number(y)) samples.push_back({x, y, z});
    };
    const bool read = source->ForEach(
        [&](OGRFeatureH feature) {
            // Points without a value or a location are passed over.
            OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
            if (!geometry || !OGR_F_IsFieldSetAndNotNull(feature, index)) return true;
            const double z = OGR_F_GetFieldAsDouble(feature, index);
            if (!Number(z)) return true;
            // Flattening strips the Z and M flags, so multipoints with heights are recognised too.
            // Each part becomes a sample of its own with the feature's value.
            if (wkbFlatten(OGR_G_GetGeometryType(geometry)) == wkbMultiPoint) {
                for (int part = 0; part < OGR_G_GetGeometryCount(geometry); ++part) add(OGR_G_GetGeometryRef(geometry, part), z);
            } else {
                add(geometry, z);
            }
            return true;
        },
        reason);
    if (!read) throw Failure{kCannotRead, "Unable to read " + path + " (" + reason + ")"};
    // Points at one place would make the system singular: they count as one, of their mean.
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    std::vector<Sample> merged;
    // Sorting has put equal places side by side, and [first, last) spans one of them. The inner
    // loop takes at least the sample at first, so the divisor is never zero. Values 2 and 6 at one
    // place become one sample of 4. The comparison is exact: points a hair apart stay separate.
    for (size_t first = 0; first < samples.size();) {
        size_t last = first;
        double sum = 0;
        while (last < samples.size() && samples[last].x == samples[first].x && samples[last].y == samples[first].y)
            sum += samples[last++].z;
        merged.push_back({samples[first].x, samples[first].y, sum / static_cast<double>(last - first)});
        first = last;
    }
    return merged;
}

// Gives the semivariogram to krige with and sets lag to the bin width that goes with it.
// Parameters count as given only if their model is the one asked for; otherwise the curve is
// fitted and params supplies at most the lag.
Semivariogram Settle(const std::vector<Sample>& samples, int32_t model, int32_t order, SemivariogramParams* params,
                     double& lag) {
    if (params && params->model == model) {
        const Semivariogram given{model, params->first, params->second, params->third};
        if (!given.Valid()) throw Failure{kBadSemivariogram};
        lag = params->distance;
        return given;
    }
    std::vector<Sample> fitted;
    // The division rounds up, so up to 4000 samples give a stride of 1, while 4001 give 2 and keep
    // 2001 points. This bounds the fit, whose cost grows with the square of the count.
    const size_t stride = (samples.size() + kFitPoints - 1) / kFitPoints;
    for (size_t i = 0; i < samples.size(); i += stride) fitted.push_back(samples[i]);
    // The fit must see what is left after the drift, because the kriging system carries the drift
    // in terms of its own. Only the copy is detrended; the caller's samples keep their values.
    if (!DetrendSamples(fitted, order)) throw Failure{kBadSemivariogram};
    double xmin = INFINITY, ymin = INFINITY, xmax = -INFINITY, ymax = -INFINITY;
    for (const Sample& s : fitted) {
        xmin = std::min(xmin, s.x);
        xmax = std::max(xmax, s.x);
        ymin = std::min(ymin, s.y);
        ymax = std::max(ymax, s.y);
    }
    // Pairs farther apart than half the diagonal of the points' box are left out of the fit. A box
    // of 300 by 400 has a diagonal of 500, so the limit is 250 and the default lag 250 / 15, about
    // 16.7.
    const double maxDistance = std::hypot(xmax - xmin, ymax - ymin) / 2;
    lag = params && params->distance > 0 && Number(params->distance) ? params->distance : maxDistance / 15;
    lag = std::max(lag, maxDistance / 1000);   // bounds the bins
    Semivariogram result;
    if (!FitSemivariogram(EmpiricalSemivariogram(fitted, lag, maxDistance), model, maxDistance, result))
        throw Failure{kBadSemivariogram};
    return result;
}

// One output: a file or in-memory grid, or a library symbol.
class Output {
public:
    // Creates the target at once, so a bad name fails before any cell is estimated. An engine
    // exception and a null writer both end as the same Failure.
    Output(const std::string& name, const dalk::eval::AnalysisGrid& grid, const dravis::OutputGeometry& geometry)
        : m_name(dravis::ParseLayerName(name)) {
        std::string reason;
        try {
            if (m_name.kind == dravis::LayerName::Kind::Symbol) m_symbol = dalk::eval::CallbackWriter::Create(name, grid, false);
            else m_file = dravis::GridWriter::Create(m_name, geometry, false, reason);
        } catch (const dalk::eval::EngineError& error) {
            reason = error.what();
        }
        if (!m_symbol && !m_file) throw Failure{kCannotCreate, "Unable to create " + name + " (" + reason + ")"};
    }
    // Takes whole rows from row0 on, row after row in one array, with a non-zero entry in valid
    // for each cell that has a value.
    void Write(int32_t row0, int32_t rows, const std::vector<double>& values, const std::vector<uint8_t>& valid) {
        std::string reason;
        if (m_file) {
            if (!m_file->WriteRows(row0, rows, values.data(), valid.data(), reason))
                throw Failure{kCannotWrite, "Unable to write " + m_name.text + " (" + reason + ")"};
            return;
        }
        // A symbol takes 32-bit encoded cells instead of doubles with a mask, so the two are
        // merged first. The statistics are a by-product that is not needed here.
        std::vector<uint32_t> cells(values.size());
        dravis::EncodedStatistics stats;
        dravis::GridWriter::Encode(false, values.size(), values.data(), valid.data(), cells.data(), stats);
        try {
            m_symbol->WriteEncoded(row0, rows, cells.data());
        } catch (const dalk::eval::EngineError& error) {
            throw Failure{kCannotWrite, "Unable to write " + m_name.text + " (" + error.what() + ")"};
        }
    }
    void Commit() {
        std::string reason;
        if (m_file) {
            if (!m_file->Commit(reason)) throw Failure{kCannotWrite, "Unable to write " + m_name.text + " (" + reason + ")"};
        } else {
            try {
                m_symbol->Commit();
            } catch (const dalk::eval::EngineError& error) {
                throw Failure{kCannotWrite, "Unable to write " + m_name.text + " (" + error.what() + ")"};
            }
        }
        // Reached only when the commit went through, so Undo does nothing for an output that
        // failed.
        m_committed = true;
    }
    // Removes a committed file output again (when its twin could not be finished).
    void Undo() {
        if (m_committed && m_file) dravis::DeleteLayer(m_name);
    }

private:
    dravis::LayerName m_name;
    // Exactly one of the two writers is set once the constructor has returned; Write and Commit
    // choose by testing m_file.
    std::unique_ptr<dravis::GridWriter> m_file;
    std::unique_ptr<dalk::eval::CallbackWriter> m_symbol;
    bool m_committed = false;
};

// Everything that can be refused from the input alone is settled before the outputs are created:
// arguments, samples, window, semivariogram. The caller's params are written last, so a failed or
// cancelled call leaves them as they were.
int32_t Krige(const char* points, const char* output, const char* variance, const char* field, int32_t model,
              int32_t order, int32_t radiusKind, const double* radius, double cellSize, const double* extent,
              SemivariogramParams* params) {
    // variance and params may be null, and an empty variance name also means no variance output.
    // radius must hold two values and extent four.
    if (!points || !output || !field || !radius || !extent || !*points || !*output) return kBadArgument;
    if (model < kSpherical || model > kLinear || order < 0 || order > 2) return kBadArgument;
    if (!(cellSize > 0) || !Number(cellSize) || !Number(radius[0]) || !Number(radius[1])) return kBadArgument;
    Search search;
    // For kind 1 radius is a count and a distance limit; otherwise it is a distance and a least
    // count. A distance of zero or less turns the second form into a search by count.
    search.byCount = radiusKind == 1 || radius[0] <= 0;
    if (radiusKind == 1) {
        if (radius[0] > kMaxNeighbours || radius[1] < 0) return kBadArgument;
        // Fractions are cut off, so 8.9 means 8 neighbours; below 1 the default of 12 applies.
        search.count = radius[0] >= 1 ? static_cast<int32_t>(radius[0]) : 12;
        search.distance = radius[1];
    } else {
        if (radius[1] < 0 || radius[1] > kMaxNeighbours) return kBadArgument;
        // Radius {500, 5} takes all samples within 500, but at least 5; {500, 0} sets no least
        // count; {0, 0} takes the 12 nearest at any distance.
        search.count = radius[1] >= 1 ? static_cast<int32_t>(radius[1]) : search.byCount ? 12 : 0;
        search.distance = std::max(0.0, radius[0]);
    }
    const std::string variancePath = variance ? variance : "";
    // A break raised before this call belongs to an earlier run (as for a statement).
    dalk::legacy::ClearBreakFlag();

    std::string wkt;
    const std::vector<Sample> samples = ReadSamples(points, field, wkt);
    // One sample more than the drift has terms: at least 2, 4 or 7 for orders 0, 1 and 2.
    if (samples.size() < static_cast<size_t>(DriftTerms(order)) + 1) return kTooFewPoints;

    // The window: the extent given, else the points' own.
    double box[4] = {extent[0], extent[1], extent[2], extent[3]};
    // The extent 1, 1, 0, 0 has its minimum above its maximum, so it cannot be a real window and
    // serves as the mark for "not given".
    if (box[0] == 1 && box[1] == 1 && box[2] == 0 && box[3] == 0) {
        box[0] = box[1] = INFINITY;
        box[2] = box[3] = -INFINITY;
        for (const Sample& s : samples) {
            box[0] = std::min(box[0], s.x);
            box[1] = std::min(box[1], s.y);
            box[2] = std::max(box[2], s.x);
            box[3] = std::max(box[3], s.y);
        }
    }
    for (double value : box)
        if (!Number(value)) return kBadExtent;
    if (box[2] < box[0] || box[3] < box[1]) return kBadExtent;
    // A corner within a millionth of a cell of a cell edge does not add a column.
    const double columns = std::max(1.0, std::ceil((box[2] - box[0]) / cellSize - 1e-6));
    // Points along one horizontal line have a box of no height and still get one row. A height of
    // 10 with cells of 3 gives 4 rows.
    const double rows = std::max(1.0, std::ceil((box[3] - box[1]) / cellSize - 1e-6));
    // The sizes are still doubles here, so a huge window is refused before the casts to int32_t
    // below could overflow.
    if (columns > dalk::eval::kMaxWindowSide || rows > dalk::eval::kMaxWindowSide ||
        columns * rows > dalk::eval::kMaxWindowCells)
        return kBadExtent;

    double lag = 0;
    const Semivariogram semivariogram = Settle(samples, model, order, params, lag);

    dalk::eval::AnalysisGrid grid;
    grid.columns = static_cast<int32_t>(columns);
    grid.rows = static_cast<int32_t>(rows);
    grid.cellSize = cellSize;
    grid.xmin = box[0];
    grid.ymax = box[3];
    // The upper left corner stays fixed and the other sides move out to whole cells: a box 10 wide
    // with cells of 3 ends at xmin + 12.
    grid.xmax = box[0] + columns * cellSize;
    grid.ymin = box[3] - rows * cellSize;
    grid.wkt = wkt;
    dravis::OutputGeometry geometry;
    geometry.columns = grid.columns;
    geometry.rows = grid.rows;
    // GDAL's order: left edge, cell width, rotation, top edge, rotation, cell height. The height
    // is negative because rows run downwards from the top.
    const double transform[6] = {grid.xmin, cellSize, 0, grid.ymax, 0, -cellSize};
    std::copy(transform, transform + 6, geometry.geoTransform);
    geometry.wkt = wkt;

    const bool symbols = dravis::ParseLayerName(output).kind == dravis::LayerName::Kind::Symbol ||
                         (!variancePath.empty() && dravis::ParseLayerName(variancePath).kind == dravis::LayerName::Kind::Symbol);
    // Declared before the outputs so that it is destroyed after them.
    std::unique_ptr<dalk::eval::CallbackWindow> window;
    if (symbols) {
        try {
            window = std::make_unique<dalk::eval::CallbackWindow>(grid);
        } catch (const dalk::eval::EngineError&) {
            return kBadExtent;
        }
    }
    Output prediction(output, grid, geometry);
    std::unique_ptr<Output> varianceOutput;
    if (!variancePath.empty()) varianceOutput = std::make_unique<Output>(variancePath, grid, geometry);

    const Kriger kriger(samples, semivariogram, order, search);
    const size_t width = static_cast<size_t>(grid.columns);
    // A step per chunk of rows; a stop from the caller's tracker raises the break flag.
    dalk::eval::functions::features::ProgressRun progress("Kriging", (grid.rows + kChunkRows - 1) / kChunkRows);
    std::vector<double> values, variances;
    std::vector<uint8_t> valid;
    for (int32_t row0 = 0; row0 < grid.rows; row0 += kChunkRows) {
        const int32_t chunk = std::min(kChunkRows, grid.rows - row0);
        const size_t cells = static_cast<size_t>(chunk) * width;
        values.assign(cells, 0.0);
        variances.assign(cells, 0.0);
        // One byte for each cell, because several workers write neighbouring entries at once; a
        // vector<bool> packs them into shared words.
        valid.assign(cells, 0);
        // Runs of cells, so that a chunk of few rows still keeps every worker busy.
        dalk::eval::functions::features::ParallelFor((cells + kRunCells - 1) / kRunCells, [&](size_t run) {
            // The buffers belong to one run and are reused from cell to cell, so workers share
            // only the Kriger, which Estimate does not change.
            Workspace work;
            for (size_t cell = run * kRunCells; cell < std::min(cells, (run + 1) * kRunCells); ++cell) {
                // The cell index counts within the chunk. With 100 columns and a chunk that starts
                // at row 64, cell 250 is column 50 of row 66.
                const double x = grid.CellCentreX(static_cast<int32_t>(cell % width));
                const double y = grid.CellCentreY(row0 + static_cast<int32_t>(cell / width));
                valid[cell] = kriger.Estimate(x, y, values[cell], variances[cell], work);
            }
        });
        prediction.Write(row0, chunk, values, valid);
        if (varianceOutput) varianceOutput->Write(row0, chunk, variances, valid);
        progress.Advance();
        // Tested before any commit, so a cancelled call commits neither output, even when the
        // break comes in the last chunk.
        if (dalk::legacy::BreakRequested()) return kCancelled;
    }
    // The surface is committed first. If the variance then fails, the surface is undone and the
    // failure passed on, so the caller does not get a surface file without the variance asked for.
    prediction.Commit();
    if (varianceOutput) {
        try {
            varianceOutput->Commit();
        } catch (const Failure&) {
            prediction.Undo();
            throw;
        }
    }
    // Hands back the curve in the order Settle reads it. Passing the same struct with the same
    // model to another call reuses this curve without fitting.
    if (params) {
        params->model = model;
        params->zero = 0;
        params->first = semivariogram.range;
        params->second = semivariogram.sill;
        params->third = semivariogram.nugget;
        params->distance = lag;
    }
    return kOk;
}

}  // namespace

// No exception may cross the C boundary, so each one ends here as a code. The reason of a Failure
// goes to the message list before the code is returned.
extern "C" int32_t krigeCC(const char* points, const char*, const char* output, const char* variance, const char*,
                           const char* field, int32_t, int32_t model, int32_t order, int32_t radiusKind,
                           const double* radius, double cellSize, const double* extent, const char*,
                           SemivariogramParams* params) {
    try {
        return Krige(points, output, variance, field, model, order, radiusKind, radius, cellSize, extent, params);
    } catch (const Failure& failure) {
        if (!failure.reason.empty()) dalk::legacy::AppendPendingMessage(2, failure.reason);
        return failure.code;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        return kCannotWrite;
    }
}
