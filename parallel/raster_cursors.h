// Raster cursors of the block-parallel drivers and zonal statistics.
//
// MultiresolutionRasterCursor walks the pixel blocks of one raster through the host's
// cursor object and holds the lock of the raster's dataset for as long as it walks.
// MultiRasterCursor walks several input rasters (and an optional output) in lock step; with
// a margin n > 0 every block carries n extra cells on each side and consecutive blocks
// advance by the block size without the margins.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/cursor.h"
#include "platform/host/dataset.h"
#include "platform/host/geometry.h"
#include "platform/host/pixel_block.h"
#include "platform/host/raster.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace Vu {

class MultiresolutionRasterCursor {
public:
    // Creates the host cursor object; the cursor stays null when that fails.
    MultiresolutionRasterCursor();
    explicit MultiresolutionRasterCursor(std::nullptr_t) noexcept {}
    MultiresolutionRasterCursor(MultiresolutionRasterCursor&& other) noexcept;
    MultiresolutionRasterCursor& operator=(MultiresolutionRasterCursor&& other) noexcept;
    MultiresolutionRasterCursor(const MultiresolutionRasterCursor&) = delete;
    MultiresolutionRasterCursor& operator=(const MultiresolutionRasterCursor&) = delete;
    ~MultiresolutionRasterCursor();

    explicit operator bool() const noexcept { return static_cast<bool>(m_cursor); }

    // Both give up the lock of the previous raster, take the new raster's dataset lock,
    // then set the cursor up; the host cursor's result is returned (1: no block).
    HRESULT Init(IRaster* raster, IPnt* blockSize);
    HRESULT Create(IRaster* raster, IPnt* blockSize, LONG left, LONG top, LONG right, LONG bottom);
    HRESULT Reset();
    HRESULT Next(SHORT* more);
    HRESULT get_PixelBlock(IPixelBlock** block);
    HRESULT get_TopLeft(IPnt** topLeft);
    HRESULT put_AllowResize(SHORT allow);
    HRESULT get_AllowResize(SHORT* allow);
    // Asks the host cursor to read each block into the other of two pixel blocks, so that
    // the previous block stays intact while the next is read (a driver's read-ahead); false
    // when the cursor cannot.
    bool AlternateBlocks();

    // Locks the raster's dataset for this cursor (zonal statistics locks its output so).
    void Lock(IRaster* raster);

private:
    void Unlock();

    ComPtr<IRasterCursor> m_cursor;
    ComPtr<IRasterDatasetLock> m_lock;
    bool m_locked = false;  // the lock is taken by us, so it is released exactly once
};

// Thrown by MultiRasterCursor's constructor when a cursor cannot be set up.
class CursorSetupError : public std::runtime_error {
public:
    explicit CursorSetupError(HRESULT hr) : std::runtime_error("raster cursor set-up failed"), m_hr(hr) {}
    HRESULT Result() const noexcept { return m_hr; }

private:
    HRESULT m_hr;
};

class MultiRasterCursor {
public:
    // With margin > 0 the caller's block size is enlarged by 2 * margin in place.
    MultiRasterCursor(IPnt* blockSize, std::vector<IRaster2*>& inputs, IRaster* output, LONG margin);
    MultiRasterCursor(IPnt* blockSize, std::vector<IRaster2*>& inputs, IRaster* output)
        : MultiRasterCursor(blockSize, inputs, output, 0) {}
    ~MultiRasterCursor();
    MultiRasterCursor(const MultiRasterCursor&) = delete;
    MultiRasterCursor& operator=(const MultiRasterCursor&) = delete;

    // One block per input into blocks (sized to the input count here), the output block
    // into *outputBlock; both hold owning references, which the caller releases (a block
    // already there is released or reused). S_FALSE with *more = 0 at the end.
    HRESULT Next(std::vector<IPixelBlock*>& blocks, IPixelBlock** outputBlock, SHORT* more);
    IPnt* Pos() const { return m_position.Get(); }
    void Reset();
    size_t InputCount() const { return m_inputCursors.size(); }

private:
    HRESULT SetPosition(double x, double y);

    std::vector<MultiresolutionRasterCursor> m_inputCursors;
    MultiresolutionRasterCursor m_outputCursor{nullptr};
    ComPtr<IPnt> m_position;
    SHORT m_more = -1;
    bool m_first = true;
    LONG m_margin = 0;
    ComPtr<IPnt> m_blockSize;
    ComPtr<IPnt> m_limit;
    std::vector<ComPtr<IRaster>> m_inputs;
    ComPtr<IRaster> m_output;
};

}  // namespace Vu
