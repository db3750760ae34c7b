// The leaf node that reads a grid of the engine's own (a file or an in-memory raster)
// onto the analysis grid: each analysis cell takes the input cell under its centre
// (nearest neighbour by coordinates), and cells outside the input are NoData. Made by the
// statement runner's name resolver (runner.cpp); also reads the mask.
//
// Nodes that name one dataset share one InputSource, which holds the input's rows a row of
// blocks at a time in its stored cell type, so each block is read once per statement.
#pragma once

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/node.h"

namespace dalk::eval {

class InputSource {
public:
    explicit InputSource(std::unique_ptr<dravis::DirectLayer> layer);
    const dravis::DirectLayer& Layer() const { return *m_layer; }
    // Source columns [first, last] are the ones the statement uses (set once per statement).
    void UseColumns(int32_t first, int32_t last);
    int32_t FirstColumn() const { return m_firstColumn; }
    // The stored cells of a source row, columns FirstColumn() on; throws EngineError on a
    // failed read.
    const uint8_t* Row(int32_t sourceRow);
    // Cells [column, column + width) of rows [row, row + height) on the source's own grid,
    // row by row, with the NoData rule of Row (for point reads that do not go through the
    // analysis grid); throws EngineError on a failed read. The window must lie inside.
    void ReadOwnCells(int32_t column, int32_t row, int32_t width, int32_t height, double* values, uint8_t* valid);

private:
    struct Slot {
        int32_t firstRow = -1;
        int32_t rows = 0;
        std::vector<uint8_t> cells;
        uint64_t lastUse = 0;
    };
    std::unique_ptr<dravis::DirectLayer> m_layer;
    int32_t m_firstColumn = 0, m_lastColumn = -1;
    int32_t m_cellBytes = 4;
    Slot m_slots[2];   // two rows of blocks, so a focal halo across a block edge does not thrash
    uint64_t m_uses = 0;
};

class InputNode final : public Node, public LeafMask {
public:
    explicit InputNode(std::shared_ptr<InputSource> source);
    CellKind type() const override { return m_source->Layer().Info().isInteger ? CellKind::Int32 : CellKind::Float32; }
    bool IsLocal() const override { return true; }
    std::string Name() const override { return m_source->Layer().Name().text; }
    void Prepare(EvalContext& ctx) override;
    void ReadsOverlappingStrips() override { MaskOverlappingStrips(); }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override;

    const dravis::DirectLayer& Layer() const { return m_source->Layer(); }
    InputSource& Source() { return *m_source; }

private:
    std::shared_ptr<InputSource> m_source;
    std::vector<int32_t> m_sourceColumn;   // per analysis column, relative to the source's first column; -1 outside
    bool m_contiguous = false;             // analysis column c reads source column c + m_offset, all inside
    int32_t m_offset = 0;
    bool m_any = false;
};

}  // namespace dalk::eval
