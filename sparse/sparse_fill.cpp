// Block loading and usage figures of the sparse rasters.
#include "sparse/sparse_fill.h"

#include <bit>
#include <cstring>

namespace Vu {

// Walks the block row by row and writes each cell whose mask bit is set into its 4x4 tile, found
// through the concrete raster type. A clear mask bit leaves the raster's cell as it was, so
// loading merges into existing tiles and never makes a cell NoData.
int64_t s_LoadSparseCells(ISparseRaster& raster, int64_t originColumn, int64_t originRow, int32_t width,
                          int32_t height, const void* values, const uint8_t* validMask) {
    // Null values are accepted only for an empty block, which returns 0 for a raster the dispatch
    // recognises.
    if (width < 0 || height < 0 || (!values && width > 0 && height > 0)) return -1;
    int64_t stored = 0;
    const CellPos<int32_t> size = raster.GetSize();
    const bool ours = SparseRasterDispatch(raster, [&](auto& concrete) {
        using Raster = std::decay_t<decltype(concrete)>;
        using T = typename Raster::Cell;
        const T* cells = static_cast<const T*>(values);
        for (int64_t row = 0; row < height; ++row) {
            const int64_t rasterRow = originRow + row;
            if (rasterRow < 0 || rasterRow >= size.y) continue;
            // Cells of one tile row come four at a time: look the tile up once for them.
            typename Raster::Key lastKey{};
            typename Raster::Tile* tile = nullptr;
            for (int64_t column = 0; column < width; ++column) {
                // The mask runs on across rows without padding: at width 10, row 1, column 2 is
                // cell 12, byte 1, bit index 4.
                const int64_t cell = row * width + column;
                if (!(validMask[cell >> 3] & s_Bit[cell & 7])) continue;
                const int64_t rasterColumn = originColumn + column;
                if (rasterColumn < 0 || rasterColumn >= size.x) continue;
                typename Raster::Key key;
                if (!Raster::TileKeyOf(rasterColumn, rasterRow, key)) continue;
                // lastKey starts as (0, 0), itself a real tile key, so the null test is what
                // forces the first lookup. A new tile may move the others in memory; the old
                // pointer is replaced in the same step.
                if (!tile || !(key == lastKey)) {
                    tile = &concrete.TileAt(key);
                    lastKey = key;
                }
                // Raster column 6, row 5 lies in tile (1, 1) at index 1 * 4 + 2 = 6.
                const int index = Raster::TileCellIndex(rasterColumn, rasterRow);
                tile->values[index] = cells[cell];
                tile->validBits[index >> 3] |= s_Bit[index & 7];
                ++stored;
            }
        }
    });
    return ours ? stored : -1;
}

// Resets usage first, so an unrecognised raster leaves zeros. The cast only satisfies the
// dispatch's signature; the lambda takes the raster as const.
bool s_GetSparseRasterUsage(const ISparseRaster& raster, SparseRasterUsage& usage) {
    usage = {};
    return SparseRasterDispatch(const_cast<ISparseRaster&>(raster), [&](const auto& concrete) {
        usage.tiles = static_cast<int64_t>(concrete.m_tiles.size());
        // Counts reserved capacity, so the figure does not drop when the raster is cleared.
        usage.bytes = static_cast<int64_t>(concrete.m_tiles.memory_bytes());
        for (const auto& [key, tile] : concrete.m_tiles)
            usage.validCells += std::popcount(tile.validBits[0]) + std::popcount(tile.validBits[1]);
    });
}

}  // namespace Vu
