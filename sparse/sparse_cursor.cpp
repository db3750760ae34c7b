// The block cursor of the sparse raster (see sparse_cursor.h) for the 16 raster instances.
#include "sparse/sparse_cursor.h"

#include "platform/host/clsids.h"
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
    // One tile in one block row: the block row and the first block column it reaches.
    struct IndexEntry {
        uint32_t blockRow;
        uint32_t blockColumn;
        const Entry* tile;
    };

    // The first aligned cell at or before `lowest` on a grid of `period` cells whose line 0
    // lies `offset` cells before the raster's cell 0.
    static int64_t AlignedStart(int64_t lowest, int64_t offset, int64_t period) {
        const int64_t onGrid = lowest + offset;
        return onGrid - FloorMod(onGrid, period) - offset;
    }

    // Sorts the tiles by (block row, first block column) in linear time: a tile spans at most
    // two block rows and two block columns, since blocks are multiples of 4 cells.
    void IndexTiles(const SparseRaster& raster) {
        m_blockColumns = std::max<int64_t>(1, FloorDiv(m_upperX - m_firstColumn + m_blockWidth - 1, m_blockWidth));
        m_blockRows = std::max<int64_t>(0, FloorDiv(m_upperY - m_firstRow + m_blockHeight - 1, m_blockHeight));
        std::vector<IndexEntry> entries;
        entries.reserve(raster.m_tiles.size() + raster.m_tiles.size() / 4 + 1);
        for (const Entry& entry : raster.m_tiles) {
            const int64_t left = static_cast<int64_t>(entry.first.x) * 4 - m_firstColumn;
            const int64_t top = static_cast<int64_t>(entry.first.y) * 4 - m_firstRow;
            const int64_t firstColumn = std::max<int64_t>(0, FloorDiv(left, m_blockWidth));
            if (left + 3 < 0 || firstColumn >= m_blockColumns) continue;
            const int64_t firstRow = std::max<int64_t>(0, FloorDiv(top, m_blockHeight));
            const int64_t lastRow = std::min<int64_t>(m_blockRows - 1, FloorDiv(top + 3, m_blockHeight));
            for (int64_t row = firstRow; row <= lastRow; ++row)
                entries.push_back({static_cast<uint32_t>(row), static_cast<uint32_t>(firstColumn), &entry});
        }
        const size_t count = entries.size();
        if (static_cast<uint64_t>(m_blockColumns + m_blockRows) <= 4 * static_cast<uint64_t>(count) + 4096) {
            // Two stable counting sorts, by column and then by row.
            std::vector<IndexEntry> byColumn(count);
            CountingSort(entries, byColumn, m_blockColumns, [](const IndexEntry& e) { return e.blockColumn; });
            CountingSort(byColumn, entries, m_blockRows, [](const IndexEntry& e) { return e.blockRow; });
        } else {
            // Few tiles spread over a huge grid: counters per block row would cost more.
            std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
                return a.blockRow != b.blockRow ? a.blockRow < b.blockRow : a.blockColumn < b.blockColumn;
            });
        }
        m_index = std::move(entries);
    }

    template <class KeyOf>
    static void CountingSort(const std::vector<IndexEntry>& from, std::vector<IndexEntry>& to, int64_t buckets, KeyOf keyOf) {
        std::vector<uint32_t> starts(static_cast<size_t>(buckets) + 1, 0);
        for (const IndexEntry& entry : from) ++starts[keyOf(entry) + 1];
        for (size_t bucket = 1; bucket < starts.size(); ++bucket) starts[bucket] += starts[bucket - 1];
        for (const IndexEntry& entry : from) to[starts[keyOf(entry)]++] = entry;
    }

    // Renders the indexed tiles that reach the current block: those whose first block column
    // is this one or the one before.
    void RenderIndexed(T* pixels, uint8_t* mask) {
        const uint32_t blockRow = static_cast<uint32_t>((m_blockRow - m_firstRow) / m_blockHeight);
        const uint32_t blockColumn = static_cast<uint32_t>((m_blockColumn - m_firstColumn) / m_blockWidth);
        if (blockColumn == 0 || blockRow != m_indexRow) {
            // A new block row: index entries of earlier rows are done with.
            while (m_rowBegin < m_index.size() && m_index[m_rowBegin].blockRow < blockRow) ++m_rowBegin;
            m_rowEnd = m_rowBegin;
            while (m_rowEnd < m_index.size() && m_index[m_rowEnd].blockRow == blockRow) ++m_rowEnd;
            m_columnBegin = m_rowBegin;
            m_indexRow = blockRow;
        }
        while (m_columnBegin < m_rowEnd && m_index[m_columnBegin].blockColumn + 1 < blockColumn) ++m_columnBegin;
        for (size_t position = m_columnBegin; position < m_rowEnd && m_index[position].blockColumn <= blockColumn; ++position)
            RenderTile(*m_index[position].tile, m_blockColumn, m_blockRow, m_blockWidth, m_blockHeight, pixels, mask);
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

    // Tiles by (block row, first block column), and where the current row's entries lie.
    int64_t m_blockColumns = 0;
    int64_t m_blockRows = 0;
    std::vector<IndexEntry> m_index;
    size_t m_rowBegin = 0;
    size_t m_rowEnd = 0;
    size_t m_columnBegin = 0;
    uint32_t m_indexRow = std::numeric_limits<uint32_t>::max();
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
