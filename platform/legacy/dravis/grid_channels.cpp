// The grid I/O routines the library calls directly: channels, deletion, statistics,
// value tables and INFO temporary names, on the engine's own grids through GDAL/OGR.
#include "platform/legacy/dravis/dravis.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/lumbro/lumbro_state.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

namespace {
namespace fs = std::filesystem;
using dalk::dravis::DirectLayer;
using dalk::dravis::GridWriter;
using dalk::dravis::LayerName;

// One above the smallest int32. CellLyrGetRow writes it into integer cells that have no data and
// CellLyrPutRow reads it back as invalid, so it can never stand for a real cell value.
constexpr int32_t kIntNoData = -2147483647;

// A failure the caller only sees as -1 still tells the user why: the sentence goes to the
// pending list, which the message collector numbers and shows once (not through the I/O
// hook as well, which would show it twice).
void ReportIo(const char* sentence, const std::string& argument) {
    // Only the first %1% is replaced. A sentence without the placeholder goes out as it stands and
    // the argument is dropped.
    std::string text = sentence;
    const size_t place = text.find("%1%");
    if (place != std::string::npos) text.replace(place, 3, argument);
    dalk::legacy::AppendPendingMessage(2, text);
}

// One open grid, either for input or for output: CellLyrOpen sets only reader, CreateChannel only
// writer, and the row calls refuse a channel that lacks the side they need. The vectors values and
// valid are scratch for one row, kept between CellLyrPutRow calls so that they are not allocated
// again.
struct Channel {
    std::unique_ptr<DirectLayer> reader;
    std::unique_ptr<GridWriter> writer;
    bool isInteger = false;
    int32_t columns = 0;
    int32_t rows = 0;
    std::string name;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

// The lock guards the map and the id counter, not the channels themselves. Because callers receive
// a shared_ptr, a channel that is closed while another call still uses it lives until that call
// lets go.
struct Channels {
    std::mutex lock;
    std::unordered_map<int32_t, std::shared_ptr<Channel>> open;
    int32_t next = 1;

    int32_t Add(std::shared_ptr<Channel> channel) {
        std::lock_guard guard(lock);
        // Ids stay below the raster symbol range; a freed id may come back.
        for (int32_t attempt = 0; attempt < 999999; ++attempt) {
            const int32_t id = next;
            next = next >= 999999 ? 1 : next + 1;
            // The insert fails when the id is still open, and the loop then tries the next one.
            // The channel is passed as a copy, so a failed try leaves it usable. After id 999999
            // the search goes on at 1.
            if (open.emplace(id, channel).second) return id;
        }
        return -1;
    }
    std::shared_ptr<Channel> Find(int32_t id) {
        std::lock_guard guard(lock);
        auto found = open.find(id);
        return found == open.end() ? nullptr : found->second;
    }
    // Finding and removing happen under one lock, so of two closes of the same id only one gets
    // the channel and the other gets null.
    std::shared_ptr<Channel> Take(int32_t id) {
        std::lock_guard guard(lock);
        auto found = open.find(id);
        if (found == open.end()) return nullptr;
        auto channel = found->second;
        open.erase(found);
        return channel;
    }
};

Channels& GetChannels() {
    // Never deleted, so channels still open at exit are not destroyed by a static destructor.
    static Channels* channels = new Channels;
    return *channels;
}

// The buffer must hold 64 values. Element 4 carries the cell type, 1 for integer and 2 for float,
// and CreateChannel reads the same element, so a description taken from an open grid can be used
// to create another of that type.
void Describe(bool isInteger, int32_t* description) {
    if (!description) return;
    std::fill(description, description + 64, 0);
    description[3] = 32;
    description[4] = isInteger ? 1 : 2;
    description[5] = isInteger ? 0 : 1;
    const float one = 1.0f;
    std::memcpy(&description[7], &one, sizeof one);
}

bool IsNoDataCell(const dalk::dravis::LayerInfo& info, double value) {
    // NaN compares unequal to everything, itself included, so the comparison below would miss it.
    if (std::isnan(value)) return true;
    if (!info.hasNoData) return false;
    // Float cells arrive widened to double. A NoData of 0.1 held as a double differs from the
    // float 0.1 widened, so both sides are narrowed before they are compared.
    return info.dataType == GDT_Float32 ? static_cast<float>(value) == static_cast<float>(info.noData)
                                        : value == info.noData;
}

// Every data cell of the grid, row by row.
template <class Visit>
bool ScanCells(DirectLayer& layer, Visit visit, std::string& reason) {
    // Holds one row in memory at a time. When a read fails, visit has already seen the rows before
    // it, so the caller must discard what it gathered.
    const auto& info = layer.Info();
    std::vector<double> row(static_cast<size_t>(info.columns));
    for (int32_t y = 0; y < info.rows; ++y) {
        if (!layer.ReadWindow(0, y, info.columns, 1, row.data(), reason)) return false;
        for (double value : row)
            if (!IsNoDataCell(info, value)) visit(value);
    }
    return true;
}

std::unique_ptr<DirectLayer> OpenGrid(const char* path, bool update) {
    if (!path) return nullptr;
    std::string reason;
    const LayerName name = dalk::dravis::ParseLayerName(path);
    // A grid that does not exist gives null without a message, which lets CellLyrOpen try a second
    // name quietly. Only a grid that exists but cannot be opened is reported.
    if (!dalk::dravis::LayerExists(name)) return nullptr;
    auto layer = DirectLayer::Open(name, update, reason);
    if (!layer) ReportIo("Unable to open grid %1%", std::string(path) + " (" + reason + ")");
    return layer;
}

int32_t CreateChannel(const char* path, const int32_t* description, const double* cellSize, const double* box) {
    if (!path || !description || !cellSize || !box) return -1;
    const double cell = cellSize[0];
    // The box is left, bottom, right, top. The negated comparisons also turn away NaN, and only
    // the first cell size counts, so output cells are square.
    if (!(cell > 0) || !(box[0] < box[2]) || !(box[1] < box[3])) return -1;
    // A partly covered cell counts as a whole one: a width of 100 with cell 30 gives 4 columns.
    // The small allowance absorbs rounding noise: 90.00001 over 30 is 3.0000003, which would
    // otherwise become 4 columns but stays 3.
    const double columns = std::ceil((box[2] - box[0]) / cell - 1e-6);
    const double rows = std::ceil((box[3] - box[1]) / cell - 1e-6);
    // Checked while the sizes are still doubles, since converting a value outside the int32 range
    // is undefined.
    if (!(columns >= 1 && rows >= 1 && columns * rows < 1e15 && columns < 2147483647.0 && rows < 2147483647.0)) return -1;
    auto channel = std::make_shared<Channel>();
    channel->isInteger = description[4] == 1;
    channel->columns = static_cast<int32_t>(columns);
    channel->rows = static_cast<int32_t>(rows);
    channel->name = path;
    dalk::dravis::OutputGeometry geometry;
    geometry.columns = channel->columns;
    geometry.rows = channel->rows;
    // GDAL's order: left edge, cell width, 0, top edge, 0, negative cell height. Row 0 is
    // therefore the top row, and any extra part of a cell reaches past the right and bottom edges
    // of the box.
    const double transform[6] = {box[0], cell, 0, box[3], 0, -cell};
    std::copy(transform, transform + 6, geometry.geoTransform);
    std::string reason;
    const LayerName name = dalk::dravis::ParseLayerName(path);
    channel->writer = GridWriter::Create(name, geometry, channel->isInteger, reason);
    if (!channel->writer) {
        ReportIo("fail to create GRID %1%", std::string(path) + " (" + reason + ")");
        return -1;
    }
    return GetChannels().Add(std::move(channel));
}

// Shared by both INFO name functions. The pointer they return holds its text only until the next
// call of either on the same thread.
thread_local char t_infoName[260];

}  // namespace

extern "C" {

int32_t CellLyrOpen(const char* path, const char*, int32_t, int32_t, int32_t* type, int32_t description[64],
                    double cellSize[2]) {
    // No exception may cross the C interface, so here, as in the other entry points with a try
    // block, whatever is thrown becomes -1.
    try {
        auto layer = OpenGrid(path, false);
        // "grid.VALUE" names a grid's own cells.
        const std::string text = path ? path : "";
        // The full path was tried first, so a grid really named with the suffix wins. The suffix
        // must end the last path part, in either letter case: "data/dem.value" opens "data/dem",
        // while "a.value/dem" is left alone. A null path becomes an empty text, finds no dot and
        // ends in -1.
        const size_t dot = text.rfind('.');
        if (!layer && dot != std::string::npos && dot > 0 && text.find_first_of("/\\", dot) == std::string::npos &&
            strcasecmp(text.c_str() + dot + 1, "VALUE") == 0)
            layer = OpenGrid(text.substr(0, dot).c_str(), false);
        if (!layer) return -1;
        auto channel = std::make_shared<Channel>();
        channel->isInteger = layer->Info().isInteger;
        channel->columns = layer->Info().columns;
        channel->rows = layer->Info().rows;
        // The name is kept as the caller gave it, with a ".VALUE" suffix if there was one.
        channel->name = path;
        if (type) *type = channel->isInteger ? 1 : 2;
        Describe(channel->isInteger, description);
        if (cellSize) {
            cellSize[0] = layer->Info().CellX();
            cellSize[1] = layer->Info().CellY();
        }
        channel->reader = std::move(layer);
        return GetChannels().Add(std::move(channel));
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrName(int32_t channel, char* path, int32_t size) {
    try {
        auto found = GetChannels().Find(channel);
        // The buffer needs room for the closing NUL: a name of 10 characters needs a size of at
        // least 11, though 10 is returned.
        if (!found || !path || size < 1 || found->name.size() >= static_cast<size_t>(size)) return -1;
        std::memcpy(path, found->name.c_str(), found->name.size() + 1);
        return static_cast<int32_t>(found->name.size());
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrCreate(const char* path, int32_t, int32_t, const int32_t* description, const double* cellSize,
                      const double box[4]) {
    try {
        return CreateChannel(path, description, cellSize, box);
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrCreateTiled(const char* path, int32_t, int32_t, const int32_t* description, const double* cellSize,
                           const double box[4], int32_t, int32_t) {
    try {
        return CreateChannel(path, description, cellSize, box);   // outputs are tiled 256 x 256 anyway
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrGetRow(int32_t id, int32_t row, void* cells) {
    try {
        auto channel = GetChannels().Find(id);
        if (!channel || !channel->reader || !cells || row < 0 || row >= channel->rows) return -1;
        // The caller's buffer must hold one 4-byte cell for each column, int32 or float by the
        // channel's type. Cells are read as doubles first and converted below.
        std::vector<double> line(static_cast<size_t>(channel->columns));
        std::string reason;
        if (!channel->reader->ReadWindow(0, row, channel->columns, 1, line.data(), reason)) {
            ReportIo("Unable to read grid row. %1%", channel->name + " (" + reason + ")");
            return -1;
        }
        const auto& info = channel->reader->Info();
        for (size_t column = 0; column < line.size(); ++column) {
            const double value = line[column];
            const bool noData = IsNoDataCell(info, value);
            if (channel->isInteger) {
                // The lower bound is exclusive because -2147483647 is the NoData mark itself.
                // Values outside the range become NoData, as casting them would be undefined.
                const bool fits = value > -2147483647.0 && value <= 2147483647.0;
                static_cast<int32_t*>(cells)[column] = noData || !fits ? kIntNoData : static_cast<int32_t>(value);
            } else {
                // Infinities and doubles too large for a float fail this test and are handed out
                // as missing.
                const bool fits = std::fabs(value) <= FLT_MAX;
                static_cast<float*>(cells)[column] = noData || !fits ? MISSINGFLOAT : static_cast<float>(value);
            }
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrPutRow(int32_t id, int32_t row, const void* cells) {
    try {
        auto channel = GetChannels().Find(id);
        if (!channel || !channel->writer || !cells || row < 0 || row >= channel->rows) return -1;
        channel->values.resize(static_cast<size_t>(channel->columns));
        channel->valid.resize(static_cast<size_t>(channel->columns));
        for (size_t column = 0; column < channel->values.size(); ++column) {
            if (channel->isInteger) {
                const int32_t value = static_cast<const int32_t*>(cells)[column];
                channel->values[column] = value;
                // The cell's validity travels in this separate array, so the writer gets the
                // NoData mark as a plain value flagged 0.
                channel->valid[column] = value != kIntNoData;
            } else {
                const float value = static_cast<const float*>(cells)[column];
                channel->values[column] = value;
                // NaN needs its own test, since it also counts as different from MISSINGFLOAT.
                channel->valid[column] = value != MISSINGFLOAT && !std::isnan(value);
            }
        }
        std::string reason;
        if (!channel->writer->WriteRows(row, 1, channel->values.data(), channel->valid.data(), reason)) {
            ReportIo("Error in Writing Row to Grid. %1%", channel->name + " (" + reason + ")");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrClose(int32_t id) {
    try {
        // The id is given up before the commit, so it is gone even when the commit fails and the
        // close cannot be tried again.
        auto channel = GetChannels().Take(id);
        if (!channel) return -1;
        if (channel->writer) {
            std::string reason;
            if (!channel->writer->Commit(reason)) {
                ReportIo("fail to create GRID %1%", channel->name + " (" + reason + ")");
                return -1;
            }
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrCloseForceVat(int32_t id, int32_t) {
    try {
        const auto channel = GetChannels().Find(id);
        if (!channel) return -1;
        // Only integer outputs get a table. Input channels and float outputs are simply closed.
        const bool build = channel->writer && channel->isInteger;
        const std::string name = channel->name;
        // The commit has to come first, because the statistics and the table below open the grid
        // again by its name.
        if (CellLyrClose(id) != 0) return -1;
        // A grid with no data cell has no VAT; that is no failure of the close.
        if (!build) return 0;
        double minimum = 0, maximum = 0;
        if (StaGetMinmaxDbl(name.c_str(), &minimum, &maximum) != 0) return 0;
        return VatBuild(name.c_str(), 0, 1, 0) == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int32_t CellLyrDelete(const char* path) {
    try {
        return path ? dalk::dravis::DeleteLayer(dalk::dravis::ParseLayerName(path)) : -1;
    } catch (...) {
        return -1;
    }
}

int32_t GridDelete(const char* path) { return CellLyrDelete(path); }

// Takes statistics stored with the grid when there are any and otherwise computes them from the
// cells. Null outputs are skipped, and on failure none of the outputs is touched.
int32_t StaGetDbl(const char* path, double* minimum, double* maximum, double* mean, double* stddev) {
    try {
        auto layer = OpenGrid(path, false);
        if (!layer) return -1;
        double stats[4] = {0, 0, 0, 0};
        bool stored = false;
        layer->WithDataset([&](GDALDatasetH dataset) {
            // With both flags FALSE GDAL returns only exact statistics already stored and does not
            // compute them. Finding none is normal here, so its messages are silenced, and the
            // handler must be popped again.
            CPLPushErrorHandler(CPLQuietErrorHandler);
            stored = GDALGetRasterStatistics(GDALGetRasterBand(dataset, 1), FALSE, FALSE, &stats[0], &stats[1],
                                             &stats[2], &stats[3]) == CE_None;
            CPLPopErrorHandler();
            return true;
        });
        if (!stored) {
            // Welford's running mean and sum of squares over the data cells.
            int64_t count = 0;
            double runningMean = 0, squares = 0, lo = DBL_MAX, hi = -DBL_MAX;
            std::string reason;
            if (!ScanCells(*layer, [&](double value) {
                    ++count;
                    // The delta uses the old mean and the sum of squares multiplies it by the
                    // distance to the new one. For 2, 4, 6 the mean goes 2, 3, 4 and squares 0, 2,
                    // 8, giving a deviation of sqrt(8 / 3), about 1.63.
                    const double delta = value - runningMean;
                    runningMean += delta / static_cast<double>(count);
                    squares += delta * (value - runningMean);
                    lo = std::min(lo, value);
                    hi = std::max(hi, value);
                }, reason)) {
                ReportIo("Error in reading STA table", std::string(path) + " (" + reason + ")");
                return -1;
            }
            // A grid without data cells has no statistics, and the division below would be by
            // zero.
            if (count == 0) return -1;
            stats[0] = lo;
            stats[1] = hi;
            stats[2] = runningMean;
            stats[3] = std::sqrt(squares / static_cast<double>(count));
        }
        if (minimum) *minimum = stats[0];
        if (maximum) *maximum = stats[1];
        if (mean) *mean = stats[2];
        if (stddev) *stddev = stats[3];
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t StaGetMinmaxDbl(const char* path, double* minimum, double* maximum) {
    double mean = 0, stddev = 0;
    return StaGetDbl(path, minimum, maximum, &mean, &stddev);
}

int32_t StaPutDbl(const char* path, double minimum, double maximum, double mean, double stddev) {
    try {
        auto layer = OpenGrid(path, true);
        if (!layer) return -1;
        std::string reason;
        const bool ok = layer->WithDataset([&](GDALDatasetH dataset) {
            CPLPushErrorHandler(CPLQuietErrorHandler);
            // Clears earlier errors, so that the check after the flush sees only those raised by
            // this write. The flush is done inside the check because storing can fail as late as
            // that.
            CPLErrorReset();
            const bool set = GDALSetRasterStatistics(GDALGetRasterBand(dataset, 1), minimum, maximum, mean, stddev) ==
                             CE_None;
            GDALFlushCache(dataset);
            const bool flushed = CPLGetLastErrorType() < CE_Failure;
            if (!set || !flushed) reason = dalk::dravis::GdalReason("GDAL cannot store the statistics");
            CPLPopErrorHandler();
            return set && flushed;
        });
        if (!ok) {
            ReportIo("Unable to write STA for %1%", std::string(path) + " (" + reason + ")");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t VatBuild(const char* path, int32_t, int32_t, int32_t) {
    try {
        auto layer = OpenGrid(path, false);
        if (!layer) return -1;
        if (!layer->Info().isInteger) {
            ReportIo("Can't create VAT for float-type cell layer", path);
            return -1;
        }
        // The ordered map yields one row for each distinct value, ascending: cells 3, 1, 3 become
        // (1, 1) and (3, 2).
        std::map<int64_t, int64_t> counts;
        std::string reason;
        if (!ScanCells(*layer, [&](double value) { ++counts[static_cast<int64_t>(value)]; }, reason)) {
            ReportIo("error in building VAT for %1%", std::string(path) + " (" + reason + ")");
            return -1;
        }
        if (counts.empty()) {
            ReportIo("All cells in grid %1% have NODATA value. VAT will not be built.", path);
            return -1;
        }
        if (layer->Name().kind != LayerName::Kind::File) return -1;   // tables live beside files
        dalk::dravis::VatTable table;
        bool wide = false;
        // A single count beyond int32 widens the COUNT column for the whole table.
        for (const auto& entry : counts) wide = wide || entry.second > 2147483647;
        table.fields = {{"VALUE", OFTInteger, 0, 0}, {"COUNT", wide ? OFTInteger64 : OFTInteger, 0, 0}};
        table.rows.reserve(counts.size());
        for (const auto& [value, count] : counts) {
            // The cells must follow the order of table.fields: VALUE, then COUNT.
            std::vector<dalk::dravis::VatCell> row(2);
            row[0].null = row[1].null = false;
            row[0].integer = value;
            row[1].integer = count;
            table.rows.push_back(std::move(row));
        }
        if (!dalk::dravis::WriteVat(dalk::dravis::VatPath(layer->Name().key), table, reason)) {
            ReportIo("error in building VAT for %1%", std::string(path) + " (" + reason + ")");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

const char* GetInfoTempName(const char* workspace) {
    return gennamC(workspace, "info", t_infoName, 1) == 0 ? t_infoName : nullptr;
}

const char* GetInfoTempName2(const char* folder, const char* stem1, const char* stem2) {
    // Null stems count as empty and the two are joined, "ab" and "cd" to "abcd". If nothing
    // remains, "info" is used as in GetInfoTempName.
    const std::string stem = std::string(stem1 ? stem1 : "") + (stem2 ? stem2 : "");
    return gennamC(folder, stem.empty() ? "info" : stem.c_str(), t_infoName, 1) == 0 ? t_infoName : nullptr;
}

}  // extern "C"
