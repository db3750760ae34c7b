/*
 * Turns the stored blocks of a layer into strips of doubles with a valid flag per cell, laid out
 * on the analysis grid. Prepare works out which source column lies under each analysis column and
 * tells the shared source which range of columns to load, so it has to run before Read. Read finds
 * the source row for each strip row, gets its raw cells from the source and converts them through
 * the column map. The source keeps two rows of blocks, and the pointer it hands out leads into
 * that cache, so it should be used before another row is asked for.
 */
#include "platform/legacy/velkor/eval/input_node.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace dalk::eval {
namespace {

// Copies one source row onto a row of the strip through the column map, marking NoData.
template <class Cell>
void Gather(const uint8_t* bytes, const std::vector<int32_t>& map, bool contiguous, int32_t offset,
            const dravis::LayerInfo& info, double* values, uint8_t* valid, int32_t columns) {
    const Cell* cells = reinterpret_cast<const Cell*>(bytes);
    // A NoData value the cell type cannot hold matches no cell (and is never converted).
    bool noDataFits = false;
    if (info.hasNoData) {
        // For uint8_t, a NoData of -9999 lies below the range and 2.5 is not whole, so neither
        // marks a cell, while 255 does. For floating cells a NaN NoData fails the finite test, but
        // NaN cells are still dropped in take below.
        if constexpr (std::is_floating_point_v<Cell>)
            noDataFits = std::isfinite(info.noData) && std::fabs(info.noData) <= std::numeric_limits<Cell>::max();
        else
            noDataFits = info.noData >= static_cast<double>(std::numeric_limits<Cell>::lowest()) &&
                         info.noData <= static_cast<double>(std::numeric_limits<Cell>::max()) &&
                         info.noData == std::trunc(info.noData);
    }
    const Cell noData = noDataFits ? static_cast<Cell>(info.noData) : Cell{};
    // Every cell of the row is written: the value, or 0 and invalid.
    auto take = [&](Cell cell, double& value, uint8_t& ok) {
        // Without the noDataFits test, the Cell{} fallback would turn genuine zeros into NoData.
        bool missing = noDataFits && cell == noData;
        if constexpr (std::is_floating_point_v<Cell>) missing = missing || std::isnan(cell);
        value = missing ? 0.0 : static_cast<double>(cell);
        ok = missing ? 0 : 1;
    };
    // The map is not consulted on this path, so a caller may pass an empty one, as ReadOwnCells
    // does.
    if (contiguous) {
        const Cell* source = cells + offset;
        for (int32_t column = 0; column < columns; ++column) take(source[column], values[column], valid[column]);
        return;
    }
    for (int32_t column = 0; column < columns; ++column) {
        const int32_t sourceColumn = map[static_cast<size_t>(column)];
        if (sourceColumn >= 0) {
            take(cells[sourceColumn], values[column], valid[column]);
        } else {
            values[column] = 0;
            valid[column] = 0;
        }
    }
}

// Gather for the layer's stored cell type.
void GatherRow(const uint8_t* cells, const std::vector<int32_t>& map, bool contiguous, int32_t offset,
               const dravis::DirectLayer& layer, double* values, uint8_t* valid, int32_t columns) {
    const dravis::LayerInfo& info = layer.Info();
    // The case must match the stored type exactly, because Gather reinterprets the raw bytes as
    // that type.
    switch (info.dataType) {
    case GDT_Byte: Gather<uint8_t>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_UInt16: Gather<uint16_t>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_Int16: Gather<int16_t>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_UInt32: Gather<uint32_t>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_Int32: Gather<int32_t>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_UInt64: Gather<uint64_t>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_Int64: Gather<int64_t>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_Float32: Gather<float>(cells, map, contiguous, offset, info, values, valid, columns); break;
    case GDT_Float64: Gather<double>(cells, map, contiguous, offset, info, values, valid, columns); break;
    default: throw EngineError(MessageKind::Io, "Invalid Cell Layer Data Type. %1%", {layer.Name().text});
    }
}

}  // namespace

// The layer must not be null, since its data type is read here to fix the byte size of a cell.
InputSource::InputSource(std::unique_ptr<dravis::DirectLayer> layer) : m_layer(std::move(layer)) {
    m_cellBytes = GDALGetDataTypeSizeBytes(m_layer->Info().dataType);
}

void InputSource::UseColumns(int32_t first, int32_t last) {
    if (first == m_firstColumn && last == m_lastColumn) return;
    m_firstColumn = first;
    m_lastColumn = last;
    // The cached lines are as wide as the old column range, so a new range makes both slots
    // unusable. An unchanged range returns earlier and keeps them, which lets several nodes share
    // the source.
    for (Slot& slot : m_slots) slot.firstRow = -1;
}

// Expects a row inside the layer and a column range already set by UseColumns; the initial range 0
// to -1 has width 0. The pointer stays good until a later call reloads its slot.
const uint8_t* InputSource::Row(int32_t sourceRow) {
    const size_t width = static_cast<size_t>(m_lastColumn - m_firstColumn + 1);
    const size_t lineBytes = width * static_cast<size_t>(m_cellBytes);
    for (Slot& slot : m_slots) {
        if (slot.firstRow >= 0 && sourceRow >= slot.firstRow && sourceRow < slot.firstRow + slot.rows) {
            slot.lastUse = ++m_uses;
            return slot.cells.data() + static_cast<size_t>(sourceRow - slot.firstRow) * lineBytes;
        }
    }
    // Reading forward reuses the slot of the earlier rows, so a plain pass holds one row of
    // blocks; a row before a loaded slot (a focal halo) takes the other slot.
    Slot* choice = nullptr;
    const bool loaded0 = m_slots[0].firstRow >= 0, loaded1 = m_slots[1].firstRow >= 0;
    const bool beyond0 = !loaded0 || sourceRow >= m_slots[0].firstRow + m_slots[0].rows;
    const bool beyond1 = !loaded1 || sourceRow >= m_slots[1].firstRow + m_slots[1].rows;
    // The row lies past everything loaded. With blocks of 128 rows and slots starting at 0 and
    // 128, row 256 replaces the slot starting at 0. With one slot loaded, that slot is reused and
    // the other stays empty.
    if ((loaded0 || loaded1) && beyond0 && beyond1) {
        if (loaded0 && loaded1) choice = m_slots[0].firstRow <= m_slots[1].firstRow ? &m_slots[0] : &m_slots[1];
        else choice = loaded0 ? &m_slots[0] : &m_slots[1];
    } else if (!loaded0 || !loaded1) {
        // Reached on the very first read, or when the row comes before the only loaded slot, which
        // is then kept.
        choice = !loaded0 ? &m_slots[0] : &m_slots[1];
    } else {
        // Both slots are loaded and the row precedes at least one of them, so the one used longest
        // ago gives way.
        choice = m_slots[0].lastUse <= m_slots[1].lastUse ? &m_slots[0] : &m_slots[1];
    }
    Slot& slot = *choice;
    const int32_t blockRows = m_layer->BlockRows();
    // Rounds down to the block's first row: with 128 rows a block, row 300 gives 256. In a layer
    // of 310 rows the last block then holds only 54.
    const int32_t first = sourceRow / blockRows * blockRows;
    const int32_t rows = std::min(blockRows, m_layer->Info().rows - first);
    slot.cells.resize(lineBytes * static_cast<size_t>(rows));
    std::string reason;
    // Marks the slot empty before the read, so a failed read cannot leave half-overwritten cells
    // that a later call would take for the old rows.
    slot.firstRow = -1;
    if (!m_layer->ReadWindowNative(m_firstColumn, first, static_cast<int32_t>(width), rows, slot.cells.data(), reason))
        throw EngineError(MessageKind::Io, "Unable to read grid row. %1%", {m_layer->Name().text + " (" + reason + ")"});
    slot.firstRow = first;
    slot.rows = rows;
    slot.lastUse = ++m_uses;
    return slot.cells.data() + static_cast<size_t>(sourceRow - first) * lineBytes;
}

// Reads past the slots and the column range, so it neither needs UseColumns nor disturbs the rows
// cached for Read.
void InputSource::ReadOwnCells(int32_t column, int32_t row, int32_t width, int32_t height, double* values,
                               uint8_t* valid) {
    std::vector<uint8_t> cells(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(m_cellBytes));
    std::string reason;
    if (!m_layer->ReadWindowNative(column, row, width, height, cells.data(), reason))
        throw EngineError(MessageKind::Io, "Unable to read grid row. %1%", {m_layer->Name().text + " (" + reason + ")"});
    for (int32_t line = 0; line < height; ++line) {
        const size_t at = static_cast<size_t>(line) * static_cast<size_t>(width);
        GatherRow(cells.data() + at * static_cast<size_t>(m_cellBytes), {}, true, 0, *m_layer, values + at, valid + at, width);
    }
}

InputNode::InputNode(std::shared_ptr<InputSource> source) : m_source(std::move(source)) {}

void InputNode::Prepare(EvalContext& ctx) {
    PrepareMask(ctx);
    const AnalysisGrid& grid = ctx.Grid();
    const dravis::LayerInfo& info = m_source->Layer().Info();
    std::vector<int32_t> absolute(static_cast<size_t>(grid.columns), -1);
    int32_t first = info.columns, last = -1;
    for (int32_t column = 0; column < grid.columns; ++column) {
        // With XMin 100 and cells 10 wide, a centre at 125 gives column 2. Floor matters left of
        // the input: a centre at 96 gives -1, where a cast alone would give column 0.
        const double source = std::floor((grid.CellCentreX(column) - info.XMin()) / info.CellX());
        // Tested while still a double, so a centre far from the input never reaches the cast to
        // int32_t.
        if (source < 0 || source >= info.columns) continue;
        const auto sourceColumn = static_cast<int32_t>(source);
        absolute[static_cast<size_t>(column)] = sourceColumn;
        first = std::min(first, sourceColumn);
        last = std::max(last, sourceColumn);
    }
    // With no column hit, first is still info.columns and last still -1, so this is false.
    m_any = last >= first;
    if (!m_any) return;
    // Every node of one source sees the same grid, so they agree on the columns.
    m_source->UseColumns(first, last);
    m_sourceColumn.resize(absolute.size());
    m_contiguous = true;
    for (size_t column = 0; column < absolute.size(); ++column) {
        m_sourceColumn[column] = absolute[column] < 0 ? -1 : absolute[column] - first;
        // Source columns 5, 6, 7 become 0, 1, 2 and count as contiguous. A finer analysis grid may
        // give 5, 5, 6, hence 0, 0, 1, which needs the map.
        if (m_sourceColumn[column] != m_sourceColumn[0] + static_cast<int32_t>(column)) m_contiguous = false;
    }
    m_offset = m_sourceColumn[0];
    // A map of -1, 0, 1 passes the test above although its first column lies outside the input;
    // the direct path would then read before the row's first cell.
    if (m_offset < 0) m_contiguous = false;
}

void InputNode::Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) {
    const AnalysisGrid& grid = ctx.Grid();
    const dravis::LayerInfo& info = m_source->Layer().Info();
    out.Reset(row0, rows, grid.columns);
    for (int32_t row = 0; row < rows; ++row) {
        const int32_t gridRow = row0 + row;
        double* values = out.values.data() + out.Index(row, 0);
        uint8_t* valid = out.valid.data() + out.Index(row, 0);
        // Rows count downwards from YMax. When no column hits, -1 sends each row into the NoData
        // branch without touching the source.
        const double source =
            m_any ? std::floor((info.YMax() - grid.CellCentreY(gridRow)) / info.CellY()) : -1.0;
        if (gridRow < 0 || gridRow >= grid.rows || source < 0 || source >= info.rows) {
            // Outside the window or the input (or the input lies beside the window).
            std::memset(valid, 0, static_cast<size_t>(grid.columns));
            std::fill_n(values, grid.columns, 0.0);
            continue;
        }
        const uint8_t* cells = m_source->Row(static_cast<int32_t>(source));
        GatherRow(cells, m_sourceColumn, m_contiguous, m_offset, m_source->Layer(), values, valid, grid.columns);
    }
    Mask(ctx, out);
}

}  // namespace dalk::eval
