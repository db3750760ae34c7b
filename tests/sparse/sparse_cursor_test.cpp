// The block cursor: block grid and alignment, rendering against a brute-force reference
// over the raster's cells, edge tiles, reuse of the host objects, bad input.
#include "sparse/sparse_cursor.h"

#include "platform/com/class_registry.h"
#include "platform/host/clsids.h"
#include "platform/tolvek/create_instance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace {

using Vu::CellPos;
using Vu::ISparseRasterCursor;
using Vu::SparseRaster;

// The plane of a pixel block, read in place.
template <class T>
struct BlockView {
    ComPtr<IPixelBlock3> block;
    LONG width = 0, height = 0;
    T* pixels = nullptr;
    uint8_t* mask = nullptr;

    explicit BlockView(const ISparseRasterCursor& cursor) {
        ComPtr<IPixelBlock> plain;
        EXPECT_EQ(cursor.GetPixelBlock(&plain), S_OK);
        EXPECT_EQ(plain.As(block), S_OK);
        block->get_Width(&width);
        block->get_Height(&height);
        VARIANT data{}, validity{};
        block->get_PixelDataByRef(0, &data);
        block->get_NoDataMaskByRef(0, &validity);
        pixels = static_cast<T*>(dalk::host::PlaneArrayOf(data)->pvData);
        mask = static_cast<uint8_t*>(dalk::host::PlaneArrayOf(validity)->pvData);
    }
    bool Valid(int64_t row, int64_t column) const {
        const int64_t cell = row * width + column;
        return mask[cell / 8] & (0x80 >> (cell % 8));
    }
    T Value(int64_t row, int64_t column) const { return pixels[row * width + column]; }
};

CellPos<int32_t> OriginOf(const ISparseRasterCursor& cursor) {
    ComPtr<IPnt> point;
    EXPECT_EQ(cursor.GetPoint(&point), S_OK);
    double x = 0, y = 0;
    point->get_X(&x);
    point->get_Y(&y);
    return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

// Compares the current block with the raster cell by cell: a set bit exactly where the raster
// holds a value, and that value.
template <class Raster>
void ExpectBlockMatches(const Raster& raster, const ISparseRasterCursor& cursor) {
    using T = typename Raster::Cell;
    const BlockView<T> view(cursor);
    const CellPos<int32_t> origin = OriginOf(cursor);
    for (int64_t row = 0; row < view.height; ++row) {
        for (int64_t column = 0; column < view.width; ++column) {
            T expected{};
            const bool holds = raster.GetCell(origin.x + column, origin.y + row, expected);
            ASSERT_EQ(view.Valid(row, column), holds)
                << "block " << origin.x << "," << origin.y << " cell " << column << "," << row;
            if (holds) {
                ASSERT_EQ(view.Value(row, column), expected);
            }
        }
    }
}

// Walks every block, checks each against the raster, and returns the origins in walk order;
// counts the valid cells seen on the way.
template <class Raster>
std::vector<CellPos<int32_t>> Walk(Raster& raster, typename Raster::Key blockSize, WKSPoint anchor,
                                   typename Raster::Key alignment, int64_t* validCellsSeen = nullptr) {
    auto cursor = raster.CreateCursor(blockSize, anchor, alignment);
    std::vector<CellPos<int32_t>> origins;
    int64_t seen = 0;
    while (cursor->IsValid()) {
        origins.push_back(OriginOf(*cursor));
        ExpectBlockMatches(raster, *cursor);
        const BlockView<typename Raster::Cell> view(*cursor);
        for (int64_t cell = 0; cell < int64_t{view.width} * view.height; ++cell) seen += (view.mask[cell / 8] >> (7 - cell % 8)) & 1;
        if (!cursor->Next()) break;
    }
    EXPECT_FALSE(cursor->IsValid());
    EXPECT_FALSE(cursor->Next());
    if (validCellsSeen) *validCellsSeen = seen;
    return origins;
}

template <class Raster>
int64_t CountValidCells(const Raster& raster) {
    int64_t count = 0;
    for (const auto& [key, tile] : raster.m_tiles) count += __builtin_popcount(tile.validBits[0]) + __builtin_popcount(tile.validBits[1]);
    return count;
}

// The worked raster: 100 x 50 cells of 1 x 1 map units, tiles (2, 1) to (20, 10).
template <class T, class Index>
void FillWorkedRaster(SparseRaster<T, Index>& raster) {
    for (int64_t row = 4; row < 44; ++row)
        for (int64_t column = 8; column < 84; ++column)
            if ((row * 7 + column * 3) % 5 != 0) raster.SetCell(column, row, static_cast<T>((row * 31 + column) % 113));
}
const WKSEnvelope kWorkedEnvelope{1000.0, 1950.0, 1100.0, 2000.0};

TEST(SparseCursor, WorkedExampleGivesTwoBlocks) {
    SparseRaster<float, uint16_t> raster(kWorkedEnvelope, {100, 50});
    FillWorkedRaster(raster);
    CellPos<uint16_t> lower, upper;
    raster.GetExtent(lower, upper);
    ASSERT_EQ(lower, (CellPos<uint16_t>{8, 4}));
    ASSERT_EQ(upper, (CellPos<uint16_t>{84, 44}));

    int64_t seen = 0;
    const auto origins = Walk(raster, {64, 64}, WKSPoint{990.0, 2003.0}, {64, 64}, &seen);
    ASSERT_EQ(origins.size(), 2u);
    EXPECT_EQ(origins[0], (CellPos<int32_t>{-10, -3}));
    EXPECT_EQ(origins[1], (CellPos<int32_t>{54, -3}));
    EXPECT_EQ(seen, CountValidCells(raster));

    // Tile (13, 2) covers columns 52-55 and rows 8-11: in the second block only its columns
    // 54 and 55 land, in block columns 0 and 1 of block rows 11 to 14.
    auto cursor = raster.CreateCursor({64, 64}, WKSPoint{990.0, 2003.0}, {64, 64});
    ASSERT_TRUE(cursor->Next());
    const BlockView<float> view(*cursor);
    float value = 0;
    for (int row = 11; row <= 14; ++row) {
        EXPECT_EQ(view.Valid(row, 0), raster.GetCell(54, row - 3, value));
        EXPECT_EQ(view.Valid(row, 1), raster.GetCell(55, row - 3, value));
    }
    EXPECT_FALSE(cursor->Next());
    EXPECT_FALSE(cursor->IsValid());
    EXPECT_EQ(OriginOf(*cursor), (CellPos<int32_t>{54, -3}));  // the point keeps the last block
}

TEST(SparseCursor, BlockSizeIsRoundedUpToWholeTiles) {
    SparseRaster<uint8_t, uint16_t> raster(kWorkedEnvelope, {100, 50});
    raster.SetCell(9, 5, 1);
    struct Case { CellPos<uint16_t> asked; CellPos<int32_t> block; };
    for (const Case& c : {Case{{5, 3}, {8, 4}}, Case{{1, 4}, {4, 4}}, Case{{65533, 1}, {65536, 4}}}) {
        auto cursor = raster.CreateCursor(c.asked, WKSPoint{1000.0, 2000.0}, {4, 4});
        EXPECT_EQ(cursor->GetBlockSize(), c.block);
        const BlockView<uint8_t> view(*cursor);
        EXPECT_EQ(view.width, c.block.x);
        EXPECT_EQ(view.height, c.block.y);
    }
    SparseRaster<uint8_t, int32_t> wide(kWorkedEnvelope, {100, 70000});
    wide.SetCell(9, 5, 1);
    EXPECT_EQ(wide.CreateCursor({5, 3}, WKSPoint{1000.0, 2000.0}, {4, 4})->GetBlockSize(), (CellPos<int32_t>{8, 4}));
}

// The first block starts on the anchor's grid at or before the first covered cell, whatever
// side of the raster origin the anchor lies on; no covered cell is left out.
TEST(SparseCursor, FirstBlockIsOnTheAnchorGridAtOrBeforeTheExtent) {
    // Cells of 2 x 2 map units; the anchor on the cell grid, 0 to 40 cells either side.
    const WKSEnvelope envelope{0.0, 0.0, 200.0, 200.0};
    for (int offsetX : {0, 3, 10, -3, -5, -40}) {
        for (int offsetY : {0, 7, -1, -13}) {
            SparseRaster<int16_t, uint16_t> raster(envelope, {100, 100});
            for (int64_t cell = 5; cell < 90; cell += 7) raster.SetCell(cell, 100 - cell, static_cast<int16_t>(cell));
            CellPos<uint16_t> lower, upper;
            raster.GetExtent(lower, upper);
            const WKSPoint anchor{envelope.XMin - 2.0 * offsetX, envelope.YMax + 2.0 * offsetY};
            const int alignment = 8;
            int64_t seen = 0;
            const auto origins = Walk(raster, {12, 8}, anchor, {alignment, alignment}, &seen);
            ASSERT_FALSE(origins.empty());
            // Distance from the anchor to the first block's corner, in cells, is a whole
            // number of periods, and the corner lies less than one period before the extent.
            const double cornerX = envelope.XMin + 2.0 * origins[0].x;
            const double cornerY = envelope.YMax - 2.0 * origins[0].y;
            EXPECT_EQ(std::fmod((cornerX - anchor.X) / 2.0, alignment), 0.0) << offsetX << "," << offsetY;
            EXPECT_EQ(std::fmod((anchor.Y - cornerY) / 2.0, alignment), 0.0) << offsetX << "," << offsetY;
            EXPECT_LE(origins[0].x, lower.x);
            EXPECT_GT(origins[0].x + alignment, lower.x);
            EXPECT_LE(origins[0].y, lower.y);
            EXPECT_GT(origins[0].y + alignment, lower.y);
            EXPECT_EQ(seen, CountValidCells(raster)) << offsetX << "," << offsetY;
        }
    }
}

TEST(SparseCursor, AnchorOffsetsRoundToTheNearestCell) {
    // Tile (0, 0) holds the extent's first cell; with a period of 8 the first block column is
    // -(offset mod 8) for the rounded offset. Halves round upward.
    struct Case { double cells; int firstColumn; };
    const Case cases[] = {{2.5, -3}, {2.4, -2}, {-2.5, -6}, {-2.7, -5}, {-3.0, -5}, {-0.2, 0}};
    for (const Case& c : cases) {
        SparseRaster<uint8_t, uint16_t> raster(WKSEnvelope{0.0, 0.0, 40.0, 40.0}, {40, 40});
        raster.SetCell(0, 0, 1);
        auto cursor = raster.CreateCursor({8, 8}, WKSPoint{-c.cells, 40.0}, {8, 8});
        ASSERT_TRUE(cursor->IsValid());
        EXPECT_EQ(OriginOf(*cursor).x, c.firstColumn) << c.cells;
        EXPECT_EQ(OriginOf(*cursor).y, 0) << c.cells;
    }
}

TEST(SparseCursor, EdgeTilesContributeOnlyTheirCellsInsideTheBlock) {
    // A full 40 x 40 corner of a long-index raster; blocks of 16 start 13 cells before the
    // raster origin, so every block edge cuts tiles one to three cells from their corner.
    SparseRaster<int32_t, int32_t> raster(WKSEnvelope{0.0, 0.0, 70000.0, 100.0}, {70000, 100});
    for (int64_t row = 0; row < 40; ++row)
        for (int64_t column = 0; column < 40; ++column) raster.SetCell(column, row, static_cast<int32_t>(row * 40 + column));
    int64_t seen = 0;
    const auto origins = Walk(raster, {16, 16}, WKSPoint{-13.0, 113.0}, {16, 16}, &seen);
    ASSERT_FALSE(origins.empty());
    EXPECT_EQ(origins.front(), (CellPos<int32_t>{-13, -13}));
    const size_t perSide = (40 + 13 + 15) / 16;
    EXPECT_EQ(origins.size(), perSide * perSide);
    EXPECT_EQ(seen, 40 * 40);
}

TEST(SparseCursor, InvalidCellsOfInsideTilesCarryTheirValuesAndOthersKeepThePixel) {
    // Blocks of 8 from column -2: block 0 covers columns -2 to 5, block 1 columns 6 to 13.
    // Tile (0, 0) lies inside block 0, tile (2, 0) inside block 1, tile (1, 0) straddles both.
    SparseRaster<int16_t, uint16_t> raster(WKSEnvelope{0.0, 0.0, 64.0, 64.0}, {64, 64});
    raster.SetCell(0, 0, 7);
    raster.TileAt({0, 0}).values[5] = 1234;  // cell (1, 1), no value
    raster.SetCell(4, 0, 5);
    raster.TileAt({1, 0}).values[6] = 555;  // cell (6, 1), no value
    raster.SetCell(8, 0, 11);
    raster.TileAt({2, 0}).values[1] = 999;  // cell (9, 0), no value

    auto cursor = raster.CreateCursor({8, 8}, WKSPoint{-2.0, 64.0}, {8, 8});
    ASSERT_EQ(OriginOf(*cursor), (CellPos<int32_t>{-2, 0}));
    BlockView<int16_t> view(*cursor);
    EXPECT_EQ(view.Value(1, 3), 1234);  // copied with its row, valid or not
    EXPECT_FALSE(view.Valid(1, 3));
    EXPECT_EQ(view.Value(0, 2), 7);
    EXPECT_TRUE(view.Valid(0, 2));

    for (int64_t cell = 0; cell < int64_t{view.width} * view.height; ++cell) view.pixels[cell] = -1;
    ASSERT_TRUE(cursor->Next());
    ASSERT_EQ(OriginOf(*cursor), (CellPos<int32_t>{6, 0}));
    EXPECT_EQ(view.Value(0, 3), 999);
    EXPECT_FALSE(view.Valid(0, 3));
    EXPECT_EQ(view.Value(0, 2), 11);
    EXPECT_TRUE(view.Valid(0, 2));
    EXPECT_EQ(view.Value(1, 0), -1);  // the straddling tile's invalid cell is left alone
    EXPECT_FALSE(view.Valid(1, 0));
    EXPECT_EQ(view.Value(5, 5), -1);  // no tile: the pixel keeps what it held
    EXPECT_FALSE(view.Valid(5, 5));
}

TEST(SparseCursor, EmptyRasterHasNoBlock) {
    SparseRaster<double, uint16_t> raster(kWorkedEnvelope, {100, 50});
    auto cursor = raster.CreateCursor({64, 64}, WKSPoint{990.0, 2003.0}, {64, 64});
    EXPECT_FALSE(cursor->IsValid());
    EXPECT_FALSE(cursor->Next());
    ComPtr<IPixelBlock> block;
    EXPECT_EQ(cursor->GetPixelBlock(&block), S_OK);  // still handed out, sized
    LONG width = 0;
    block->get_Width(&width);
    EXPECT_EQ(width, 64);
}

TEST(SparseCursor, HandsOutOneBlockAndOnePointWithNewReferences) {
    SparseRaster<uint16_t, uint16_t> raster(kWorkedEnvelope, {100, 50});
    FillWorkedRaster(raster);
    auto cursor = raster.CreateCursor({32, 32}, WKSPoint{1000.0, 2000.0}, {32, 32});
    ComPtr<IPixelBlock> first, second;
    ASSERT_EQ(cursor->GetPixelBlock(&first), S_OK);
    ASSERT_EQ(cursor->GetPixelBlock(&second), S_OK);
    EXPECT_EQ(first.Get(), second.Get());
    // Two references of ours plus the cursor's: releasing one leaves the others.
    const ULONG withExtra = first->AddRef();
    EXPECT_EQ(first->Release(), withExtra - 1);
    EXPECT_GE(withExtra - 1, 3u);
    EXPECT_EQ(cursor->GetPixelBlock(nullptr), E_POINTER);
    // NoData lives in the mask alone: the block's NoData value is the one a fresh block has.
    ComPtr<IPixelBlock3> fresh;
    ASSERT_EQ(YbCreateInstance(dalk::host::CLSID_PixelBlock, fresh.GetAddressOf()), S_OK);
    VARIANT freshNoData{}, cursorNoData{};
    fresh->get_NoDataValue(&freshNoData);
    first.As<IPixelBlock3>()->get_NoDataValue(&cursorNoData);
    EXPECT_EQ(cursorNoData.vt, freshNoData.vt);
    VariantClear(&freshNoData);
    VariantClear(&cursorNoData);
    EXPECT_EQ(cursor->GetPoint(nullptr), E_POINTER);

    // The references outlive the cursor.
    ComPtr<IPnt> point;
    ASSERT_EQ(cursor->GetPoint(&point), S_OK);
    cursor.reset();
    double x = -1;
    EXPECT_EQ(point->get_X(&x), S_OK);
    EXPECT_EQ(x, 0.0);
    LONG width = 0;
    EXPECT_EQ(first->get_Width(&width), S_OK);
    EXPECT_EQ(width, 32);
}

TEST(SparseCursor, RefusesInputThatCannotWalk) {
    SparseRaster<float, uint16_t> raster(kWorkedEnvelope, {100, 50});
    raster.SetCell(1, 1, 1.0f);
    const WKSPoint anchor{1000.0, 2000.0};
    auto hresultOf = [&](auto&& make) {
        try {
            make();
        } catch (LONG hr) {
            return hr;
        }
        return S_OK;
    };
    EXPECT_EQ(hresultOf([&] { raster.CreateCursor({0, 8}, anchor, {8, 8}); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { raster.CreateCursor({8, 0}, anchor, {8, 8}); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { raster.CreateCursor({8, 8}, anchor, {0, 8}); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { raster.CreateCursor({8, 8}, anchor, {8, 0}); }), E_INVALIDARG);
    // A cell size of zero or NaN cannot place the anchor.
    SparseRaster<float, uint16_t> flat(WKSEnvelope{5.0, 5.0, 5.0, 5.0}, {0, 0});
    flat.SetCell(1, 1, 1.0f);
    EXPECT_EQ(hresultOf([&] { flat.CreateCursor({8, 8}, anchor, {8, 8}); }), E_INVALIDARG);
    SparseRaster<float, int32_t> wide(kWorkedEnvelope, {100, 70000});
    wide.SetCell(1, 1, 1.0f);
    EXPECT_EQ(hresultOf([&] { wide.CreateCursor({-4, 8}, anchor, {8, 8}); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { wide.CreateCursor({8, 8}, anchor, {-8, 8}); }), E_INVALIDARG);
    EXPECT_EQ(hresultOf([&] { wide.CreateCursor({std::numeric_limits<int32_t>::max(), 8}, anchor, {8, 8}); }),
              E_INVALIDARG);
}

// A point class whose coordinate update fails from the n-th call on, registered in place of
// the host's point for one test.
class FailingPoint final : public IPnt {
public:
    static inline int callsBeforeFailure = 0;
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (riid != uuidof<IUnknown>() && riid != uuidof<IPnt>()) return *out = nullptr, E_NOINTERFACE;
        *out = static_cast<IPnt*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override {
        const ULONG left = --m_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT get_X(double* x) override { return *x = m_x, S_OK; }
    HRESULT put_X(double x) override { return m_x = x, S_OK; }
    HRESULT get_Y(double* y) override { return *y = m_y, S_OK; }
    HRESULT put_Y(double y) override { return m_y = y, S_OK; }
    HRESULT SetCoords(double x, double y) override {
        if (m_calls++ >= callsBeforeFailure) return E_ACCESSDENIED;
        m_x = x;
        m_y = y;
        return S_OK;
    }

private:
    ~FailingPoint() = default;
    ULONG m_references = 1;
    int m_calls = 0;
    double m_x = 0, m_y = 0;
};

class FailingPointFactory final : public IClassFactory {
public:
    explicit FailingPointFactory(HRESULT creation) : m_creation(creation) {}
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (riid != uuidof<IUnknown>() && riid != uuidof<IClassFactory>()) return *out = nullptr, E_NOINTERFACE;
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }  // lives on the test's stack
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** out) override {
        if (FAILED(m_creation)) return *out = nullptr, m_creation;
        auto* point = new FailingPoint();
        const HRESULT hr = point->QueryInterface(riid, out);
        point->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    HRESULT m_creation;
};

// Registers a factory for the point's class for the guard's life.
struct PointClassOverride {
    DWORD cookie = 0;
    explicit PointClassOverride(IClassFactory* factory) {
        EXPECT_EQ(dalk::com::RegisterClassObject(dalk::host::CLSID_Point, factory, &cookie), S_OK);
    }
    ~PointClassOverride() { dalk::com::RevokeClassObject(cookie); }
};

TEST(SparseCursor, HostFailuresReachTheCallerAsLongs) {
    SparseRaster<uint8_t, uint16_t> raster(kWorkedEnvelope, {100, 50});
    FillWorkedRaster(raster);
    auto thrownBy = [](auto&& body) {
        try {
            body();
        } catch (LONG hr) {
            return hr;
        }
        return S_OK;
    };
    {
        // No point object: the cursor cannot be made.
        FailingPointFactory refusing(E_OUTOFMEMORY);
        PointClassOverride override(&refusing);
        EXPECT_EQ(thrownBy([&] { raster.CreateCursor({16, 16}, WKSPoint{1000.0, 2000.0}, {16, 16}); }), E_FAIL);
    }
    {
        // The first block's point update fails inside CreateCursor; a later one inside Next.
        FailingPointFactory failing(S_OK);
        PointClassOverride override(&failing);
        FailingPoint::callsBeforeFailure = 0;
        EXPECT_EQ(thrownBy([&] { raster.CreateCursor({16, 16}, WKSPoint{1000.0, 2000.0}, {16, 16}); }), E_ACCESSDENIED);
        FailingPoint::callsBeforeFailure = 2;
        std::shared_ptr<ISparseRasterCursor> cursor;
        EXPECT_EQ(thrownBy([&] { cursor = raster.CreateCursor({16, 16}, WKSPoint{1000.0, 2000.0}, {16, 16}); }), S_OK);
        ASSERT_TRUE(cursor);
        EXPECT_TRUE(cursor->Next());
        EXPECT_EQ(thrownBy([&] { cursor->Next(); }), E_ACCESSDENIED);
        EXPECT_TRUE(cursor->IsValid());  // valid keeps its earlier value
    }
    // With the host's point back, cursors work again.
    EXPECT_TRUE(raster.CreateCursor({16, 16}, WKSPoint{1000.0, 2000.0}, {16, 16})->IsValid());
}

TEST(SparseCursor, NextAfterTheRasterIsGoneFailsInsteadOfReadingFreedTiles) {
    auto raster = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), kWorkedEnvelope, {100, 50});
    auto& concrete = dynamic_cast<SparseRaster<uint8_t, uint16_t>&>(*raster);
    FillWorkedRaster(concrete);
    auto cursor = concrete.CreateCursor({16, 16}, WKSPoint{1000.0, 2000.0}, {16, 16});
    ASSERT_TRUE(cursor->IsValid());
    raster.reset();
    LONG thrown = S_OK;
    try {
        cursor->Next();
    } catch (LONG hr) {
        thrown = hr;
    }
    EXPECT_EQ(thrown, E_UNEXPECTED);
}

// The 16-bit index at its largest sizes: the last tile column still renders.
TEST(SparseCursor, LastSixteenBitTileColumnRenders) {
    SparseRaster<uint8_t, uint16_t> raster(WKSEnvelope{0.0, 0.0, 65534.0, 8.0}, {65534, 8});
    raster.SetCell(65533, 7, 42);
    raster.SetCell(65532, 0, 41);
    int64_t seen = 0;
    const auto origins = Walk(raster, {4, 8}, WKSPoint{0.0, 8.0}, {4, 8}, &seen);
    ASSERT_EQ(origins.size(), 1u);
    EXPECT_EQ(origins[0], (CellPos<int32_t>{65532, 0}));
    EXPECT_EQ(seen, 2);
}

TEST(SparseCursor, FewTilesOverAHugeBlockGridStillRenderInOrder) {
    // Three tiles spread so far that the walk has tens of thousands of blocks per tile.
    SparseRaster<double, int32_t> raster(WKSEnvelope{0.0, 0.0, 100000.0, 40.0}, {100000, 40});
    raster.SetCell(1, 1, 1.5);
    raster.SetCell(51202, 22, 2.5);
    raster.SetCell(99999, 39, 3.5);
    int64_t seen = 0;
    const auto origins = Walk(raster, {4, 4}, WKSPoint{-2.0, 42.0}, {4, 4}, &seen);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(origins.front(), (CellPos<int32_t>{-2, -2}));
    EXPECT_EQ(origins.back(), (CellPos<int32_t>{99998, 38}));
    EXPECT_EQ(origins.size(), size_t{25001} * 11);
}

TEST(SparseCursor, ReshapedBlockIsStillRenderedCorrectly) {
    SparseRaster<float, uint16_t> raster(kWorkedEnvelope, {100, 50});
    FillWorkedRaster(raster);
    auto cursor = raster.CreateCursor({16, 16}, WKSPoint{1000.0, 2000.0}, {16, 16});
    ComPtr<IPixelBlock> block;
    cursor->GetPixelBlock(&block);
    ComPtr<IPixelBlockShape> shape;
    ASSERT_EQ(block.As(shape), S_OK);
    ASSERT_EQ(shape->Reshape(1, 20, 12, PT_FLOAT), S_OK);
    ASSERT_TRUE(cursor->Next());
    ExpectBlockMatches(raster, *cursor);
}

// Random rasters of every cell type against the reference, on grids whose blocks cut tiles
// in every way (block origins not on the tile grid, tiles across block rows and columns).
template <class T>
class SparseCursorTyped : public ::testing::Test {};
using CellTypes = ::testing::Types<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, double>;
TYPED_TEST_SUITE(SparseCursorTyped, CellTypes);

template <class T, class Index>
void CheckRandomWalk(uint32_t seed, CellPos<int32_t> size, double fill) {
    std::mt19937 random(seed);
    SparseRaster<T, Index> raster(WKSEnvelope{-500.0, 100.0, -500.0 + 3.0 * size.x, 100.0 + 3.0 * size.y}, size);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int64_t row = 0; row < size.y; ++row)
        for (int64_t column = 0; column < size.x; ++column)
            if (unit(random) < fill) raster.SetCell(column, row, static_cast<T>(random() % 120));
    for (int trial = 0; trial < 3; ++trial) {
        const Index blockWidth = static_cast<Index>(1 + random() % 23), blockHeight = static_cast<Index>(1 + random() % 23);
        const Index alignX = static_cast<Index>(1 + random() % 17), alignY = static_cast<Index>(1 + random() % 17);
        const WKSPoint anchor{-500.0 + 3.0 * (static_cast<int>(random() % 41) - 20),
                              100.0 + 3.0 * size.y + 3.0 * (static_cast<int>(random() % 41) - 20)};
        int64_t seen = 0;
        const auto origins = Walk(raster, {blockWidth, blockHeight}, anchor, {alignX, alignY}, &seen);
        EXPECT_EQ(seen, CountValidCells(raster)) << "seed " << seed << " trial " << trial;
        std::set<std::pair<int32_t, int32_t>> distinct;
        for (const auto& origin : origins) distinct.insert({origin.x, origin.y});
        EXPECT_EQ(distinct.size(), origins.size());
    }
}

TYPED_TEST(SparseCursorTyped, RandomRastersRenderLikeTheirCells) {
    CheckRandomWalk<TypeParam, uint16_t>(11, {45, 38}, 0.3);
    CheckRandomWalk<TypeParam, int32_t>(12, {37, 29}, 0.05);
    CheckRandomWalk<TypeParam, uint16_t>(13, {20, 61}, 1.0);
}

}  // namespace
