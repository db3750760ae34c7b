#include "platform/legacy/velkor/eval/input_node.h"

#include <cmath>

namespace dalk::eval {

InputNode::InputNode(std::unique_ptr<dravis::DirectLayer> layer) : m_layer(std::move(layer)) {
    const dravis::LayerInfo& info = m_layer->Info();
    m_floatCells = info.dataType == GDT_Float32;
    m_floatNoData = static_cast<float>(info.noData);
}

bool InputNode::IsNoData(double value) const {
    const dravis::LayerInfo& info = m_layer->Info();
    if (std::isnan(value)) return true;
    if (!info.hasNoData) return false;
    // Float cells compare in their stored precision, so that a NoData of -FLT_MAX kept
    // as a double still matches.
    return m_floatCells ? static_cast<float>(value) == m_floatNoData : value == info.noData;
}

void InputNode::Prepare(EvalContext& ctx) {
    const AnalysisGrid& grid = ctx.Grid();
    const dravis::LayerInfo& info = m_layer->Info();
    m_sourceColumn.assign(static_cast<size_t>(grid.columns), -1);
    m_columnMin = info.columns;
    m_columnMax = -1;
    for (int32_t column = 0; column < grid.columns; ++column) {
        const double source = std::floor((grid.CellCentreX(column) - info.XMin()) / info.CellX());
        if (source < 0 || source >= info.columns) continue;
        const auto sourceColumn = static_cast<int32_t>(source);
        m_sourceColumn[static_cast<size_t>(column)] = sourceColumn;
        m_columnMin = std::min(m_columnMin, sourceColumn);
        m_columnMax = std::max(m_columnMax, sourceColumn);
    }
    m_bufferRows = 0;
}

void InputNode::ReadSourceRows(int32_t first, int32_t count) {
    const int32_t width = m_columnMax - m_columnMin + 1;
    m_buffer.resize(static_cast<size_t>(width) * static_cast<size_t>(count));
    std::string reason;
    if (!m_layer->ReadWindow(m_columnMin, first, width, count, m_buffer.data(), reason))
        throw EngineError(MessageKind::Io, "Unable to read grid row. %1%", {m_layer->Name().text + ": " + reason});
    m_bufferRow = first;
    m_bufferRows = count;
}

void InputNode::Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) {
    const AnalysisGrid& grid = ctx.Grid();
    const dravis::LayerInfo& info = m_layer->Info();
    out.Reset(row0, rows, grid.columns);
    std::fill(out.valid.begin(), out.valid.end(), uint8_t{0});
    std::fill(out.values.begin(), out.values.end(), 0.0);
    if (m_columnMax < m_columnMin) return;   // the input lies beside the window

    // The source row under each analysis row; -1 outside the window or the input.
    std::vector<int32_t>& sourceRows = m_sourceRows;
    sourceRows.assign(static_cast<size_t>(rows), -1);
    int32_t firstSource = info.rows, lastSource = -1;
    for (int32_t row = 0; row < rows; ++row) {
        const int32_t gridRow = row0 + row;
        if (gridRow < 0 || gridRow >= grid.rows) continue;
        const double source = std::floor((info.YMax() - grid.CellCentreY(gridRow)) / info.CellY());
        if (source < 0 || source >= info.rows) continue;
        const auto sourceRow = static_cast<int32_t>(source);
        sourceRows[static_cast<size_t>(row)] = sourceRow;
        firstSource = std::min(firstSource, sourceRow);
        lastSource = std::max(lastSource, sourceRow);
    }
    if (lastSource < firstSource) return;

    // One read for the strip unless the input is much finer than the analysis cells: then
    // only the rows that are used.
    const int32_t span = lastSource - firstSource + 1;
    const bool oneRead = span <= 2 * rows + 2;
    if (oneRead && !(m_bufferRows > 0 && firstSource >= m_bufferRow && lastSource < m_bufferRow + m_bufferRows))
        ReadSourceRows(firstSource, span);
    const size_t width = static_cast<size_t>(m_columnMax - m_columnMin + 1);
    for (int32_t row = 0; row < rows; ++row) {
        const int32_t sourceRow = sourceRows[static_cast<size_t>(row)];
        if (sourceRow < 0) continue;
        if (!oneRead && !(sourceRow >= m_bufferRow && sourceRow < m_bufferRow + m_bufferRows))
            ReadSourceRows(sourceRow, 1);
        const double* line = m_buffer.data() + static_cast<size_t>(sourceRow - m_bufferRow) * width;
        double* values = out.values.data() + out.Index(row, 0);
        uint8_t* valid = out.valid.data() + out.Index(row, 0);
        for (int32_t column = 0; column < grid.columns; ++column) {
            const int32_t sourceColumn = m_sourceColumn[static_cast<size_t>(column)];
            if (sourceColumn < 0) continue;
            const double value = line[sourceColumn - m_columnMin];
            if (IsNoData(value)) continue;
            values[column] = value;
            valid[column] = 1;
        }
    }
}

}  // namespace dalk::eval
