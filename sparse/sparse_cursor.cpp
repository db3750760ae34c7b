// The block cursor of the sparse raster (see sparse_cursor.h) for the 16 raster instances.
#include "sparse/sparse_cursor.h"

#include "platform/host/clsids.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/variant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace Vu {

namespace {

constexpr DWORD kClassContext = 23;

[[noreturn]] void Fail(HRESULT hr) { throw LONG{hr}; }

// Remainder that takes the sign of the divisor, so that value - FloorMod(value, period) is
// the grid line at or before value, also for negative values.
int64_t FloorMod(int64_t value, int64_t period) {
    const int64_t remainder = value % period;
    return remainder < 0 ? remainder + period : remainder;
}

int64_t FloorDiv(int64_t value, int64_t divisor) {
    return (value - FloorMod(value, divisor)) / divisor;
}

// A grid offset in whole cells, rounded to the nearest cell (halves upward). Truncating
// instead would shift every grid left of or below the raster origin by one cell.
int64_t CellOffset(double distance, double cellSize) {
    const double offset = std::floor(distance / cellSize + 0.5);
    if (!std::isfinite(offset) || offset < std::numeric_limits<int32_t>::min() ||
        offset > std::numeric_limits<int32_t>::max())
        Fail(E_INVALIDARG);  // empty envelope or size, or an anchor out of reach
    return static_cast<int64_t>(offset);
}

bool FitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Whether truncating `value` toward zero gives a signed 32-bit number (false for NaN).
bool FitsInt32Double(double value) { return value > -2147483649.0 && value < 2147483648.0; }

template <class Interface>
ComPtr<Interface> CreateHostObject(const CLSID& clsid) {
    ComPtr<IUnknown> object;
    if (FAILED(YbCreateInstance(clsid, nullptr, kClassContext, uuidof<IUnknown>(), object.AsVoid())) || !object)
        Fail(E_FAIL);
    ComPtr<Interface> wanted;
    if (FAILED(object.As(wanted)) || !wanted) Fail(E_FAIL);
    return wanted;
}

// The writable data of a plane array with at least `count` elements of `elementSize` bytes.
void* PlaneData(const VARIANT& plane, size_t elementSize, int64_t count) {
    SAFEARRAY* array = dalk::host::PlaneArrayOf(plane);
    if (!array || !array->pvData || array->cbElements != elementSize || array->cDims < 1 || array->cDims > 2)
        return nullptr;
    int64_t elements = 1;
    for (USHORT dimension = 0; dimension < array->cDims; ++dimension) elements *= array->rgsabound[dimension].cElements;
    return elements >= count ? array->pvData : nullptr;
}

// Ors the four mask bits of one tile row (most significant = leftmost cell) into the block
// mask at cell index `cell`.
inline void OrNibble(uint8_t* mask, int64_t cell, unsigned nibble) {
    uint8_t* byte = mask + (cell >> 3);
    const int shift = static_cast<int>(cell & 7);
    if (shift <= 4) {
        byte[0] |= static_cast<uint8_t>(nibble << (4 - shift));
    } else {
        byte[0] |= static_cast<uint8_t>(nibble >> (shift - 4));
        byte[1] |= static_cast<uint8_t>(nibble << (12 - shift));
    }
}

}  // namespace

template <class T, class Index, class Traits>
class SparseRaster<T, Index, Traits>::SparseRasterCursor final : public ISparseRasterCursor {
public:
    SparseRasterCursor(SparseRaster& raster, CellPos<Index> blockSize, const WKSPoint& anchor, CellPos<Index> alignment)
        : m_raster(&raster), m_rasterOwner(raster.weak_from_this()), m_tracksOwner(!m_rasterOwner.expired()) {
        // A block or period of 0 would never move the walk on or divide by zero.
        if (static_cast<int64_t>(blockSize.x) <= 0 || static_cast<int64_t>(blockSize.y) <= 0 ||
            static_cast<int64_t>(alignment.x) <= 0 || static_cast<int64_t>(alignment.y) <= 0)
            Fail(E_INVALIDARG);
        const int64_t roundedWidth = (static_cast<int64_t>(blockSize.x) + 3) / 4 * 4;
        const int64_t roundedHeight = (static_cast<int64_t>(blockSize.y) + 3) / 4 * 4;
        if (!FitsInt32(roundedWidth) || !FitsInt32(roundedHeight)) Fail(E_INVALIDARG);
        m_blockWidth = static_cast<int32_t>(roundedWidth);
        m_blockHeight = static_cast<int32_t>(roundedHeight);

        m_point = CreateHostObject<IPnt>(dalk::host::CLSID_Point);
        m_pixelBlock = CreateHostObject<IPixelBlock>(dalk::host::CLSID_PixelBlock);
        if (FAILED(m_pixelBlock.As(m_pixelBlock3)) || !m_pixelBlock3) Fail(E_FAIL);
        if (FAILED(m_pixelBlock.As(m_shape)) || !m_shape) Fail(E_FAIL);

        Key lower, upper;
        raster.GetExtent(lower, upper);
        m_upperX = upper.x;
        m_upperY = upper.y;
        const WKSEnvelope envelope = raster.GetEnvelope();
        const CellPos<int32_t> size = raster.GetSize();
        m_hasTiles = !raster.m_tiles.empty();
        if (m_hasTiles) {
            // The raster's column 0 lies on column columnOffset of the grid anchored at the
            // anchor, its row 0 on row rowOffset (rows counting downward).
            const int64_t columnOffset = CellOffset(envelope.XMin - anchor.X, envelope.Width() / size.x);
            const int64_t rowOffset = CellOffset(anchor.Y - envelope.YMax, envelope.Height() / size.y);
            m_firstColumn = AlignedStart(lower.x, columnOffset, alignment.x);
            m_firstRow = AlignedStart(lower.y, rowOffset, alignment.y);
            if (!FitsInt32(m_firstColumn) || !FitsInt32(m_firstRow)) Fail(E_INVALIDARG);
            m_blockColumn = m_firstColumn - m_blockWidth;
            m_blockRow = m_firstRow;
        }

        if (FAILED(m_shape->Reshape(1, m_blockWidth, m_blockHeight, static_cast<rstPixelType>(Traits::pixelType))))
            Fail(E_FAIL);
        if (m_hasTiles) IndexTiles(raster);
        Next();
    }

    bool IsValid() const override { return m_valid; }

    bool Next() override {
        if (!m_hasTiles || m_finished) return m_valid = false;  // a finished walk stays finished
        std::shared_ptr<const SparseRaster> alive;
        if (m_tracksOwner && !(alive = m_rasterOwner.lock())) Fail(E_UNEXPECTED);  // the raster is gone

        m_blockColumn += m_blockWidth;
        if (m_blockColumn >= m_upperX) {
            m_blockColumn = m_firstColumn;
            m_blockRow += m_blockHeight;
            if (m_blockRow >= m_upperY) {
                m_finished = true;
                return m_valid = false;
            }
        }
        HRESULT hr = m_point->SetCoords(static_cast<double>(m_blockColumn), static_cast<double>(m_blockRow));
        if (FAILED(hr)) Fail(hr);
        double pointX = 0, pointY = 0;
        m_point->get_X(&pointX);
        m_point->get_Y(&pointY);
        if (!FitsInt32Double(pointX) || !FitsInt32Double(pointY)) Fail(E_FAIL);  // not a cell position
        const int64_t originX = static_cast<int32_t>(pointX);
        const int64_t originY = static_cast<int32_t>(pointY);

        LONG width = 0, height = 0;
        m_pixelBlock3->get_Width(&width);
        m_pixelBlock3->get_Height(&height);
        uint8_t* mask = nullptr;
        T* pixels = nullptr;
        {
            Variant pixelArray, maskArray;
            m_pixelBlock3->get_PixelDataByRef(0, &pixelArray);
            m_pixelBlock3->get_NoDataMaskByRef(0, &maskArray);
            const LONG arraysCheck = GEOUTIL_CheckPBVariants(&pixelArray, &maskArray);
            if (arraysCheck < 0) Fail(arraysCheck);
            const int64_t cells = static_cast<int64_t>(width) * height;
            pixels = static_cast<T*>(width > 0 && height > 0 ? PlaneData(pixelArray, sizeof(T), cells) : nullptr);
            mask = static_cast<uint8_t*>(pixels ? PlaneData(maskArray, 1, dalk::host::MaskBytes(width, height)) : nullptr);
            if (!pixels || !mask) Fail(E_FAIL);  // the arrays are not of the block's shape
            // The arrays belong to the block; the by-reference VARIANTs only point at them.
        }
        std::memset(mask, 0, static_cast<size_t>(dalk::host::MaskBytes(width, height)));

        if (width == m_blockWidth && height == m_blockHeight && originX == m_blockColumn && originY == m_blockRow) {
            RenderIndexed(pixels, mask);
        } else {
            // Someone reshaped the block or the point answers other coordinates: the index
            // does not fit, so every tile is tried as it stands.
            for (const auto& entry : m_raster->m_tiles) RenderTile(entry, originX, originY, width, height, pixels, mask);
        }
        return m_valid = true;
    }

    HRESULT GetPixelBlock(IPixelBlock** block) const override {
        if (!block) return E_POINTER;
        *block = m_pixelBlock.Get();
        (*block)->AddRef();
        return S_OK;
    }
    HRESULT GetPoint(IPnt** point) const override {
        if (!point) return E_POINTER;
        *point = m_point.Get();
        (*point)->AddRef();
        return S_OK;
    }
    CellPos<int32_t> GetBlockSize() const override { return {m_blockWidth, m_blockHeight}; }

private:
    using Entry = typename TileMap::value_type;

    // The first aligned cell at or before `lowest` on a grid of `period` cells whose line 0
    // lies `offset` cells before the raster's cell 0.
    static int64_t AlignedStart(int64_t lowest, int64_t offset, int64_t period) {
        const int64_t onGrid = lowest + offset;
        return onGrid - FloorMod(onGrid, period) - offset;
    }

    // The blocks along one axis that a tile reaches: blocks of `size` cells from cell `first`,
    // `count` of them. A tile outside them all gives an empty span (first > last).
    class BlockSpan {
    public:
        BlockSpan(int64_t first, int64_t size, int64_t count, const TileMap& tiles, bool alongX)
            : m_first(first), m_size(size), m_count(count) {
            if (tiles.empty()) return;
            int64_t lowest = std::numeric_limits<int64_t>::max(), highest = std::numeric_limits<int64_t>::min();
            for (size_t position = 0; position < tiles.size(); ++position) {
                const int64_t tile = alongX ? tiles.key_at(position).x : tiles.key_at(position).y;
                lowest = std::min(lowest, tile);
                highest = std::max(highest, tile);
            }
            if (static_cast<uint64_t>(highest - lowest) > 4 * static_cast<uint64_t>(tiles.size()) + 4096) return;
            m_tableStart = lowest;
            m_table.resize(static_cast<size_t>(highest - lowest + 1));
            for (int64_t tile = lowest; tile <= highest; ++tile) m_table[static_cast<size_t>(tile - lowest)] = Compute(tile);
        }
        std::pair<int64_t, int64_t> Of(int64_t tile) const {
            if (!m_table.empty()) {
                const auto& span = m_table[static_cast<size_t>(tile - m_tableStart)];
                return {span.first, span.second};
            }
            return Compute(tile);
        }

    private:
        std::pair<int64_t, int64_t> Compute(int64_t tile) const {
            const int64_t start = tile * 4 - m_first;
            return {std::max<int64_t>(0, FloorDiv(start, m_size)), std::min<int64_t>(m_count - 1, FloorDiv(start + 3, m_size))};
        }
        int64_t m_first, m_size, m_count;
        int64_t m_tableStart = 0;
        std::vector<std::pair<int32_t, int32_t>> m_table;
    };

    // Lists the tiles of every block, block after block in walk order, by one counting sort
    // over the tiles' positions in the map. A tile reaches at most two block rows and two
    // block columns, since blocks are multiples of 4 cells, and is listed in each block.
    void IndexTiles(const SparseRaster& raster) {
        m_blockColumns = std::max<int64_t>(1, FloorDiv(m_upperX - m_firstColumn + m_blockWidth - 1, m_blockWidth));
        m_blockRows = std::max<int64_t>(1, FloorDiv(m_upperY - m_firstRow + m_blockHeight - 1, m_blockHeight));
        const TileMap& tiles = raster.m_tiles;
        if (tiles.size() > std::numeric_limits<uint32_t>::max() / 4) Fail(E_OUTOFMEMORY);  // positions are 32-bit
        const uint64_t blocks = static_cast<uint64_t>(m_blockColumns) * static_cast<uint64_t>(m_blockRows);
        m_byBlock = blocks <= 4 * static_cast<uint64_t>(tiles.size()) + 4096;
        // First and last block column of every tile column (rows likewise), looked up per
        // tile rather than divided out; a table only where it is no longer than the tiles.
        const BlockSpan columns(m_firstColumn, m_blockWidth, m_blockColumns, tiles, true);
        const BlockSpan rows(m_firstRow, m_blockHeight, m_blockRows, tiles, false);
        // Calls add(block, position) for each block that tile `position` reaches.
        auto forEachBlock = [&](auto&& add) {
            for (size_t position = 0; position < tiles.size(); ++position) {
                const Key& key = tiles.key_at(position);
                const auto [firstColumn, lastColumn] = columns.Of(key.x);
                const auto [firstRow, lastRow] = rows.Of(key.y);
                for (int64_t row = firstRow; row <= lastRow; ++row)
                    for (int64_t column = firstColumn; column <= lastColumn; ++column)
                        add(static_cast<uint64_t>(row * m_blockColumns + column), static_cast<uint32_t>(position));
            }
        };
        if (m_byBlock) {
            m_blockStarts.assign(static_cast<size_t>(blocks) + 1, 0);
            forEachBlock([&](uint64_t block, uint32_t) { ++m_blockStarts[block + 1]; });
            for (size_t block = 1; block < m_blockStarts.size(); ++block) m_blockStarts[block] += m_blockStarts[block - 1];
            m_tileOrder.resize(m_blockStarts.back());
            std::vector<uint32_t> next(m_blockStarts.begin(), m_blockStarts.end() - 1);
            forEachBlock([&](uint64_t block, uint32_t position) { m_tileOrder[next[block]++] = position; });
        } else {
            // Few tiles spread over a huge block grid: sort (block, position) pairs instead of
            // keeping a counter per block.
            forEachBlock([&](uint64_t block, uint32_t position) { m_sparseOrder.push_back({block, position}); });
            std::sort(m_sparseOrder.begin(), m_sparseOrder.end());
        }
    }

    void RenderIndexed(T* pixels, uint8_t* mask) {
        const uint64_t block = static_cast<uint64_t>((m_blockRow - m_firstRow) / m_blockHeight) * m_blockColumns +
                               static_cast<uint64_t>((m_blockColumn - m_firstColumn) / m_blockWidth);
        const TileMap& tiles = m_raster->m_tiles;
        if (m_byBlock) {
            for (uint32_t at = m_blockStarts[block]; at < m_blockStarts[block + 1]; ++at)
                RenderTile(tiles[m_tileOrder[at]], m_blockColumn, m_blockRow, m_blockWidth, m_blockHeight, pixels, mask);
            return;
        }
        // Blocks come in increasing order, so the sorted pairs are consumed front to back.
        while (m_sparseNext < m_sparseOrder.size() && m_sparseOrder[m_sparseNext].first < block) ++m_sparseNext;
        for (; m_sparseNext < m_sparseOrder.size() && m_sparseOrder[m_sparseNext].first == block; ++m_sparseNext)
            RenderTile(tiles[m_sparseOrder[m_sparseNext].second], m_blockColumn, m_blockRow, m_blockWidth, m_blockHeight,
                       pixels, mask);
    }

    static void RenderTile(const Entry& entry, int64_t originX, int64_t originY, int64_t width, int64_t height,
                           T* pixels, uint8_t* mask) {
        const Tile& tile = entry.second;
        const int64_t dx = static_cast<int64_t>(entry.first.x) * 4 - originX;
        const int64_t dy = static_cast<int64_t>(entry.first.y) * 4 - originY;
        if (dx <= -4 || dy <= -4 || dx >= width || dy >= height) return;
        if (dx >= 0 && dy >= 0 && dx + 3 < width && dy + 3 < height) {
            // Inside: rows of four values, valid or not; the mask takes the tile's bits.
            for (int tileRow = 0; tileRow < 4; ++tileRow) {
                const int64_t cell = (dy + tileRow) * width + dx;
                std::memcpy(pixels + cell, tile.values + 4 * tileRow, 4 * sizeof(T));
                const unsigned bits = tile.validBits[tileRow >> 1];
                const unsigned nibble = (tileRow & 1) ? (bits & 0x0Fu) : (bits >> 4);
                if (nibble) OrNibble(mask, cell, nibble);
            }
            return;
        }
        // Straddling the block's edge: only valid cells inside the block are written.
        const int rowEnd = static_cast<int>(std::min<int64_t>(4, height - dy));
        const int columnEnd = static_cast<int>(std::min<int64_t>(4, width - dx));
        for (int tileRow = static_cast<int>(std::max<int64_t>(0, -dy)); tileRow < rowEnd; ++tileRow) {
            for (int tileColumn = static_cast<int>(std::max<int64_t>(0, -dx)); tileColumn < columnEnd; ++tileColumn) {
                const int bit = tileRow * 4 + tileColumn;
                if (!(tile.validBits[bit >> 3] & s_Bit[bit & 7])) continue;
                const int64_t cell = (dy + tileRow) * width + dx + tileColumn;
                pixels[cell] = tile.values[bit];
                mask[cell >> 3] |= s_Bit[cell & 7];
            }
        }
    }

    // Released in reverse order: the sizing interface, IPixelBlock3, the block, the point.
    ComPtr<IPnt> m_point;
    ComPtr<IPixelBlock> m_pixelBlock;
    ComPtr<IPixelBlock3> m_pixelBlock3;
    ComPtr<IPixelBlockShape> m_shape;

    const SparseRaster* m_raster;
    // Set when the raster lives in a shared_ptr: Next then refuses to run after it is gone.
    std::weak_ptr<const SparseRaster> m_rasterOwner;
    bool m_tracksOwner;

    bool m_hasTiles = false;
    bool m_valid = true;
    bool m_finished = false;
    int32_t m_blockWidth = 0;
    int32_t m_blockHeight = 0;
    int64_t m_upperX = 0;
    int64_t m_upperY = 0;
    int64_t m_firstColumn = 0;
    int64_t m_firstRow = 0;
    int64_t m_blockColumn = 0;  // origin of the current block in the raster's cell grid
    int64_t m_blockRow = 0;

    // Tile positions in the map, block by block: either counted (m_blockStarts[b] to
    // m_blockStarts[b + 1] in m_tileOrder) or, for a huge block grid, sorted pairs.
    int64_t m_blockColumns = 0;
    int64_t m_blockRows = 0;
    bool m_byBlock = true;
    std::vector<uint32_t> m_blockStarts;
    std::vector<uint32_t> m_tileOrder;
    std::vector<std::pair<uint64_t, uint32_t>> m_sparseOrder;
    size_t m_sparseNext = 0;
};

template <class T, class Index, class Traits>
std::shared_ptr<ISparseRasterCursor> SparseRaster<T, Index, Traits>::CreateCursor(CellPos<Index> blockSize,
                                                                                 const WKSPoint& anchor,
                                                                                 CellPos<Index> alignment) {
    return std::make_shared<SparseRasterCursor>(*this, blockSize, anchor, alignment);
}

#define DALK_SPARSE_CURSOR(T, Index)                                                              \
    template class SparseRaster<T, Index>::SparseRasterCursor;                                    \
    template std::shared_ptr<ISparseRasterCursor> SparseRaster<T, Index>::CreateCursor(CellPos<Index>, \
                                                                                       const WKSPoint&, CellPos<Index>);
#define DALK_SPARSE_CURSORS(T) DALK_SPARSE_CURSOR(T, uint16_t) DALK_SPARSE_CURSOR(T, int32_t)
DALK_SPARSE_CURSORS(uint8_t)
DALK_SPARSE_CURSORS(int8_t)
DALK_SPARSE_CURSORS(uint16_t)
DALK_SPARSE_CURSORS(int16_t)
DALK_SPARSE_CURSORS(uint32_t)
DALK_SPARSE_CURSORS(int32_t)
DALK_SPARSE_CURSORS(float)
DALK_SPARSE_CURSORS(double)
#undef DALK_SPARSE_CURSORS
#undef DALK_SPARSE_CURSOR

}  // namespace Vu
