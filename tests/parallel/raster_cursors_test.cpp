/*
 * Tests walking rasters block by block at three levels: a cursor over one raster that also locks
 * its dataset, a cursor that moves over several rasters together, and a COM wrapper that returns
 * the blocks in SAFEARRAYs. Small helpers make 8-bit rasters in memory and read back lock states
 * and block origins, which is how the tests see who holds a lock and which cells are covered.
 * Blocks and arrays received from Next belong to the caller, so the tests release or destroy them.
 */
#include "parallel/multi_raster_cursor_wrapper.h"
#include "parallel/raster_cursors.h"

#include "platform/com/safearray.h"
#include "platform/tolvek/create_instance.h"
#include "raster_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace Vu;

// Asks the dataset and not a cursor, so a lock held by another cursor shows as well.
bool Locked(IRasterDataset* dataset) {
    ComPtr<IRasterDatasetLock> lock;
    QueryTo(dataset, &lock);
    VARIANT_BOOL locked = VARIANT_FALSE;
    lock->get_IsLocked(&locked);
    return locked != VARIANT_FALSE;
}

// Cells hold the low 8 bits of their row-major index: in a raster 200 wide, cell 256 (row 1,
// column 56) is 0 again.
ComPtr<IRasterDataset> Filled(LONG width, LONG height) {
    std::vector<uint8_t> cells(static_cast<size_t>(width * height));
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint8_t>(i);
    return testraster::Make<uint8_t>(width, height, PT_UCHAR, {cells});
}

std::pair<double, double> XY(IPnt* p) {
    double x = 0, y = 0;
    p->get_X(&x);
    p->get_Y(&y);
    return {x, y};
}

// Built on an explicit null, the object tests false and answers E_FAIL to these calls. The default
// constructor, used in the next test, gives a working cursor instead.
TEST(MultiresolutionRasterCursor, NullCursorFailsEveryCall) {
    MultiresolutionRasterCursor cursor(nullptr);
    EXPECT_FALSE(cursor);
    SHORT more = 0;
    EXPECT_EQ(cursor.Reset(), E_FAIL);
    EXPECT_EQ(cursor.Next(&more), E_FAIL);
    EXPECT_EQ(cursor.Init(nullptr, nullptr), E_FAIL);
    EXPECT_EQ(cursor.put_AllowResize(0), E_FAIL);
}

TEST(MultiresolutionRasterCursor, LockFollowsTheRasterAndTheObject) {
    auto a = Filled(8, 8), b = Filled(8, 8);
    auto size = dalk::host::CreatePnt(4, 4);
    {
        MultiresolutionRasterCursor cursor;
        ASSERT_TRUE(cursor);
        ASSERT_EQ(cursor.Init(dalk::host::DefaultRaster(a.Get()).Get(), size.Get()), S_OK);
        EXPECT_TRUE(Locked(a.Get()));
        // A second Init moves the lock: the dataset of the previous raster must be free and the
        // new one locked.
        ASSERT_EQ(cursor.Init(dalk::host::DefaultRaster(b.Get()).Get(), size.Get()), S_OK);
        EXPECT_FALSE(Locked(a.Get()));
        EXPECT_TRUE(Locked(b.Get()));
        MultiresolutionRasterCursor moved(std::move(cursor));
        { MultiresolutionRasterCursor gone(std::move(moved)); EXPECT_TRUE(Locked(b.Get())); }
        // The last owner, gone, has been destroyed while cursor and moved still exist, so a
        // moved-from object may not keep the lock.
        EXPECT_FALSE(Locked(b.Get()));
    }
    EXPECT_FALSE(Locked(b.Get()));
}

// A raster that is not a raster dataset's (no IRaster2): walked without a lock.
struct PlainRaster final : IRaster {
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Only these two interfaces are answered, so a query for IRaster2 ends in E_NOINTERFACE
        // and leads to no dataset to lock.
        if (riid == uuidof<IUnknown>() || riid == uuidof<IRaster>()) {
            *ppv = static_cast<IRaster*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the stack
    HRESULT Read(IPnt*, IPixelBlock*) override { return E_NOTIMPL; }
    HRESULT CreatePixelBlock(IPnt*, IPixelBlock**) override { return E_NOTIMPL; }
};

// Giving up a lock for a raster without one releases it once: a later holder keeps it.
TEST(MultiresolutionRasterCursor, LockIsReleasedExactlyOnce) {
    auto a = Filled(8, 8);
    auto size = dalk::host::CreatePnt(4, 4);
    // Declared before the cursors, so it is destroyed after them and outlives a pointer they may
    // keep to it.
    PlainRaster plain;
    MultiresolutionRasterCursor other;
    {
        MultiresolutionRasterCursor cursor;
        ASSERT_EQ(cursor.Init(dalk::host::DefaultRaster(a.Get()).Get(), size.Get()), S_OK);
        // Gives up the lock on a and finds nothing to take in its place. The cursor must now
        // remember that it holds none.
        cursor.Lock(&plain);
        EXPECT_FALSE(Locked(a.Get()));
        // Takes a new lock on the same dataset. If the first cursor released again on leaving the
        // scope, this lock would be lost.
        ASSERT_EQ(other.Init(dalk::host::DefaultRaster(a.Get()).Get(), size.Get()), S_OK);
        EXPECT_TRUE(Locked(a.Get()));
    }
    EXPECT_TRUE(Locked(a.Get()));  // still the other cursor's
}

TEST(MultiRasterCursor, ThreeInputsInLockStep) {
    auto ds = Filled(200, 200);
    auto r1 = dalk::host::DefaultRaster(ds.Get()), r2 = dalk::host::DefaultRaster(Filled(200, 200).Get()),
         r3 = dalk::host::DefaultRaster(Filled(200, 200).Get());
    std::vector<IRaster2*> inputs{r1.As<IRaster2>().Get(), r2.As<IRaster2>().Get(), r3.As<IRaster2>().Get()};
    auto size = dalk::host::CreatePnt(100, 100);
    // Blocks of 100 x 100 over 200 x 200 cells make 2 x 2 positions, so four calls deliver blocks
    // and the fifth returns S_FALSE.
    MultiRasterCursor cursor(size.Get(), inputs, nullptr);
    std::vector<IPixelBlock*> blocks;
    std::vector<std::pair<double, double>> origins;
    // Starts at -1, so the 0 expected after the loop must have been written by Next.
    SHORT more = -1;
    HRESULT hr = S_OK;
    int calls = 0;
    // The same vector goes into each call. Only what it holds after the final call is released
    // below, so Next itself must deal with the blocks of the step before.
    while ((hr = cursor.Next(blocks, nullptr, &more)) == S_OK) {
        ++calls;
        ASSERT_EQ(blocks.size(), 3u);
        for (IPixelBlock* b : blocks) ASSERT_TRUE(b);
        origins.push_back(XY(cursor.Pos()));
        // Ends the test if the cursor runs past its last position, where the loop might otherwise
        // never stop.
        ASSERT_LE(calls, 4);
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(calls, 4);
    // Positions run along a row of blocks first and then down.
    EXPECT_EQ(origins, (std::vector<std::pair<double, double>>{{0, 0}, {100, 0}, {0, 100}, {100, 100}}));
    for (IPixelBlock* b : blocks)
        if (b) b->Release();
}

// With a margin every block grows by it on each side; the cores tile the raster exactly,
// also when its size leaves fewer than margin cells for the last block.
TEST(MultiRasterCursor, MarginBlocksCoverEveryCell) {
    struct Case { LONG width, height, block, margin; std::vector<double> xs; };
    // Origins are multiples of the block size less the margin. Width 101 with block 100 and margin
    // 2 gives -2 and 98: the second core starts at column 100 and holds that single column, yet it
    // must still be visited. No height exceeds one block, so there is only one row of blocks.
    const Case cases[] = {{200, 100, 100, 1, {-1, 99}}, {101, 50, 100, 2, {-2, 98}}, {300, 100, 100, 1, {-1, 99, 199}}};
    for (const Case& c : cases) {
        auto r = dalk::host::DefaultRaster(Filled(c.width, c.height).Get());
        std::vector<IRaster2*> inputs{r.As<IRaster2>().Get()};
        auto size = dalk::host::CreatePnt(c.block, c.block);
        MultiRasterCursor cursor(size.Get(), inputs, nullptr, c.margin);
        // The constructor writes the enlarged size back into the caller's point: 100 with margin 1
        // becomes 102.
        EXPECT_EQ(XY(size.Get()), std::make_pair(double(c.block + 2 * c.margin), double(c.block + 2 * c.margin)));
        std::vector<IPixelBlock*> blocks;
        std::vector<double> xs;
        SHORT more = -1;
        while (cursor.Next(blocks, nullptr, &more) == S_OK && more != 0) {
            auto [x, y] = XY(cursor.Pos());
            EXPECT_EQ(y, -c.margin);
            xs.push_back(x);
            ASSERT_LT(xs.size(), 10u);
        }
        EXPECT_EQ(xs, c.xs) << c.width << "/" << c.margin;
        for (IPixelBlock* b : blocks)
            if (b) b->Release();
    }
}

// SafeArrayPutElement adds a reference to each item and SafeArrayDestroy gives it back, so the
// caller keeps its own references and must destroy the array.
SAFEARRAY* RasterArray(const std::vector<IUnknown*>& items) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) SafeArrayPutElement(a, &i, items[static_cast<size_t>(i)]);
    return a;
}

TEST(VuMultiRasterCursorWrapper, ChecksItsInputsAndKeepsBlocksAfterReset) {
    auto wrapper = ComPtr<VuMultiRasterCursorWrapper>::Attach(new VuMultiRasterCursorWrapper(nullptr));
    IVUMultiRasterCursor* cursor = wrapper.Get();
    SAFEARRAY* out = nullptr;
    SHORT more = 0;
    EXPECT_EQ(cursor->Next(&out, nullptr, &more), E_FAIL);  // before Init

    auto r = dalk::host::DefaultRaster(Filled(200, 100).Get());
    auto size = dalk::host::CreatePnt(100, 100);
    SAFEARRAY* inputs = RasterArray({r.Get()});
    EXPECT_EQ(cursor->Init(size.Get(), inputs, 2, nullptr, 0), E_INVALIDARG);  // more than the array holds
    // A point is a valid IUnknown and fits into the array, but it is no raster, so Init has to
    // check each element's interface and not just the count.
    auto notARaster = dalk::host::CreatePnt(0, 0);
    SAFEARRAY* wrong = RasterArray({notARaster.Get()});
    EXPECT_EQ(cursor->Init(size.Get(), wrong, 1, nullptr, 0), E_INVALIDARG);
    SafeArrayDestroy(wrong);
    // Succeeds on the same object after two rejected calls, so a failed Init does not spoil the
    // wrapper.
    ASSERT_EQ(cursor->Init(size.Get(), inputs, 1, nullptr, 0), S_OK);
    SafeArrayDestroy(inputs);

    // Walks to the end and counts the calls that deliver a block. The limit on handed stops a
    // cursor that never finishes.
    auto countBlocks = [&] {
        int handed = 0;
        for (;;) {
            SAFEARRAY* blocks = nullptr;
            HRESULT hr = cursor->Next(&blocks, nullptr, &more);
            EXPECT_TRUE(SUCCEEDED(hr));
            LONG index = 0;
            IUnknown* first = nullptr;
            if (more != 0) {
                SafeArrayGetElement(blocks, &index, &first);
                if (first) {
                    ++handed;
                    // SafeArrayGetElement returned its own reference, separate from the one
                    // SafeArrayDestroy drops below, so both are needed.
                    first->Release();
                }
            }
            SafeArrayDestroy(blocks);
            if (hr != S_OK || more == 0 || handed > 5) return handed;
        }
    };
    // A raster 200 wide and 100 high holds two blocks of 100 x 100.
    EXPECT_EQ(countBlocks(), 2);
    cursor->Reset();
    EXPECT_EQ(countBlocks(), 2);  // the first block after Reset is handed out too
    ComPtr<IPnt> pos;
    EXPECT_EQ(cursor->Pos(&pos), S_OK);
    EXPECT_EQ(cursor->Pos(nullptr), E_FAIL);
}

TEST(VuMultiRasterCursorWrapper, ComesFromTheClassMap) {
    ComPtr<IVUMultiRasterCursor> cursor;
    // Creates the object by class id and then asks it for its id; equal ids show that the class
    // map leads to the class that reports this id.
    ASSERT_EQ(YbCreateInstance(dalk::ParseGuid("{82221081-CAF7-4B7B-A9E7-E79E2D13D756}"), nullptr, 23,
                               uuidof<IVUMultiRasterCursor>(), cursor.AsVoid()),
              S_OK);
    ComPtr<IClassID> id = cursor.As<IClassID>();
    ASSERT_TRUE(id);
    CLSID clsid{};
    EXPECT_EQ(id->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, dalk::ParseGuid("{82221081-CAF7-4B7B-A9E7-E79E2D13D756}"));
}

}  // namespace
