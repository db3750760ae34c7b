// Sparse rasters: in-memory single-band rasters that keep only the cells holding a value,
// grouped in 4x4 tiles in a hash map keyed by tile position. Callers outside the library
// make one with Vu::s_MakeSparseRaster, fill its tiles through the concrete SparseRaster
// (SparseRasterDispatch finds it), read it block by block through CreateCursor (sparse_cursor.h)
// and cut one raster's validity out of another with Vu::SparseRasterOperation::AndNotMask
// (sparse_operation.h).
//
// Two index widths exist: tile keys and extent bounds are 16-bit unsigned whenever both size
// parts are below 65535 (a key then takes 4 bytes and hashes over 4), 32-bit signed otherwise.
#pragma once

#include "platform/host/pixel_type.h"
#include "platform/tolvek/wks.h"
#include "server/type_traits.h"
#include "sparse/sparse_tile_map.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Vu {

class ISparseRasterCursor;  // sparse_cursor.h

// A cell or tile position, or a size: column (x) first, then row (y).
template <class T>
struct CellPos {
    T x{};
    T y{};
    friend bool operator==(const CellPos& a, const CellPos& b) { return a.x == b.x && a.y == b.y; }
};

// 16 cells of one tile. Bit of tile cell (col, row), i = row * 4 + col, is s_Bit[i % 8] of
// validBits[i / 8]; values[i] is its value. A clear bit means NoData and its value is
// meaningless.
template <class T>
struct SparseTile {
    uint8_t validBits[2] = {0, 0};
    T values[16] = {};
};

// 64-bit FNV-1a over the key packed little-endian: 4 bytes (row << 16 | column) for the
// 16-bit index, 8 bytes (row << 32 | sign-extended column) for the 32-bit index.
struct SparseTileKeyHash {
    static uint64_t Fnv1a(uint64_t packed, int byteCount) noexcept {
        uint64_t hash = 0xcbf29ce484222325ull;
        for (int byteIndex = 0; byteIndex < byteCount; ++byteIndex) {
            hash ^= (packed >> (8 * byteIndex)) & 0xFFu;
            hash *= 0x100000001b3ull;
        }
        return hash;
    }
    size_t operator()(const CellPos<uint16_t>& key) const noexcept {
        const uint32_t packed = static_cast<uint32_t>(key.y) << 16 | key.x;
        return static_cast<size_t>(Fnv1a(packed, 4));
    }
    size_t operator()(const CellPos<int32_t>& key) const noexcept {
        const uint64_t packed = static_cast<uint64_t>(static_cast<int64_t>(key.y)) << 32 |
                                static_cast<uint64_t>(static_cast<int64_t>(key.x));
        return static_cast<size_t>(Fnv1a(packed, 8));
    }
};

// What every sparse raster answers, whatever its cell type and index width.
class ISparseRaster {
public:
    // Maps a cell type to its pixel type code; carries no state.
    template <class T>
    struct TypeTraits {
        static constexpr int32_t pixelType = ::Vu::TypeTraits<T>::pixelType;
    };

    virtual const WKSEnvelope& GetEnvelope() const = 0;
    virtual CellPos<int32_t> GetSize() const = 0;
    virtual void Clear() = 0;
    virtual rstPixelType GetPixelType() const = 0;
    virtual ~ISparseRaster() = default;
};

// The operations that depend on the index width.
template <class Index>
class ISparseRasterImpl : public ISparseRaster {
public:
    // Upper minus lower bound of GetExtent, part by part, in Index arithmetic.
    virtual CellPos<Index> GetExtentSize() const = 0;
    // A cursor over blocks of blockSize cells (rounded up to multiples of 4) whose first block
    // column and row are aligned to `alignment` cells counted from `anchor` (map units).
    // Throws a long (HRESULT) on bad input or when the host objects cannot be made.
    virtual std::shared_ptr<ISparseRasterCursor> CreateCursor(CellPos<Index> blockSize, const WKSPoint& anchor,
                                                              CellPos<Index> alignment) = 0;
    // The half-open cell range [lower, upper) covered by the tiles. Without tiles lower is
    // 4 * size and upper (4, 4). A bound that does not fit Index is held at Index's limit
    // rather than wrapped, so a 16-bit raster's last tile column still counts.
    virtual void GetExtent(CellPos<Index>& lower, CellPos<Index>& upper) const = 0;
};

// Both size parts below 65535 select the 16-bit index; a negative part counts as below.
inline bool s_NeedsLongIndex(const CellPos<int32_t>& size) { return size.x >= 65535 || size.y >= 65535; }

template <class T, class Index, class Traits = ISparseRaster::TypeTraits<T>>
class SparseRaster final : public ISparseRasterImpl<Index>,
                           public std::enable_shared_from_this<SparseRaster<T, Index, Traits>> {
public:
    using Cell = T;
    using Key = CellPos<Index>;
    using Tile = SparseTile<T>;
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const noexcept { return a.x == b.x && a.y == b.y; }
    };
    using TileMap = SparseTileMap<Key, Tile, SparseTileKeyHash, KeyEqual>;
    class SparseRasterCursor;  // sparse_cursor.h

    SparseRaster(const WKSEnvelope& envelope, CellPos<int32_t> size)
        : m_tiles(8), m_size(size), m_envelope(envelope) {
        // Up to 8 tiles per bucket before the map grows keeps the bucket array small.
        m_tiles.max_load_factor(8.0f);
    }

    const WKSEnvelope& GetEnvelope() const override { return m_envelope; }
    CellPos<int32_t> GetSize() const override { return m_size; }
    void Clear() override {
        if (!m_tiles.empty()) m_tiles.clear();  // clear() keeps the bucket count
    }
    rstPixelType GetPixelType() const override { return static_cast<rstPixelType>(Traits::pixelType); }

    CellPos<Index> GetExtentSize() const override {
        Key lower, upper;
        GetExtent(lower, upper);
        return {static_cast<Index>(upper.x - lower.x), static_cast<Index>(upper.y - lower.y)};
    }
    std::shared_ptr<ISparseRasterCursor> CreateCursor(CellPos<Index> blockSize, const WKSPoint& anchor,
                                                      CellPos<Index> alignment) override;
    void GetExtent(Key& lower, Key& upper) const override {
        // The size converted to Index (for 16 bits: its low 16 bits) bounds every key from above.
        Key low{static_cast<Index>(m_size.x), static_cast<Index>(m_size.y)};
        Key high{0, 0};
        for (size_t position = 0; position < m_tiles.size(); ++position) {
            const Key& key = m_tiles.key_at(position);
            if (key.x < low.x) low.x = key.x;
            if (key.y < low.y) low.y = key.y;
            if (key.x > high.x) high.x = key.x;
            if (key.y > high.y) high.y = key.y;
        }
        lower = {ToCells(low.x, 0), ToCells(low.y, 0)};
        upper = {ToCells(high.x, 1), ToCells(high.y, 1)};
    }

    // Owner access. Cells are counted from 0 in both directions; a position whose tile key
    // Index cannot hold (negative, or past 65535 tiles for the 16-bit index) is refused.
    static bool TileKeyOf(int64_t column, int64_t row, Key& key) {
        if (column < 0 || row < 0) return false;
        const int64_t tileColumn = column / 4, tileRow = row / 4;
        if (tileColumn > std::numeric_limits<Index>::max() || tileRow > std::numeric_limits<Index>::max()) return false;
        key = {static_cast<Index>(tileColumn), static_cast<Index>(tileRow)};
        return true;
    }
    static int TileCellIndex(int64_t column, int64_t row) { return static_cast<int>((row % 4) * 4 + column % 4); }
    // The tile with this key, made with every bit clear when it is new.
    Tile& TileAt(Key key) { return m_tiles.try_emplace(key).first->second; }
    bool SetCell(int64_t column, int64_t row, T value) {
        Key key;
        if (!TileKeyOf(column, row, key)) return false;
        Tile& tile = TileAt(key);
        const int cell = TileCellIndex(column, row);
        tile.values[cell] = value;
        tile.validBits[cell / 8] |= s_Bit[cell % 8];
        return true;
    }
    // Makes a cell NoData; a missing tile stays missing.
    void ClearCell(int64_t column, int64_t row) {
        Key key;
        if (!TileKeyOf(column, row, key)) return;
        auto found = m_tiles.find(key);
        if (found == m_tiles.end()) return;
        const int cell = TileCellIndex(column, row);
        found->second.validBits[cell / 8] &= static_cast<uint8_t>(~s_Bit[cell % 8]);
    }
    // The value of a cell, or false when it holds none.
    bool GetCell(int64_t column, int64_t row, T& value) const {
        Key key;
        if (!TileKeyOf(column, row, key)) return false;
        auto found = m_tiles.find(key);
        if (found == m_tiles.end()) return false;
        const int cell = TileCellIndex(column, row);
        if (!(found->second.validBits[cell / 8] & s_Bit[cell % 8])) return false;
        value = found->second.values[cell];
        return true;
    }

    // The tiles; the owner may insert and change tiles directly (a new tile must start with
    // all bits clear, as try_emplace makes it). No operation of the raster takes a lock: the
    // owner keeps other users away while it writes.
    TileMap m_tiles;

private:
    // (key + addOne) * 4 in cells, held at Index's limits instead of wrapping.
    static Index ToCells(Index key, int addOne) {
        const int64_t cells = (static_cast<int64_t>(key) + addOne) * 4;
        const int64_t lowest = std::numeric_limits<Index>::min();
        const int64_t highest = std::numeric_limits<Index>::max();
        return static_cast<Index>(cells < lowest ? lowest : cells > highest ? highest : cells);
    }

    CellPos<int32_t> m_size;
    WKSEnvelope m_envelope;
};

// A new empty sparse raster for pixel types 3 to 10 (u8, s8, u16, s16, u32, s32, float,
// double), with the index width its size needs; an empty pointer for any other pixel type.
// Neither envelope nor size is validated.
std::shared_ptr<ISparseRaster> s_MakeSparseRaster(rstPixelType pixelType, const WKSEnvelope& envelope,
                                                  const CellPos<int32_t>& size);

// The cell types of pixel types 3 to 10, in code order.
using SparseCellTypes = std::tuple<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, double>;

namespace sparse_detail {
template <class Fn, size_t... TypeIndex>
bool DispatchOverTypes(ISparseRaster& raster, Fn& fn, std::index_sequence<TypeIndex...>) {
    const int32_t pixelType = raster.GetPixelType();
    auto tryType = [&](auto cell) {
        using T = decltype(cell);
        if (ISparseRaster::TypeTraits<T>::pixelType != pixelType) return false;
        if (auto* narrow = dynamic_cast<SparseRaster<T, uint16_t>*>(&raster)) { fn(*narrow); return true; }
        if (auto* wide = dynamic_cast<SparseRaster<T, int32_t>*>(&raster)) { fn(*wide); return true; }
        return false;
    };
    return (tryType(std::tuple_element_t<TypeIndex, SparseCellTypes>{}) || ...);
}
}  // namespace sparse_detail

// Calls fn(SparseRaster<T, Index>&) with the concrete raster behind `raster`; returns false
// and calls nothing for a raster this library did not make. The actual type is checked, so a
// raster of either width is found whatever its size says.
template <class Fn>
bool SparseRasterDispatch(ISparseRaster& raster, Fn&& fn) {
    return sparse_detail::DispatchOverTypes(raster, fn, std::make_index_sequence<std::tuple_size_v<SparseCellTypes>>{});
}

// The 16 instances live in the library.
#define DALK_SPARSE_EXTERN(T)                          \
    extern template class SparseRaster<T, uint16_t>; \
    extern template class SparseRaster<T, int32_t>;
DALK_SPARSE_EXTERN(uint8_t)
DALK_SPARSE_EXTERN(int8_t)
DALK_SPARSE_EXTERN(uint16_t)
DALK_SPARSE_EXTERN(int16_t)
DALK_SPARSE_EXTERN(uint32_t)
DALK_SPARSE_EXTERN(int32_t)
DALK_SPARSE_EXTERN(float)
DALK_SPARSE_EXTERN(double)
#undef DALK_SPARSE_EXTERN

}  // namespace Vu

