// The host's histogram calculator: a second pass over a band's cells that fills a
// stats-histogram when the library's exact histogram passed its unique-value limit.
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/cell_convert.h"
#include "platform/host/pixel_block.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/statistics.h"
#include "platform/host/table/arrays.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace dalk::host {

namespace {

constexpr LONG kDefaultBins = 256;

struct BandPass {
    ComPtr<IStatsHistogramValues> target;
    double lower = 0, upper = 0;
    LONG bins = kDefaultBins;
    std::vector<double> counts;
    double count = 0, mean = 0, ssd = 0, minimum = 0, maximum = 0;

    void Add(double v) {
        if (count == 0) minimum = maximum = v;
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
        // Welford's running mean and sum of squared deviations.
        count += 1;
        const double d = v - mean;
        mean += d / count;
        ssd += d * (v - mean);
        if (v < lower || v > upper) return;
        const double width = (upper - lower) / bins;
        LONG bin = width > 0 ? static_cast<LONG>(std::floor((v - lower) / width)) : 0;
        counts[size_t(std::clamp<LONG>(bin, 0, bins - 1))] += 1;
    }
};

class HistogramCalculator final : public detail::Object<IHistogramCalculator> {
public:
    HRESULT ComputeFromRaster(IRaster* raster, IUnknown* collection) override {
        if (!raster || !collection) return E_POINTER;
        return detail::Guard([&]() -> HRESULT { return Compute(raster, collection); });
    }

private:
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
        const LONG rows = std::max<LONG>(1, std::min<LONG>(height, (1 << 20) / std::max<LONG>(1, width)));
        ComPtr<IPixelBlock> block;
        if (FAILED(hr = raster->CreatePixelBlock(CreatePnt(width, rows).Get(), &block))) return hr;
        ComPtr<IPixelBlock3> cells;
        if (FAILED(hr = QueryTo(block.Get(), &cells))) return hr;
        std::vector<double> asDouble;  // reused: a fresh vector per block costs its page faults
        for (LONG row = 0; row < height; row += rows) {
            if (FAILED(hr = raster->Read(CreatePnt(0, row).Get(), block.Get()))) return hr;
            const LONG inBlock = std::min(rows, height - row);
            for (LONG k = 0; k < planes; ++k) {
                dalk::VariantHolder data, mask;
                rstPixelType type = PT_UNKNOWN;
                if (FAILED(hr = cells->get_PixelDataByRef(k, &data)) || FAILED(hr = cells->get_NoDataMaskByRef(k, &mask)) ||
                    FAILED(hr = cells->get_PixelType(k, &type)))
                    return hr;
                SAFEARRAY* values = PlaneArrayOf(data);
                SAFEARRAY* bits = PlaneArrayOf(mask);
                if (!values || !bits) return E_FAIL;
                const int64_t n = int64_t(inBlock) * width;
                if (asDouble.size() < size_t(n)) asDouble.resize(size_t(n));
                ConvertCells(values->pvData, type, asDouble.data(), PT_DOUBLE, size_t(n));
                const auto* valid = static_cast<const uint8_t*>(bits->pvData);
                for (int64_t i = 0; i < n; ++i)
                    if (valid[i >> 3] & (0x80u >> (i & 7))) passes[size_t(k)].Add(asDouble[size_t(i)]);
            }
        }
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
};

}  // namespace

HRESULT CreateHistogramCalculatorObject(REFIID riid, void** ppv) { return detail::CreateAs<HistogramCalculator>(riid, ppv); }

}  // namespace dalk::host
