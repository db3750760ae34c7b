// The host's histogram calculator: a second pass over a band's cells that fills a
// stats-histogram when the library's exact histogram passed its unique-value limit. Pieces
// of rows are read and counted on several threads and combined in row order.
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/cell_convert.h"
#include "platform/host/pixel_block.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/statistics.h"
#include "platform/host/table/arrays.h"

#include "platform/host/cell_loops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

namespace dalk::host {

namespace {

constexpr LONG kDefaultBins = 256;
constexpr int64_t kPieceCells = int64_t(1) << 20;

// What one piece of rows gives for one band: bin counts and Welford's moments (West 1979)
// of its cells in cell order.
struct PieceMoments {
    std::vector<double> counts;
    double count = 0, mean = 0, ssd = 0;
    double minimum = 0, maximum = 0;  // over the values that are not NaN
    bool anyNumber = false;
    bool firstIsNaN = false;  // the piece's first value: a NaN there sticks as the pass's extreme
};

struct BandPass {
    ComPtr<IStatsHistogramValues> target;
    double lower = 0, upper = 0;
    LONG bins = kDefaultBins;
    std::vector<double> counts;
    double count = 0, mean = 0, ssd = 0, minimum = 0, maximum = 0;

    void Count(PieceMoments& piece, double v) const {
        if (piece.count == 0) piece.firstIsNaN = std::isnan(v);
        if (!std::isnan(v)) {
            if (!piece.anyNumber) piece.minimum = piece.maximum = v;
            piece.minimum = std::min(piece.minimum, v);
            piece.maximum = std::max(piece.maximum, v);
            piece.anyNumber = true;
        }
        piece.count += 1;
        const double d = v - piece.mean;
        piece.mean += d / piece.count;
        piece.ssd += d * (v - piece.mean);
        if (v < lower || v > upper) return;
        const double width = (upper - lower) / bins;
        LONG bin = 0;
        if (width > 0) {
            const double at = std::floor((v - lower) / width);
            bin = at >= 0 ? (at < double(bins) ? static_cast<LONG>(at) : bins - 1) : 0;  // NaN: the first bin
        }
        piece.counts[size_t(bin)] += 1;
    }

    // Pieces are taken in row order. Counts are whole numbers, so their sums are exact;
    // the moments merge by the pairwise formula of Chan, Golub and LeVeque (1979). The
    // extremes are those of a pass in cell order: the first value when it is NaN, else the
    // smallest and largest of the values that are not NaN.
    void Merge(const PieceMoments& piece) {
        if (piece.count == 0) return;
        for (size_t b = 0; b < counts.size(); ++b) counts[b] += piece.counts[b];
        if (count == 0) {
            if (piece.firstIsNaN) {
                minimum = maximum = std::numeric_limits<double>::quiet_NaN();
            } else {
                minimum = piece.minimum;
                maximum = piece.maximum;
            }
        } else if (!std::isnan(minimum) && piece.anyNumber) {
            minimum = std::min(minimum, piece.minimum);
            maximum = std::max(maximum, piece.maximum);
        }
        const double n = count + piece.count, delta = piece.mean - mean;
        ssd += piece.ssd + delta * delta * count * piece.count / n;
        mean += delta * piece.count / n;
        count = n;
    }
};

class HistogramCalculator final : public detail::Object<IHistogramCalculator> {
public:
    HRESULT ComputeFromRaster(IRaster* raster, IUnknown* collection) override {
        if (!raster || !collection) return E_POINTER;
        return detail::Guard([&]() -> HRESULT { return Compute(raster, collection); });
    }

private:
    // Pixel blocks for the pass, each used by one thread at a time and reused from piece to
    // piece (fresh memory is slow to touch).
    class BlockStock {
    public:
        BlockStock(IRaster* raster, LONG width, LONG rows) : m_raster(raster), m_size(CreatePnt(width, rows)) {}
        HRESULT Take(ComPtr<IPixelBlock>& block) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_free.empty()) {
                    block = std::move(m_free.back());
                    m_free.pop_back();
                    return S_OK;
                }
            }
            return m_raster->CreatePixelBlock(m_size.Get(), &block);
        }
        void Give(ComPtr<IPixelBlock> block) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_free.push_back(std::move(block));
        }

    private:
        IRaster* m_raster;
        ComPtr<IPnt> m_size;
        std::mutex m_mutex;
        std::vector<ComPtr<IPixelBlock>> m_free;
    };

    static HRESULT Compute(IRaster* raster, IUnknown* collection) {
        ComPtr<IArray> items;
        HRESULT hr = QueryTo(collection, &items);
        if (FAILED(hr)) return hr;
        LONG itemCount = 0;
        items->get_Count(&itemCount);
        ComPtr<IRasterProps> props;
        if (FAILED(hr = QueryTo(raster, &props))) return hr;
        LONG width = 0, height = 0;
        props->get_Width(&width);
        props->get_Height(&height);
        LONG bandCount = 1;
        if (ComPtr<IRasterBandCollection> bands; SUCCEEDED(QueryTo(raster, &bands))) bands->get_Count(&bandCount);
        const LONG planes = std::min<LONG>(itemCount, std::max<LONG>(1, bandCount));
        std::vector<BandPass> passes(static_cast<size_t>(planes));
        for (LONG k = 0; k < planes; ++k) {
            ComPtr<IUnknown> item;
            if (FAILED(hr = items->get_Element(k, &item))) return hr;
            BandPass& pass = passes[size_t(k)];
            if (FAILED(hr = QueryTo(item.Get(), &pass.target))) return hr;
            pass.target->get_Minimum(&pass.lower);
            pass.target->get_Maximum(&pass.upper);
            LONG bins = 0;
            pass.target->get_BinCount(&bins);
            if (bins > 0) pass.bins = bins;
            if (!(pass.upper >= pass.lower)) return E_INVALIDARG;
            pass.counts.assign(size_t(pass.bins), 0.0);
        }

        // Pieces of whole rows, about a million cells each, read and counted side by side.
        const LONG rows = std::max<LONG>(1, std::min<LONG>(std::max<LONG>(height, 1),
                                                           LONG(kPieceCells / std::max<LONG>(1, width))));
        const int64_t pieceCount = height > 0 ? (int64_t(height) + rows - 1) / rows : 0;
        const std::vector<PieceMoments> noPieces(static_cast<size_t>(planes));
        std::vector<std::vector<PieceMoments>> results(size_t(pieceCount), noPieces);
        std::vector<HRESULT> outcome(size_t(pieceCount), S_OK);
        BlockStock stock(raster, width, rows);
        ForEachPiece(pieceCount, [&](int64_t piece) {
            outcome[size_t(piece)] = detail::Guard([&]() -> HRESULT {
                return CountPiece(raster, stock, passes, LONG(piece) * rows, std::min<LONG>(rows, height - LONG(piece) * rows),
                                  width, results[size_t(piece)]);
            });
        });
        for (HRESULT result : outcome)
            if (FAILED(result)) return result;
        for (const auto& piece : results)
            for (LONG k = 0; k < planes; ++k) passes[size_t(k)].Merge(piece[size_t(k)]);

        for (BandPass& pass : passes) {
            ComPtr<IStatsHistogramMoments> moments;
            if (SUCCEEDED(QueryTo(pass.target.Get(), &moments)) && pass.count > 0)
                moments->PutMoments(pass.minimum, pass.maximum, pass.count, pass.mean, pass.ssd);
            if (FAILED(hr = pass.target->SetBinning(pass.bins, (pass.upper - pass.lower) / pass.bins, pass.lower,
                                                    pass.upper)))
                return hr;
            SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(pass.counts.size()));
            if (!array) return E_OUTOFMEMORY;
            std::copy(pass.counts.begin(), pass.counts.end(), static_cast<double*>(array->pvData));
            VARIANT counts;
            VariantInit(&counts);
            counts.vt = VT_ARRAY | VT_R8;
            counts.parray = array;
            hr = pass.target->put_Counts(counts);
            VariantClear(&counts);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    static HRESULT CountPiece(IRaster* raster, BlockStock& stock, const std::vector<BandPass>& passes, LONG row,
                              LONG inBlock, LONG width, std::vector<PieceMoments>& out) {
        ComPtr<IPixelBlock> block;
        HRESULT hr = stock.Take(block);
        if (FAILED(hr)) return hr;
        if (!block) return E_FAIL;
        struct GiveBack {
            BlockStock& stock;
            ComPtr<IPixelBlock>& block;
            ~GiveBack() { stock.Give(std::move(block)); }
        } giveBack{stock, block};
        ComPtr<IPixelBlock3> cells;
        if (FAILED(hr = QueryTo(block.Get(), &cells))) return hr;
        if (FAILED(hr = raster->Read(CreatePnt(0, row).Get(), block.Get()))) return hr;
        // Cells go to doubles a short run at a time: a buffer that stays in the cache.
        constexpr int64_t kRun = 4096;
        double asDouble[kRun];
        const int64_t n = int64_t(inBlock) * width;
        for (size_t k = 0; k < passes.size(); ++k) {
            dalk::VariantHolder data, mask;
            rstPixelType type = PT_UNKNOWN;
            if (FAILED(hr = cells->get_PixelDataByRef(LONG(k), &data)) ||
                FAILED(hr = cells->get_NoDataMaskByRef(LONG(k), &mask)) || FAILED(hr = cells->get_PixelType(LONG(k), &type)))
                return hr;
            SAFEARRAY* values = PlaneArrayOf(data);
            SAFEARRAY* bits = PlaneArrayOf(mask);
            if (!values || !bits) return E_FAIL;
            const auto* valid = static_cast<const uint8_t*>(bits->pvData);
            const auto* stored = static_cast<const uint8_t*>(values->pvData);
            const int64_t cellBytes = PixelTypeBytes(type);
            PieceMoments& piece = out[k];
            piece.counts.assign(size_t(passes[k].bins), 0.0);
            for (int64_t first = 0; first < n; first += kRun) {
                const int64_t run = std::min(kRun, n - first);
                ConvertCells(stored + first * cellBytes, type, asDouble, PT_DOUBLE, size_t(run));
                for (int64_t i = 0; i < run; ++i) {
                    const int64_t cell = first + i;
                    if (valid[cell >> 3] & (0x80u >> (cell & 7))) passes[k].Count(piece, asDouble[i]);
                }
            }
        }
        return S_OK;
    }
};

}  // namespace

HRESULT CreateHistogramCalculatorObject(REFIID riid, void** ppv) { return detail::CreateAs<HistogramCalculator>(riid, ppv); }

}  // namespace dalk::host
