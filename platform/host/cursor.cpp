// The host's raster cursor: a block walk over a raster, reading each block as it goes.
// Blocks of each size met (full, right edge, bottom edge, corner) are made once and reused.
#include "platform/host/host.h"
#include "platform/host/object.h"

#include <algorithm>
#include <map>
#include <utility>

namespace dalk::host {
using detail::Guard;
using detail::Object;

namespace {

// Walks a raster block by block, left to right and then down, and reads the pixels of each
// position on arriving there. Init or Create comes first; both go through Setup, which stores the
// sizes, margins and position and already reads the first block, so a caller uses get_PixelBlock
// before the first Next. Next advances the position and Reset returns it to the start, and both
// load through ReadCurrent, which picks a cached block and makes it the current one.
class RasterCursor final : public Object<IRasterCursor, IRasterCursorSetup, IRasterCursorBlocks> {
public:
    HRESULT Init(IRaster* raster, IPnt* blockSize) override { return Setup(raster, blockSize, 0, 0, 0, 0); }
    HRESULT Create(IRaster* raster, IPnt* blockSize, LONG left, LONG top, LONG right, LONG bottom) override {
        if (left < 0 || top < 0 || right < 0 || bottom < 0) return E_INVALIDARG;
        return Setup(raster, blockSize, left, top, right, bottom);
    }
    HRESULT get_AllowResize(SHORT* allow) override {
        if (!allow) return E_POINTER;
        *allow = m_allowResize ? -1 : 0;
        return S_OK;
    }
    // Takes effect at the next read; the current block keeps its size.
    HRESULT put_AllowResize(SHORT allow) override { m_allowResize = allow != 0; return S_OK; }
    HRESULT put_AlternateBlocks(SHORT alternate) override { m_alternate = alternate != 0; return S_OK; }

    // The corner includes the margins and is the point ReadCurrent reads from: with a left margin
    // of 2 and a top margin of 1, the first block gives (-2, -1).
    HRESULT get_TopLeft(IPnt** topLeft) override {
        if (!topLeft) return E_POINTER;
        *topLeft = nullptr;
        if (!m_raster || m_done) return E_FAIL;
        *topLeft = CreatePnt(double(m_column) - m_left, double(m_row) - m_top).Detach();
        return *topLeft ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_PixelBlock(IPixelBlock** block) override {
        if (!block) return E_POINTER;
        *block = nullptr;
        if (!m_raster || !m_current) return E_FAIL;
        return detail::ReturnInterface(m_current.Get(), block);
    }
    HRESULT Next(SHORT* more) override {
        if (more) *more = 0;
        if (!m_raster) return E_FAIL;
        if (m_done) return S_FALSE;
        return Guard([&]() -> HRESULT {
            m_column += m_blockWidth;
            // With a width of 1000 and blocks of 256 the columns are 0, 256, 512 and 768; 1024 is
            // past the edge, so the walk wraps to the next row of blocks.
            if (m_column >= m_width) {
                m_column = 0;
                m_row += m_blockHeight;
            }
            if (m_row >= m_height) {
                m_done = true;
                // S_FALSE is a success code, so a loop has to test `more` or compare with S_OK;
                // SUCCEEDED alone would not see the end.
                return S_FALSE;
            }
            HRESULT hr = ReadCurrent();
            if (SUCCEEDED(hr) && more) *more = -1;
            // Other success codes of the read are folded into S_OK, which leaves S_FALSE to mean
            // the end of the walk.
            return FAILED(hr) ? hr : S_OK;
        });
    }
    HRESULT Reset() override {
        if (!m_raster) return E_FAIL;
        if (m_width <= 0 || m_height <= 0) return S_FALSE;
        return Guard([&] {
            m_column = m_row = 0;
            m_done = false;
            return ReadCurrent();
        });
    }

private:
    HRESULT Setup(IRaster* raster, IPnt* blockSize, LONG left, LONG top, LONG right, LONG bottom) {
        if (!raster) return E_POINTER;
        return Guard([&]() -> HRESULT {
            ComPtr<IRasterProps> props;
            HRESULT hr = raster->QueryInterface(uuidof<IRasterProps>(), props.AsVoid());
            if (FAILED(hr)) return E_INVALIDARG;
            LONG width = 0, height = 0;
            props->get_Width(&width);
            props->get_Height(&height);
            LONG bw = 0, bh = 0;
            if (blockSize) {
                double x = 0, y = 0;
                blockSize->get_X(&x);
                blockSize->get_Y(&y);
                // Written as a negated test so that NaN is refused too. The upper bound keeps the
                // casts below within LONG, and they drop fractions: 256.7 becomes 256.
                if (!(x >= 1 && y >= 1 && x < 2147483648.0 && y < 2147483648.0)) return E_INVALIDARG;
                bw = static_cast<LONG>(x);
                bh = static_cast<LONG>(y);
            } else {
                NativeBlock(raster, width, height, bw, bh);
            }
            // Members change only from here on, so a call refused above leaves an earlier walk as
            // it was.
            m_raster = ComPtr<IRaster>(raster);
            m_width = width;
            m_height = height;
            m_blockWidth = bw;
            m_blockHeight = bh;
            m_left = left; m_top = top; m_right = right; m_bottom = bottom;
            // Cached blocks were created by the previous raster and are keyed by size alone, so
            // they must not be carried over to the new one.
            m_blocks.clear();
            m_current = nullptr;
            m_column = m_row = 0;
            m_done = width <= 0 || height <= 0;
            if (m_done) return S_FALSE;
            return ReadCurrent();
        });
    }

    // The raster's storage block; scan-line storage reads about 256K cells at a time.
    static void NativeBlock(IRaster* raster, LONG width, LONG height, LONG& bw, LONG& bh) {
        bw = width;
        bh = 1;
        ComPtr<IRawBlocks> raw;
        ComPtr<IRasterInfo> info;
        if (SUCCEEDED(raster->QueryInterface(uuidof<IRawBlocks>(), raw.AsVoid())) && SUCCEEDED(raw->get_RasterInfo(&info)) && info) {
            info->get_BlockWidth(&bw);
            info->get_BlockHeight(&bh);
        }
        if (bw <= 0 || bw >= width) {
            bw = std::max<LONG>(width, 1);
            // Full-width strips get more rows: a width of 1000 gives 262144 / 1000 = 262 rows,
            // unless the storage block is already taller. The clamp below then holds this to the
            // raster's height.
            bh = std::max<LONG>(bh, (1 << 18) / bw);
        }
        bh = std::clamp<LONG>(bh, 1, std::max<LONG>(height, 1));
    }

    HRESULT ReadCurrent() {
        // At column 768 of a 1000-wide raster, a 256-wide block shrinks to 232 cells. Margins are
        // added after this cut, so edge blocks keep them in full.
        LONG coreW = m_allowResize ? std::min(m_blockWidth, m_width - m_column) : m_blockWidth;
        LONG coreH = m_allowResize ? std::min(m_blockHeight, m_height - m_row) : m_blockHeight;
        const std::pair<LONG, LONG> size{coreW + m_left + m_right, coreH + m_top + m_bottom};
        // Alternating, a read never goes into the block of the read before it.
        const int parity = m_alternate ? 1 - m_parity : 0;
        // Without alternation the parity stays 0, and the next read of the same size overwrites
        // the block a caller may still hold. With it the parity flips at each read, so a block
        // survives one further read.
        const BlockKey key{size, parity};
        ComPtr<IPixelBlock>& block = m_blocks[key];
        if (!block) {
            auto sizePnt = CreatePnt(size.first, size.second);
            HRESULT hr = m_raster->CreatePixelBlock(sizePnt.Get(), &block);
            if (FAILED(hr)) { m_blocks.erase(key); return hr; }
        }
        m_current = block;
        m_parity = parity;
        auto origin = CreatePnt(double(m_column) - m_left, double(m_row) - m_top);
        return m_raster->Read(origin.Get(), block.Get());
    }

    ComPtr<IRaster> m_raster;
    LONG m_width = 0, m_height = 0, m_blockWidth = 0, m_blockHeight = 0;
    LONG m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;
    LONG m_column = 0, m_row = 0;
    bool m_done = true;
    bool m_allowResize = true;
    bool m_alternate = false;
    int m_parity = 0;  // which of the two blocks of its size the current block is
    using BlockKey = std::pair<std::pair<LONG, LONG>, int>;
    std::map<BlockKey, ComPtr<IPixelBlock>> m_blocks;
    ComPtr<IPixelBlock> m_current;
};

}  // namespace

HRESULT CreateRasterCursorObject(REFIID riid, void** ppv) { return detail::CreateAs<RasterCursor>(riid, ppv); }

}  // namespace dalk::host
