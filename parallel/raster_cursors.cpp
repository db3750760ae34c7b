/*
 * Wraps the host's raster cursor so that it holds the dataset lock while in use, and walks several
 * rasters in lock step. MultiresolutionRasterCursor takes the lock in its set-up calls and gives
 * it back when it is set up again, assigned over or destroyed. MultiRasterCursor builds on it in
 * two modes. Without a margin, the host cursors deliver the blocks. With a margin, those cursors
 * mainly keep the locks, while Next computes overlapping positions itself and reads the rasters
 * directly. In both modes the first Next after construction or Reset does not step.
 */
#include "parallel/raster_cursors.h"

#include "parallel/host_classes.h"
#include "parallel/parallel_filter.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"

#include <utility>

namespace Vu {

// ---- MultiresolutionRasterCursor ------------------------------------------------------------

MultiresolutionRasterCursor::MultiresolutionRasterCursor() {
    ComPtr<IUnknown> unknown;
    // A failed creation is not reported here: m_cursor stays null, and the set-up and reading
    // calls then answer E_FAIL.
    if (SUCCEEDED(YbCreateInstance(CLSID_RasterCursor, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid())) &&
        unknown)
        unknown.As(m_cursor);
}

// The lock flag moves along and is cleared in the source, so that the lock is released once and
// not again by the emptied object.
MultiresolutionRasterCursor::MultiresolutionRasterCursor(MultiresolutionRasterCursor&& other) noexcept
    : m_cursor(std::move(other.m_cursor)), m_lock(std::move(other.m_lock)), m_locked(std::exchange(other.m_locked, false)) {}

MultiresolutionRasterCursor& MultiresolutionRasterCursor::operator=(MultiresolutionRasterCursor&& other) noexcept {
    if (this != &other) {
        // The lock held so far must be released through the old m_lock, before the next lines
        // replace it.
        Unlock();
        m_cursor = std::move(other.m_cursor);
        m_lock = std::move(other.m_lock);
        m_locked = std::exchange(other.m_locked, false);
    }
    return *this;
}

MultiresolutionRasterCursor::~MultiresolutionRasterCursor() {
    // Must come first, since releasing needs the interface pointer that is dropped next.
    Unlock();
    m_lock.Reset();
    m_cursor.Reset();
}

void MultiresolutionRasterCursor::Unlock() {
    if (m_lock && m_locked) m_lock->ReleaseLock();
    m_locked = false;
}

void MultiresolutionRasterCursor::Lock(IRaster* raster) {
    // Setting up again first gives back the earlier lock, so one cursor holds at most one.
    Unlock();
    ComPtr<IRaster2> raster2;
    // A raster that does not offer IRaster2 is used without a lock, and the set-up goes on.
    if (!raster || FAILED(QueryTo(raster, &raster2)) || !raster2) return;
    ComPtr<IRasterDataset> dataset;
    raster2->get_RasterDataset(&dataset);
    m_lock.Reset();
    if (dataset) QueryTo(dataset.Get(), &m_lock);
    if (m_lock) {
        // A lock this thread already holds (another cursor over the same dataset) answers
        // at once without taking it; only a lock taken here is released here.
        HRESULT hr = m_lock->Take(-1.0);
        m_locked = hr == S_OK;
    }
}

// The lock is taken before the host cursor touches the raster, and it stays held even if the
// set-up fails. An S_FALSE from the host passes through, and callers read it as a raster without
// blocks.
HRESULT MultiresolutionRasterCursor::Init(IRaster* raster, IPnt* blockSize) {
    if (!m_cursor) return E_FAIL;
    Lock(raster);
    ComPtr<IRasterCursorSetup> setup;
    if (FAILED(m_cursor.As(setup)) || !setup) return E_FAIL;
    return setup->Init(raster, blockSize);
}

HRESULT MultiresolutionRasterCursor::Create(IRaster* raster, IPnt* blockSize, LONG left, LONG top, LONG right,
                                            LONG bottom) {
    if (!m_cursor) return E_FAIL;
    Lock(raster);
    ComPtr<IRasterCursorSetup> setup;
    if (FAILED(m_cursor.As(setup)) || !setup) return E_FAIL;
    return setup->Create(raster, blockSize, left, top, right, bottom);
}

// False when the host cursor lacks the interface or refuses the setting. The caller must then not
// advance the cursor while the current block is in use.
bool MultiresolutionRasterCursor::AlternateBlocks() {
    ComPtr<IRasterCursorBlocks> blocks;
    return m_cursor && SUCCEEDED(m_cursor.As(blocks)) && blocks && SUCCEEDED(blocks->put_AlternateBlocks(-1));
}

HRESULT MultiresolutionRasterCursor::Reset() { return m_cursor ? m_cursor->Reset() : E_FAIL; }
HRESULT MultiresolutionRasterCursor::Next(SHORT* more) { return m_cursor ? m_cursor->Next(more) : E_FAIL; }
HRESULT MultiresolutionRasterCursor::get_PixelBlock(IPixelBlock** block) {
    return m_cursor ? m_cursor->get_PixelBlock(block) : E_FAIL;
}
HRESULT MultiresolutionRasterCursor::get_TopLeft(IPnt** topLeft) {
    return m_cursor ? m_cursor->get_TopLeft(topLeft) : E_FAIL;
}
HRESULT MultiresolutionRasterCursor::put_AllowResize(SHORT allow) {
    ComPtr<IRasterCursorSetup> setup;
    if (!m_cursor || FAILED(m_cursor.As(setup)) || !setup) return E_FAIL;
    return setup->put_AllowResize(allow);
}
HRESULT MultiresolutionRasterCursor::get_AllowResize(SHORT* allow) {
    ComPtr<IRasterCursorSetup> setup;
    if (!m_cursor || FAILED(m_cursor.As(setup)) || !setup) return E_FAIL;
    return setup->get_AllowResize(allow);
}

// ---- MultiRasterCursor -----------------------------------------------------------------------


MultiRasterCursor::MultiRasterCursor(IPnt* blockSize, std::vector<IRaster2*>& inputs, IRaster* output, LONG margin)
    : m_margin(margin) {
    // Room for the margin is added on both sides in the caller's own point: with margin 2, a block
    // of 256 by 256 becomes 260 by 260.
    if (margin > 0 && blockSize) {
        double x = 0, y = 0;
        blockSize->get_X(&x);
        blockSize->get_Y(&y);
        blockSize->SetCoords(x + 2.0 * margin, y + 2.0 * margin);
    }
    // A constructor cannot return a code, so a failed set-up is thrown as CursorSetupError.
    // S_FALSE is no failure and goes back to the caller of the lambda.
    auto setUp = [&](MultiresolutionRasterCursor& cursor, IRaster* raster) {
        cursor.put_AllowResize(0);
        HRESULT hr = margin < 1 ? cursor.Init(raster, blockSize) : cursor.Create(raster, blockSize, -margin, -margin, 0, 0);
        // In margin mode the blocks are read with IRaster::Read and the cursor only holds the
        // dataset lock; a host cursor that refuses the negative margins still gets the lock.
        if (margin > 0 && hr == E_INVALIDARG && raster) {
            cursor.Lock(raster);
            hr = S_OK;
        }
        if (FAILED(hr)) throw CursorSetupError(hr);
        return hr;
    };
    m_inputCursors.reserve(inputs.size());
    for (IRaster2* input : inputs) {
        m_inputCursors.emplace_back();
        // One input without blocks ends the whole walk, because all inputs advance together.
        if (setUp(m_inputCursors.back(), input) == S_FALSE) m_more = 0;
    }
    if (output) {
        // Puts a working cursor in place, whose presence Next and Reset test to decide whether
        // there is an output to walk.
        m_outputCursor = MultiresolutionRasterCursor();
        setUp(m_outputCursor, output);
    }
    if (margin > 0) {
        LONG width = 0, height = 0;
        // The first input alone sets the limit of the walk; the others are read at the same
        // positions.
        if (!inputs.empty() && inputs[0]) {
            ComPtr<IRasterProps> props;
            if (SUCCEEDED(QueryTo(static_cast<IRaster*>(inputs[0]), &props)) && props) {
                props->get_Width(&width);
                props->get_Height(&height);
            }
        }
        m_limit = detail::MakePoint(width, height);
        // Starting at minus the margin puts the core of the first block at cell 0, 0.
        m_position = detail::MakePoint(-margin, -margin);
        // A copy of the enlarged size, so that later changes to the caller's point do not disturb
        // the walk.
        if (blockSize) GEOUTIL_ClonePnt(blockSize, &m_blockSize);
        for (IRaster2* input : inputs) m_inputs.emplace_back(static_cast<IRaster*>(input));
        m_output = ComPtr<IRaster>(output);
    }
}

MultiRasterCursor::~MultiRasterCursor() = default;

HRESULT MultiRasterCursor::SetPosition(double x, double y) {
    if (!m_position) m_position = detail::MakePoint(x, y);
    else m_position->SetCoords(x, y);
    return m_position ? S_OK : E_OUTOFMEMORY;
}

// The entries in blocks and outputBlock are references that this method may release, so on each
// call they must be null or hold what an earlier call stored.
HRESULT MultiRasterCursor::Next(std::vector<IPixelBlock*>& blocks, IPixelBlock** outputBlock, SHORT* more) {
    if (!more) return E_POINTER;
    if (blocks.size() < m_inputCursors.size()) blocks.resize(m_inputCursors.size(), nullptr);
    if (m_margin < 1) {
        for (size_t i = 0; i < m_inputCursors.size(); ++i) {
            MultiresolutionRasterCursor& cursor = m_inputCursors[i];
            // After set-up or Reset the cursor already stands on its first block; stepping here
            // would skip it.
            if (!m_first)
                if (HRESULT hr = cursor.Next(&m_more); FAILED(hr)) return hr;
            *more = m_more;
            // The end of any input stops the walk before the output cursor is moved.
            if (m_more == 0) return S_FALSE;
            if (blocks[i]) blocks[i]->Release();
            blocks[i] = nullptr;
            cursor.get_PixelBlock(&blocks[i]);
        }
        if (m_outputCursor) {
            if (!m_first) {
                SHORT outMore = 0;
                // The output only follows along. Its end marker is not looked at, as the inputs
                // decide when the walk is over.
                if (HRESULT hr = m_outputCursor.Next(&outMore); FAILED(hr)) return hr;
            }
            if (outputBlock) {
                if (*outputBlock) (*outputBlock)->Release();
                *outputBlock = nullptr;
                m_outputCursor.get_PixelBlock(outputBlock);
            }
        }
        if (!m_inputCursors.empty()) {
            ComPtr<IPnt> topLeft;
            m_inputCursors[0].get_TopLeft(&topLeft);
            // The position is a copy of the first input's corner, so it does not depend on the
            // cursor's own point.
            ComPtr<IPnt> copy;
            if (topLeft) GEOUTIL_ClonePnt(topLeft.Get(), &copy);
            m_position = copy;
        }
        m_first = false;
        return S_OK;
    }

    if (!m_position || !m_blockSize || !m_limit || m_more == 0) {
        *more = 0;
        return S_FALSE;
    }
    *more = -1;
    double x = 0, y = 0, blockX = 0, blockY = 0, limitX = 0, limitY = 0;
    m_position->get_X(&x);
    m_position->get_Y(&y);
    m_blockSize->get_X(&blockX);
    m_blockSize->get_Y(&blockY);
    m_limit->get_X(&limitX);
    m_limit->get_Y(&limitY);
    if (!m_first) {
        // A block's core ends margin cells before its outer edge: the walk goes on while a
        // core reaches beyond the raster's cells (the outer edge alone would skip the last
        // cells whenever the size leaves fewer than margin of them for the next block).
        const double core = static_cast<double>(m_margin);
        // Walks along a row of blocks, then down. With margin 2, block size 260 and width 600, x
        // runs -2, 254, 510; there the core ends at 510 + 260 - 2 = 768, beyond 600, so the next
        // block starts at x = -2 and y = 254.
        if (x + blockX - core >= limitX) {
            if (y + blockY - core >= limitY) {
                *more = 0;
                m_more = 0;
            } else {
                x = -m_margin;
                y = y + blockY - 2.0 * m_margin;
            }
        } else {
            // Steps by the core width, 260 - 4 = 256 in the example, so that cores join without a
            // gap while the outer blocks overlap by twice the margin.
            x = x + blockX - 2.0 * m_margin;
        }
    }
    m_first = false;
    if (HRESULT hr = SetPosition(x, y); FAILED(hr)) return hr;
    for (size_t i = 0; i < m_inputs.size(); ++i) {
        // Input blocks are created on the first call and then filled again in place, so a caller
        // who wants to keep the cells must copy them before the next call.
        if (!blocks[i])
            if (HRESULT hr = m_inputs[i]->CreatePixelBlock(m_blockSize.Get(), &blocks[i]); FAILED(hr)) return hr;
        if (HRESULT hr = m_inputs[i]->Read(m_position.Get(), blocks[i]); FAILED(hr)) return hr;
    }
    if (m_output && outputBlock) {
        if (*outputBlock) (*outputBlock)->Release();
        *outputBlock = nullptr;
        // The output gets a new block on each call, filled with the cells that the output raster
        // holds at this position.
        if (HRESULT hr = m_output->CreatePixelBlock(m_blockSize.Get(), outputBlock); FAILED(hr)) return hr;
        if (HRESULT hr = m_output->Read(m_position.Get(), *outputBlock); FAILED(hr)) return hr;
    }
    return S_OK;
}

// Each mode returns to its own start: minus the margin for the computed walk, or the host cursors'
// first blocks.
void MultiRasterCursor::Reset() {
    if (m_margin > 0) {
        if (m_position) {
            m_position->put_X(-m_margin);
            m_position->put_Y(-m_margin);
        }
    } else {
        SetPosition(0, 0);
        for (auto& cursor : m_inputCursors) cursor.Reset();
        if (m_outputCursor) m_outputCursor.Reset();
    }
    // Both flags are needed: m_first keeps the next call from stepping over the first block, and
    // an m_more left at 0 would make Next answer S_FALSE at once.
    m_first = true;
    m_more = 1;
}

}  // namespace Vu
