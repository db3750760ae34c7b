// Sparse raster: a full cursor walk over 8000 x 8000 float rasters at 1, 5, 50 and 100 % of
// cells valid (cells drawn at random, so at 1 % about 15 % of the tiles exist), against
// rendering the same blocks (values and validity mask) from a dense in-memory array into the
// same host pixel block, which is what a caller holding the raster densely would do; and
// against walking every tile for every block, the cost of a cursor without a tile index.
// Also the and-not mask of two rasters of 10^6 tiles each, half of whose keys meet.
// At the end the ratios to the dense render are printed.
#include "sparse/sparse_cursor.h"
#include "sparse/sparse_operation.h"

#include "platform/host/clsids.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/variant.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSide = 8000;
constexpr int32_t kBlock = 512;
using Raster = Vu::SparseRaster<float, uint16_t>;

struct Data {
    std::unique_ptr<Raster> sparse;
    std::vector<float> values;     // dense copy, row-major
    std::vector<uint8_t> validity;  // one byte per cell
};

const Data& DataOf(int percent) {
    static std::map<int, Data> cache;
    auto found = cache.find(percent);
    if (found != cache.end()) return found->second;
    Data& data = cache[percent];
    data.sparse = std::make_unique<Raster>(WKSEnvelope{0.0, 0.0, double{kSide}, double{kSide}}, Vu::CellPos<int32_t>{kSide, kSide});
    data.values.assign(size_t{kSide} * kSide, 0.0f);
    data.validity.assign(size_t{kSide} * kSide, 0);
    std::mt19937 random(static_cast<uint32_t>(percent));
    std::uniform_int_distribution<int> hundred(0, 99);
    for (int64_t row = 0; row < kSide; ++row) {
        for (int64_t column = 0; column < kSide; ++column) {
            if (hundred(random) >= percent) continue;
            const float value = static_cast<float>(row * 3 + column);
            data.sparse->SetCell(column, row, value);
            data.values[row * kSide + column] = value;
            data.validity[row * kSide + column] = 1;
        }
    }
    return data;
}

struct BlockArrays {
    ComPtr<IPixelBlock3> block;
    float* pixels = nullptr;
    uint8_t* mask = nullptr;
};

BlockArrays MakeBlock() {
    BlockArrays arrays;
    ComPtr<IPixelBlockShape> shape;
    YbCreateInstance(dalk::host::CLSID_PixelBlock, shape.GetAddressOf());
    shape->Reshape(1, kBlock, kBlock, PT_FLOAT);
    shape.As(arrays.block);
    Variant pixels, mask;
    arrays.block->get_PixelDataByRef(0, &pixels);
    arrays.block->get_NoDataMaskByRef(0, &mask);
    arrays.pixels = static_cast<float*>(dalk::host::PlaneArrayOf(pixels)->pvData);
    arrays.mask = static_cast<uint8_t*>(dalk::host::PlaneArrayOf(mask)->pvData);
    return arrays;
}

void SparseWalk(benchmark::State& state) {
    const Data& data = DataOf(static_cast<int>(state.range(0)));
    int64_t blocks = 0;
    for (auto _ : state) {
        auto cursor = data.sparse->CreateCursor({kBlock, kBlock}, WKSPoint{0.0, double{kSide}}, {kBlock, kBlock});
        while (cursor->IsValid()) {
            ++blocks;
            cursor->Next();
        }
    }
    state.counters["tiles"] = static_cast<double>(data.sparse->m_tiles.size());
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
}

// The same blocks from the dense arrays: rows of values, mask bits packed from validity.
void DenseRender(benchmark::State& state) {
    const Data& data = DataOf(static_cast<int>(state.range(0)));
    BlockArrays block = MakeBlock();
    for (auto _ : state) {
        for (int32_t blockRow = 0; blockRow < kSide; blockRow += kBlock) {
            for (int32_t blockColumn = 0; blockColumn < kSide; blockColumn += kBlock) {
                std::memset(block.mask, 0, size_t{kBlock} * kBlock / 8);
                for (int32_t row = 0; row < kBlock && blockRow + row < kSide; ++row) {
                    const int32_t columns = std::min(kBlock, kSide - blockColumn);
                    const size_t source = size_t(blockRow + row) * kSide + blockColumn;
                    std::memcpy(block.pixels + size_t(row) * kBlock, data.values.data() + source, columns * sizeof(float));
                    const uint8_t* valid = data.validity.data() + source;
                    uint8_t* maskRow = block.mask + size_t(row) * kBlock / 8;
                    for (int32_t column = 0; column < columns; ++column)
                        maskRow[column >> 3] |= static_cast<uint8_t>(valid[column] << (7 - (column & 7)));
                }
                benchmark::DoNotOptimize(block.pixels);
                benchmark::ClobberMemory();
            }
        }
    }
}

// Every tile tried against every block, rendering those that meet it.
void EveryTileWalk(benchmark::State& state) {
    const Data& data = DataOf(static_cast<int>(state.range(0)));
    BlockArrays block = MakeBlock();
    for (auto _ : state) {
        for (int32_t blockRow = 0; blockRow < kSide; blockRow += kBlock) {
            for (int32_t blockColumn = 0; blockColumn < kSide; blockColumn += kBlock) {
                std::memset(block.mask, 0, size_t{kBlock} * kBlock / 8);
                for (const auto& [key, tile] : data.sparse->m_tiles) {
                    const int32_t dx = key.x * 4 - blockColumn, dy = key.y * 4 - blockRow;
                    if (dx <= -4 || dy <= -4 || dx >= kBlock || dy >= kBlock) continue;
                    for (int tileRow = 0; tileRow < 4; ++tileRow) {
                        std::memcpy(block.pixels + size_t(dy + tileRow) * kBlock + dx, tile.values + 4 * tileRow, 16);
                        for (int tileColumn = 0; tileColumn < 4; ++tileColumn) {
                            const int bit = tileRow * 4 + tileColumn;
                            if (!(tile.validBits[bit >> 3] & Vu::s_Bit[bit & 7])) continue;
                            const size_t cell = size_t(dy + tileRow) * kBlock + dx + tileColumn;
                            block.mask[cell >> 3] |= Vu::s_Bit[cell & 7];
                        }
                    }
                }
                benchmark::ClobberMemory();
            }
        }
    }
}

void AndNotMask(benchmark::State& state) {
    constexpr int32_t kTiles = 1000000;
    const WKSEnvelope envelope{0.0, 0.0, 8000.0, 8000.0};
    std::shared_ptr<Vu::ISparseRaster> target = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelFloat), envelope, {8000, 8000});
    std::shared_ptr<Vu::ISparseRaster> mask = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), envelope, {8000, 8000});
    auto& targetTiles = dynamic_cast<Raster&>(*target);
    auto& maskTiles = dynamic_cast<Vu::SparseRaster<uint8_t, uint16_t>&>(*mask);
    // Tiles of a 2000-wide tile grid: the mask's rows start half-way into the target's.
    for (int32_t tile = 0; tile < kTiles; ++tile) {
        auto& t = targetTiles.TileAt({static_cast<uint16_t>(tile % 2000), static_cast<uint16_t>(tile / 2000)});
        t.validBits[0] = t.validBits[1] = 0xFF;
        const int32_t shifted = tile + kTiles / 2;
        auto& m = maskTiles.TileAt({static_cast<uint16_t>(shifted % 2000), static_cast<uint16_t>(shifted / 2000)});
        m.validBits[0] = 0x81;
        m.validBits[1] = 0x18;
    }
    for (auto _ : state) Vu::SparseRasterOperation::AndNotMask(target, mask);
    state.counters["tiles"] = kTiles;
}

BENCHMARK(SparseWalk)->Arg(1)->Arg(5)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(DenseRender)->Arg(1)->Arg(5)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(EveryTileWalk)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(AndNotMask)->Unit(benchmark::kMillisecond);

// Keeps each run's time so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (int percent : {1, 5, 50, 100}) {
            const std::string arg = "/" + std::to_string(percent);
            auto sparse = m_times.find("SparseWalk" + arg), dense = m_times.find("DenseRender" + arg);
            if (sparse == m_times.end() || dense == m_times.end()) continue;
            std::printf("fill %3d %%: sparse walk / dense render = %.2f\n", percent, sparse->second / dense->second);
            auto everyTile = m_times.find("EveryTileWalk" + arg + "/iterations:1");
            if (everyTile != m_times.end())
                std::printf("fill %3d %%: every-tile walk / sparse walk = %.1f\n", percent, everyTile->second / sparse->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
