// The leaf node that reads a grid of the engine's own (a file or an in-memory raster)
// onto the analysis grid: each analysis cell takes the input cell under its centre
// (nearest neighbour by coordinates), and cells outside the input are NoData. Made by the
// statement runner's name resolver (runner.cpp); also reads the mask.
#pragma once

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/node.h"

namespace dalk::eval {

class InputNode final : public Node {
public:
    explicit InputNode(std::unique_ptr<dravis::DirectLayer> layer);
    CellKind type() const override { return m_layer->Info().isInteger ? CellKind::Int32 : CellKind::Float32; }
    std::string Name() const override { return m_layer->Name().text; }
    void Prepare(EvalContext& ctx) override;
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override;

    const dravis::DirectLayer& Layer() const { return *m_layer; }

private:
    bool IsNoData(double value) const;
    void ReadSourceRows(int32_t first, int32_t count);

    std::unique_ptr<dravis::DirectLayer> m_layer;
    std::vector<int32_t> m_sourceColumn;   // per analysis column, -1 outside the input
    std::vector<int32_t> m_sourceRows;     // per row of the strip being read
    int32_t m_columnMin = 0, m_columnMax = -1;
    std::vector<double> m_buffer;          // source rows [m_bufferRow, m_bufferRow + m_bufferRows)
    int32_t m_bufferRow = 0, m_bufferRows = 0;
    bool m_floatCells = false;
    float m_floatNoData = 0;
};

}  // namespace dalk::eval
