/*
 * Moves raster cells between the evaluator and the library through function slots that are looked
 * up at each use. A CallbackWindow comes first, because rasters are served on the window it sets;
 * CallbackSource::Open then yields either a raster id to read through slots or the path of a
 * native grid. CallbackInputNode checks the raster's size in Prepare and in Read decodes 4-byte
 * cells into values and valid flags, taking them row by row, from a window read ahead, or from
 * windows staged for worker threads. The staged list and its spare buffers are shared under
 * m_stageLock. CallbackWriter goes the other way and deletes its output unless Commit was reached.
 */
#include "platform/legacy/velkor/eval/callback_layer.h"

#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/legacy/velkor/velkor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace dalk::eval {
namespace {
using namespace symtbl_slots;

// Splits the ids in two: from this value up they belong to slot calls, below it to the CellLyr
// functions. The -1 of an unopened source also falls below, so the same test covers it.
constexpr int32_t kFirstRasterId = 1000000;
constexpr int32_t kModeRead = 1;    // row read
constexpr int32_t kModeWrite = 4;   // row write
constexpr int32_t kModeWindow = 6;  // window read

// For slots the work cannot go on without. Clean-up code uses SymtblSlot directly and skips a
// missing slot, because a destructor must not throw.
template <class Fn>
Fn Slot(int32_t index, const std::string& name) {
    Fn fn = SymtblSlot<Fn>(index);
    if (!fn) throw EngineError(MessageKind::Argument, "grid not exist", {name});
    return fn;
}

// The dataset behind a symbol as the engine names datasets (a path or an in-memory name,
// grid-engine slot 66); empty when the library names none that the engine can open.
std::string SymbolDataset(const std::string& name) {
    using DatasetTextFn = int32_t (*)(const char*, char*, int32_t, int32_t, int32_t, int32_t);
    auto text = reinterpret_cast<DatasetTextFn>(CALL_GetCall(GRIDENG_Call(), 66));
    if (!text) return {};
    char buffer[4096] = {};
    if (text(name.c_str(), buffer, 0, -1, 0, static_cast<int32_t>(sizeof buffer)) != 1) return {};
    // The length is bounded by the buffer, so an answer that fills it without a terminator is
    // still read within bounds.
    const std::string path(buffer, strnlen(buffer, sizeof buffer));
    const dravis::LayerName layer = dravis::ParseLayerName(path);
    if (layer.kind == dravis::LayerName::Kind::Symbol || !dravis::LayerExists(layer)) return {};
    return path;
}

}  // namespace

bool CallbackSymbolName(const std::string& name) {
    auto isSymbol = SymtblSlot<SYMTBL_NameFn>(kIsSymbolName);
    return isSymbol && isSymbol(name.c_str()) == 1;
}

// Looks for "__" followed by at least one digit, with a word boundary on both sides. In "copy
// __1000001: done" the word starts at 5 after a blank and its digits end before the colon at 14,
// so those nine characters are swapped. In "a__12" the letter in front rules the word out.
std::string WithDatasetNames(const std::string& text) {
    using DatasetNameFn = int32_t (*)(const char*, char*, int32_t, int32_t, int32_t);
    auto datasetName = reinterpret_cast<DatasetNameFn>(CALL_GetCall(GRIDENG_Call(), 65));
    if (!datasetName || text.find("__") == std::string::npos) return text;
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const bool wordStart = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(';
        size_t end = at + 2;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        const bool wordEnd = end == text.size() || text[end] == ' ' || text[end] == ')' || text[end] == ':' ||
                             text[end] == ',' || text[end] == '.';
        if (wordStart && text.compare(at, 2, "__") == 0 && end > at + 2 && wordEnd) {
            const std::string symbol = text.substr(at, end - at);
            char buffer[1024] = {};
            // When the library gives no name, or an empty one, the symbol itself stays in the
            // message.
            out += datasetName(symbol.c_str(), buffer, -1, 0, static_cast<int32_t>(sizeof buffer)) == 1 && buffer[0]
                       ? std::string(buffer)
                       : symbol;
            // Going on behind the symbol means the inserted name is not searched for symbols
            // itself.
            at = end;
            continue;
        }
        out += text[at++];
    }
    return out;
}

bool CallbackSymbolExists(const std::string& name) {
    auto isSymbol = SymtblSlot<SYMTBL_NameFn>(kIsSymbolName);
    auto has = SymtblSlot<SYMTBL_NameFn>(kHasDataset);
    if (!isSymbol || !has) return false;
    return isSymbol(name.c_str()) == 1 && has(name.c_str()) == 1;
}

// Runs in stages: open the symbol, branch off native grids, then check extent and size and fill
// m_info. Each failure throws, so a caller gets a usable source or none.
std::shared_ptr<CallbackSource> CallbackSource::Open(const std::string& name) {
    if (!CallbackSymbolExists(name)) throw EngineError(MessageKind::Argument, "grid not exist", {name});
    int32_t cellType = 0;
    int32_t description[64] = {};
    double cell[2] = {0, 0};
    const int32_t id = Slot<SYMTBL_OpenFn>(kOpen, name)(name.c_str(), 0, kModeRead, kModeRead, &cellType, description, cell);
    if (id < 0) throw EngineError(MessageKind::Io, "Unable to open grid %1%", {name});
    // The object takes the id before the checks below, so if one of them throws, the destructor
    // closes the raster. The constructor is private, which rules out std::make_shared.
    std::shared_ptr<CallbackSource> source(new CallbackSource);
    source->m_name = name;
    source->m_id = id;
    if (id < kFirstRasterId) {
        // A native grid the library hands over by path: the statement reads it by that
        // path, aligned to the analysis grid like any grid of this engine.
        char path[4096];
        // The path is fetched while the grid is open, and the grid is closed before the length is
        // tested, so a failed lookup leaves no open handle either.
        const int32_t length = CellLyrName(id, path, static_cast<int32_t>(sizeof path));
        CellLyrClose(id);
        source->m_id = -1;
        if (length < 0) throw EngineError(MessageKind::Io, "Unable to open grid %1%", {name});
        source->m_nativePath.assign(path, static_cast<size_t>(length));
        return source;
    }
    double box[4] = {0, 0, 0, 0};
    // The box holds xmin, ymin, xmax, ymax. The comparisons are written as negated "greater than"
    // so that a NaN fails them too.
    if (Slot<SYMTBL_NameDoublesFn>(kExtentByName, name)(name.c_str(), box) < 0 ||
        Slot<SYMTBL_IdDoublesFn>(kCellSize, name)(id, cell) < 0 || !(cell[0] > 0) || !(box[2] > box[0]) ||
        !(box[3] > box[1]))
        throw EngineError(MessageKind::Io, "Unable to open grid %1%", {name});
    // Sizes past int32 are refused before they are converted.
    const double columns = std::max(1.0, std::round((box[2] - box[0]) / cell[0]));
    // An extent that is no whole number of cells is rounded, and at least one row is kept: a
    // height of 100 with cells of 30 gives 3 rows, a height of 10 gives 1 instead of 0.
    const double rows = std::max(1.0, std::round((box[3] - box[1]) / cell[1]));
    if (!(columns <= kMaxWindowSide && rows <= kMaxWindowSide))
        throw EngineError(MessageKind::Io, "Unable to open grid %1%", {name});
    dravis::LayerInfo& info = source->m_info;
    info.isInteger = cellType == 1;
    info.dataType = info.isInteger ? GDT_Int32 : GDT_Float32;
    info.columns = static_cast<int32_t>(columns);
    info.rows = static_cast<int32_t>(rows);
    // GDAL order with the origin at the upper left corner, hence ymax and a negative row step. A
    // box of 0, 0, 100, 50 with cells of 10 gives 0, 10, 0, 50, 0, -10, so row 1 starts at y = 40.
    const double transform[6] = {box[0], cell[0], 0, box[3], 0, -cell[1]};
    std::copy(transform, transform + 6, info.geoTransform);
    // Its spatial reference joins the statement's projection check.
    source->m_dataset = SymbolDataset(name);
    if (!source->m_dataset.empty()) {
        std::string reason;
        // A dataset that does not open is forgotten instead of failing the whole open: the cells
        // come through the slots and do not depend on it.
        if (auto layer = dravis::DirectLayer::Open(dravis::ParseLayerName(source->m_dataset), false, reason))
            info.wkt = layer->Info().wkt;
        else
            source->m_dataset.clear();
    }
    return source;
}

// Native grids were closed in Open and hold -1, so the first test leaves them alone.
CallbackSource::~CallbackSource() {
    if (m_id < kFirstRasterId) return;
    if (auto close = SymtblSlot<SYMTBL_IdFn>(kCloseInput)) close(m_id);
}

// Needs the analysis window to be set already. The readers size their buffers by the grid's column
// count, so a raster of another size must be refused before the first read.
void CallbackSource::Bind(const AnalysisGrid& grid) {
    auto columns = Slot<SYMTBL_IdFn>(kWindowColumns, m_name);
    auto rows = Slot<SYMTBL_IdFn>(kWindowRows, m_name);
    if (columns(m_id) != grid.columns || rows(m_id) != grid.rows)
        throw EngineError(MessageKind::Io, "Unable to open grid %1%", {m_name + " (not on the analysis window)"});
}

void CallbackSource::ReadRow(int32_t row, uint32_t* cells) {
    // Both slots fill the same 4-byte cells; for a float raster these are the raw float bits,
    // which CallbackInputNode::Read decodes.
    auto read = Slot<SYMTBL_RowFn>(m_info.isInteger ? kGetRowInt : kGetRowFloat, m_name);
    if (read(m_id, row, cells) < 0) throw EngineError(MessageKind::Io, "Error in Reading Row from Grid. %1%", {m_name});
}

void CallbackSource::UseWindows() {
    // Several nodes may share one source, so a repeated call does nothing.
    if (m_windows || m_id < kFirstRasterId) return;
    int32_t cellType = 0;
    int32_t description[64] = {};
    double cell[2] = {0, 0};
    const int32_t id =
        Slot<SYMTBL_OpenFn>(kOpen, m_name)(m_name.c_str(), 0, kModeWindow, kModeWindow, &cellType, description, cell);
    // The second open must answer the same id, because the reads and the destructor know just
    // m_id.
    if (id != m_id) throw EngineError(MessageKind::Io, "Unable to open grid %1%", {m_name});
    m_windows = true;
}

// The slot wants one pointer per row, so the pointers are laid over the caller's single buffer:
// with 500 columns, row 2 starts at cell 1000. The buffer must hold rows * columns cells.
void CallbackSource::ReadWindow(int32_t row0, int32_t rows, int32_t columns, uint32_t* cells) {
    auto setBlock = Slot<SYMTBL_SetBlockSizeFn>(kSetBlockSize, m_name);
    auto read = Slot<SYMTBL_WindowFn>(kGetWindow, m_name);
    std::vector<void*> pointers(static_cast<size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) pointers[static_cast<size_t>(r)] = cells + static_cast<size_t>(r) * columns;
    setBlock(columns, rows);
    const int32_t answer = read(m_id, 0, row0, columns, rows, pointers.data());
    // Reset before the answer is tested, so that a failed read does not leave this block size
    // behind.
    setBlock(0, 0);   // other rasters keep their own block sizes
    if (answer < 0) throw EngineError(MessageKind::Io, "Error in Reading Row from Grid. %1%", {m_name});
}

void CallbackSource::ReadWindowAhead(int32_t row0, int32_t rows, int32_t columns, uint32_t* cells) {
    const int64_t last = int64_t(row0) + rows;
    // Reads anew unless the held window has the same width and covers every requested row. With
    // 1000 columns and rows 0 to 257, the budget is 2097152 / 1000 = 2097 rows, cut to 2048, the
    // last multiple of 256. A next strip of rows 254 to 511 is then copied from memory.
    if (columns != m_aheadColumns || row0 < m_aheadFirst || last > int64_t(m_aheadFirst) + m_aheadRows) {
        const int64_t budget = std::max<int64_t>(rows, kAheadCells / std::max(1, columns));
        int64_t end = (int64_t(row0) + budget) / 256 * 256;
        // Rounding down may cut into the request itself. With 100000 columns the budget is the 258
        // requested rows, which would round to 256, so the unrounded end is used.
        if (end < last) end = int64_t(row0) + budget;
        const int32_t aheadRows = static_cast<int32_t>(end - row0);
        m_aheadColumns = 0;   // nothing held while the read may fail
        m_ahead.resize(static_cast<size_t>(aheadRows) * static_cast<size_t>(columns));
        ReadWindow(row0, aheadRows, columns, m_ahead.data());
        m_aheadFirst = row0;
        m_aheadRows = aheadRows;
        // Set last, since a matching column count is what marks the held rows as usable.
        m_aheadColumns = columns;
    }
    const size_t offset = static_cast<size_t>(row0 - m_aheadFirst) * static_cast<size_t>(columns);
    std::copy_n(m_ahead.data() + offset, static_cast<size_t>(rows) * static_cast<size_t>(columns), cells);
}

// The reopening comes first: if it throws, the source is not marked as staging.
void CallbackSource::StartStaging() {
    UseWindows();
    m_staging = true;
}

// The lock is held to take a spare buffer and again to publish the window, but not during the
// read, so workers can fetch other windows meanwhile. A window enters the list after it is filled,
// so no worker sees one half read.
void CallbackSource::StageRows(int32_t row0, int32_t rows, int32_t columns) {
    std::shared_ptr<std::vector<uint32_t>> cells;
    {
        std::lock_guard guard(m_stageLock);
        if (!m_spare.empty()) {
            cells = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    if (!cells) cells = std::make_shared<std::vector<uint32_t>>();
    cells->resize(static_cast<size_t>(rows) * static_cast<size_t>(columns));
    ReadWindow(row0, rows, columns, cells->data());
    std::lock_guard guard(m_stageLock);
    m_staged.push_back({row0, rows, std::move(cells)});
}

// A window goes once its last row lies before the given row: one with rows 0 to 255 stays for row
// 255 and goes for row 256. The use count can be relied on here because new holders come through
// StagedWindow, which takes the same lock.
void CallbackSource::DropStagedBefore(int32_t row) {
    std::lock_guard guard(m_stageLock);
    for (auto at = m_staged.begin(); at != m_staged.end();) {
        if (at->first + at->rows > row) {
            ++at;
            continue;
        }
        // A window no worker holds any more is kept for the next one: fresh memory each time
        // costs more than the copy.
        if (at->cells.use_count() == 1 && m_spare.empty()) m_spare.push_back(std::move(at->cells));
        // Erasing drops just the list's reference; a worker still reading the window keeps its
        // memory alive.
        at = m_staged.erase(at);
    }
}

// One window must hold the whole request, as rows are not pieced together from two. With windows
// of rows 0 to 255 and 256 to 511, a request for rows 250 to 261 finds none, so overlapping strips
// need overlapping windows. The returned pointer keeps the cells alive after the window is
// dropped, and first is set on success alone.
std::shared_ptr<const std::vector<uint32_t>> CallbackSource::StagedWindow(int32_t row0, int32_t rows, int32_t& first) const {
    std::lock_guard guard(m_stageLock);
    for (const StagedRows& staged : m_staged)
        if (staged.first <= row0 && row0 + rows <= staged.first + staged.rows) {
            first = staged.first;
            return staged.cells;
        }
    return nullptr;
}

// Must run before Read: the row path writes a full grid row into m_line, which gets its size here.
void CallbackInputNode::Prepare(EvalContext& ctx) {
    PrepareMask(ctx);
    m_source->Bind(ctx.Grid());
    m_line.assign(static_cast<size_t>(ctx.Grid().columns), 0);
}

void CallbackInputNode::Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) {
    const AnalysisGrid& grid = ctx.Grid();
    out.Reset(row0, rows, grid.columns);
    const bool integer = m_source->Info().isInteger;
    const bool windows = m_source->ReadsWindows();
    std::shared_ptr<const std::vector<uint32_t>> staged;
    const uint32_t* window = nullptr;
    if (m_source->Staging()) {
        int32_t first = 0;
        staged = m_source->StagedWindow(row0, rows, first);
        // A worker may not call the slots itself, so a window that was not staged in time is an
        // error and not a reason to read directly.
        if (!staged) throw EngineError(MessageKind::Io, "Error in Reading Row from Grid. %1%", {m_source->Name()});
        // The staged window may start above the strip: if it starts at row 256 and the strip at
        // 300, the strip begins 44 rows in.
        window = staged->data() + static_cast<size_t>(row0 - first) * static_cast<size_t>(grid.columns);
    } else if (windows) {
        m_line.resize(out.CellCount());
        m_source->ReadWindowAhead(row0, rows, grid.columns, m_line.data());
        window = m_line.data();
    }
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t row = row0 + r;
        double* values = out.values.data() + out.Index(r, 0);
        uint8_t* valid = out.valid.data() + out.Index(r, 0);
        // A strip may reach past the grid's edges. Such rows are marked invalid here, which also
        // keeps ReadRow from being asked for a row outside the grid.
        if (row < 0 || row >= grid.rows) {
            std::fill(values, values + grid.columns, 0.0);
            std::fill(valid, valid + grid.columns, uint8_t{0});
            continue;
        }
        const uint32_t* line = m_line.data();
        if (window) line = window + out.Index(r, 0);
        else m_source->ReadRow(row, m_line.data());
        for (int32_t c = 0; c < grid.columns; ++c) {
            const uint32_t bits = line[static_cast<size_t>(c)];
            bool ok;
            double value;
            if (integer) {
                // The same 32 bits taken as signed; a double holds each int32 value exactly.
                const int32_t cell = static_cast<int32_t>(bits);
                ok = cell != kIntNoData;
                value = cell;
            } else {
                float cell;
                std::memcpy(&cell, &bits, 4);
                // NaN is tested as well because it compares unequal to everything, the NoData
                // value included.
                ok = cell != kFloatNoData && !std::isnan(cell);
                value = cell;
            }
            // Invalid cells get a fixed 0, so neither a NoData value nor a NaN enters the
            // arithmetic.
            values[c] = ok ? value : 0.0;
            valid[c] = ok ? 1 : 0;
        }
    }
    Mask(ctx, out);
}

void EndCallbackWindow() {
    if (auto clear = SymtblSlot<SYMTBL_VoidFn>(kClearWindow)) clear();
}

CallbackWindow::CallbackWindow(const AnalysisGrid& grid) {
    const double box[4] = {grid.xmin, grid.ymin, grid.xmax, grid.ymax};
    const double cell[2] = {grid.cellSize, grid.cellSize};
    double snapped[4] = {0, 0, 0, 0};
    auto set = SymtblSlot<SYMTBL_SetWindowFn>(kSetWindow);
    // The window is required, so a missing slot is an error here, while a missing mask slot below
    // is accepted.
    if (!set || set(box, cell, snapped) < 0) throw EngineError(MessageKind::Parser, "Unable to set analysis window");
    if (auto mask = SymtblSlot<SYMTBL_SetMaskFn>(kSetMask)) {
        int32_t result = 0;
        if (mask(nullptr, 0, &result) < 0) {
            // A constructor that throws does not get its destructor run, so the window set above
            // has to be cleared by hand.
            if (auto clear = SymtblSlot<SYMTBL_VoidFn>(kClearWindow)) clear();
            throw EngineError(MessageKind::Argument, "open mask grid", {"(analysis mask)"});
        }
    }
}

// Undoes the constructor in reverse order, mask before window.
CallbackWindow::~CallbackWindow() {
    if (auto clear = SymtblSlot<SYMTBL_VoidFn>(kClearMask)) clear();
    if (auto clear = SymtblSlot<SYMTBL_VoidFn>(kClearWindow)) clear();
}

std::unique_ptr<CallbackWriter> CallbackWriter::Create(const std::string& name, const AnalysisGrid& grid, bool isInteger) {
    int32_t description[64] = {};
    description[4] = isInteger ? 1 : 2;
    const int32_t id = Slot<SYMTBL_CreateFn>(kCreate, name)(name.c_str(), kModeWrite, kModeWrite, description, 0, 0);
    if (id < 0) throw EngineError(MessageKind::Io, "fail to create GRID %1%", {name});
    // Owning the id from here on means that a size mismatch below destroys the writer, which
    // closes and deletes the new output.
    std::unique_ptr<CallbackWriter> writer(new CallbackWriter);
    writer->m_name = name;
    writer->m_id = id;
    writer->m_columns = grid.columns;
    writer->m_integer = isInteger;
    if (id >= kFirstRasterId) {
        auto columns = Slot<SYMTBL_IdFn>(kWindowColumns, name);
        auto rows = Slot<SYMTBL_IdFn>(kWindowRows, name);
        if (columns(id) != grid.columns || rows(id) != grid.rows)
            throw EngineError(MessageKind::Io, "fail to create GRID %1%", {name + " (not on the analysis window)"});
    }
    return writer;
}

// Does nothing after Commit has finished the output. Otherwise the raster is closed before it is
// deleted by name.
CallbackWriter::~CallbackWriter() {
    if (m_done || m_id < 0) return;
    // An output that was not finished is closed and deleted, so none is left half-written.
    if (m_id < kFirstRasterId) CellLyrClose(m_id);
    else if (auto close = SymtblSlot<SYMTBL_IdFn>(kCloseInput)) close(m_id);
    if (auto remove = SymtblSlot<SYMTBL_NameFn>(kDelete)) remove(m_name.c_str());
}

// The route is chosen once for all rows. The cells must be packed at m_columns per row. A failure
// stops at that row; the rows already written go when the uncommitted writer is destroyed.
void CallbackWriter::WriteEncoded(int32_t row0, int32_t rows, const uint32_t* cells) {
    auto put = m_id >= kFirstRasterId ? Slot<SYMTBL_RowFn>(kPutRow, m_name) : nullptr;
    for (int32_t r = 0; r < rows; ++r) {
        const uint32_t* row = cells + static_cast<size_t>(r) * static_cast<size_t>(m_columns);
        const int32_t answer = put ? put(m_id, row0 + r, const_cast<uint32_t*>(row)) : CellLyrPutRow(m_id, row0 + r, row);
        if (answer < 0) throw EngineError(MessageKind::Io, "Error in Writing Row to Grid. %1%", {m_name});
    }
}

void CallbackWriter::Commit() {
    int32_t answer;
    if (m_id < kFirstRasterId) {
        answer = CellLyrClose(m_id) < 0 ? -1 : 0;
    } else if (m_integer) {
        // The finishing calls report success differently: 1 here, 0 from the statistics slot, and
        // any value not below 0 from CellLyrClose. All are brought to 0 or -1 before the common
        // test.
        answer = Slot<SYMTBL_IdFn>(kFinishWithTable, m_name)(m_id) == 1 ? 0 : -1;
    } else {
        answer = Slot<SYMTBL_IdFn>(kFinishStatistics, m_name)(m_id) == 0 ? 0 : -1;
    }
    // Set before the throw, because the id has been through its finishing call and the destructor
    // must not close it a second time.
    m_done = true;
    if (answer < 0) throw EngineError(MessageKind::Io, "fail to create GRID %1%", {m_name});
}

}  // namespace dalk::eval
