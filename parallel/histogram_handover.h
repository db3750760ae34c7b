// Hand-over of a band's histogram (histogram.h) to the host: to a table sink, one call per
// non-empty bin (the VAT writer), to the raster histogram object (PutBins) and to the
// stats-histogram object (SetBinning and a SAFEARRAY of counts). Exact 32-bit, float and
// double histograms, which count distinct values, are re-binned into 256 equal bins
// between the band's minimum and maximum.
//
// The stats-histogram hand-over throws HResultError (host_classes.h) when its SAFEARRAY
// cannot be made or filled.
#pragma once

#include "parallel/cell_convert.h"
#include "parallel/histogram.h"
#include "parallel/host_classes.h"
#include "platform/com/safearray.h"
#include "platform/host/statistics.h"

#include <cmath>
#include <memory>
#include <vector>

namespace Vu {

namespace handover_detail {

// Owns a 1-D VT_R8 SAFEARRAY of n counts for the length of one hand-over.
class CountArray {
public:
    explicit CountArray(ULONG n) : m_array(SafeArrayCreateVector(VT_R8, 0, n)) {
        if (!m_array) throw HResultError(E_OUTOFMEMORY);
        void* data = nullptr;
        if (HRESULT hr = SafeArrayAccessData(m_array, &data); FAILED(hr)) {
            SafeArrayDestroy(m_array);
            throw HResultError(hr);
        }
        m_data = static_cast<double*>(data);
        for (ULONG i = 0; i < n; ++i) m_data[i] = 0.0;
        m_size = n;
    }
    ~CountArray() {
        SafeArrayUnaccessData(m_array);
        SafeArrayDestroy(m_array);
    }
    CountArray(const CountArray&) = delete;
    CountArray& operator=(const CountArray&) = delete;

    double& operator[](size_t i) { return m_data[i]; }
    size_t size() const { return m_size; }
    // Hands the counts to the object; the array stays ours and is copied by the callee.
    void PutTo(IStatsHistogramValues* values) {
        SafeArrayUnaccessData(m_array);
        VARIANT v;
        v.vt = VT_ARRAY | VT_R8;
        v.parray = m_array;
        values->put_Counts(v);
        void* data = nullptr;
        SafeArrayAccessData(m_array, &data);
        m_data = static_cast<double*>(data);
    }

private:
    SAFEARRAY* m_array;
    double* m_data = nullptr;
    size_t m_size = 0;
};

// Bin index of a re-binned value: NaN indices (from infinite ranges) go to bin 0, and
// indices beyond the 32-bit range saturate.
inline int32_t RebinIndex(double scaled) {
    if (scaled != scaled) return 0;
    if (scaled >= 2147483647.0) return INT32_MAX;
    if (scaled <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(scaled);
}

// Scale of the re-binning: 0.5 when the range is wider than the largest double, so that
// the range and the indices stay finite.
inline double RebinScale(double minimum, double maximum) {
    return (0.5 * maximum - 0.5 * minimum > 8.988465674311579e307) ? 0.5 : 1.0;
}

// The fixed-bin window [minimum's bin, minimum's bin + n) inside the bins, or false.
template <class H>
bool FixedWindow(double minimum, double maximum, int64_t& first, int32_t& n) {
    if (!(minimum <= maximum)) return false;
    first = H::BinOf(minimum);
    n = minimum == maximum ? 1 : TruncToInt32(maximum - minimum + 1.0);
    return n >= 0 && first >= 0 && first + n <= static_cast<int64_t>(H::kBinCount);
}

}  // namespace handover_detail

// ---- table sink ---------------------------------------------------------------------------

template <class T>
void WriteBinsToTable(const PBHisto<T>& h, IValueCountSink* sink) {
    if (!sink) return;
    double scratch = 0.0;
    if constexpr (kFixedBins<T>) {
        for (size_t i = 0; i < h.bins.size(); ++i)
            if (h.bins[i] != 0)
                sink->AddValue(static_cast<double>(PBHisto<T>::kFirstValue + static_cast<int64_t>(i)),
                               static_cast<double>(h.bins[i]), &scratch);
    } else {
        if (h.overflow) return;
        for (const auto& [value, count] : h.map)
            sink->AddValue(static_cast<double>(value), static_cast<double>(count), &scratch);
    }
}

// ---- raster histogram -----------------------------------------------------------------------

template <class T>
void PutBinnedCounts(const PBHisto<T>& h, IRasterHistogram* histogram, double minimum, double maximum) {
    if (!histogram) return;
    ComPtr<IRasterHistogramBins> bins;
    if (FAILED(QueryTo(histogram, &bins))) return;
    if constexpr (kFixedBins<T>) {
        int64_t first = 0;
        int32_t n = 0;
        if (!handover_detail::FixedWindow<PBHisto<T>>(minimum, maximum, first, n)) return;
        std::vector<double> counts(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) counts[static_cast<size_t>(i)] = static_cast<double>(h.bins[static_cast<size_t>(first + i)]);
        bins->PutBins(n, minimum, maximum, nullptr, counts.data());
    } else {
        const double s = handover_detail::RebinScale(minimum, maximum);
        const double lo = s * minimum;
        const double r = s * maximum - lo;
        int32_t n = 256;
        double f = 0.0;
        if (r == 0.0) n = 1;
        else f = (s * 256.0) / r;
        std::vector<double> counts(static_cast<size_t>(n), 0.0);
        for (const auto& [value, count] : h.map) {
            double v = static_cast<double>(value);
            if (v != v) continue;  // a NaN cell has no place on the value axis
            int32_t i = handover_detail::RebinIndex(((s * v - lo) * f) / s);
            if (i >= 256) i = 255;
            if (i >= n) i = n - 1;
            if (i < 0) i = 0;
            counts[static_cast<size_t>(i)] += static_cast<double>(count);
        }
        bins->PutBins(n, minimum, maximum, nullptr, counts.data());
    }
}

template <class T>
void PutBinnedCounts(const PBApproximateHisto<T>& h, IRasterHistogram* histogram) {
    if (!histogram) return;
    ComPtr<IRasterHistogramBins> bins;
    if (FAILED(QueryTo(histogram, &bins))) return;
    std::vector<double> counts(h.bins.size());
    for (size_t i = 0; i < h.bins.size(); ++i) counts[i] = static_cast<double>(h.bins[i]);
    const LONG n = static_cast<LONG>(h.bins.size());
    const T upper = h.min + static_cast<T>(n) * h.binWidth;
    bins->PutBins(n, static_cast<double>(h.min), static_cast<double>(upper), nullptr, counts.data());
}

// ---- stats-histogram -------------------------------------------------------------------------

template <class T>
void PutCountsAsArray(const PBHisto<T>& h, IStatsHistogramValues* values, double minimum, double maximum) {
    if (!values) return;
    if constexpr (kFixedBins<T>) {
        int64_t first = 0;
        int32_t n = 0;
        // Statistics that disagree with the bins (cells of another type) hand over nothing
        // rather than read past the counters.
        if (!handover_detail::FixedWindow<PBHisto<T>>(minimum, maximum, first, n)) return;
        values->SetBinning(n, 1.0, minimum, maximum);
        handover_detail::CountArray counts(static_cast<ULONG>(n));
        for (int32_t i = 0; i < n; ++i) counts[static_cast<size_t>(i)] = static_cast<double>(h.bins[static_cast<size_t>(first + i)]);
        counts.PutTo(values);
    } else {
        if (h.overflow) return;
        const bool single = minimum == maximum;
        const ULONG n = single ? 1 : 256;
        // Scaled as for the raster histogram, so that ranges wider than the largest double
        // re-bin instead of failing.
        const double s = handover_detail::RebinScale(minimum, maximum);
        const double lo = s * minimum;
        const double f = single ? 0.0 : (s * 256.0) / (s * maximum - lo);
        handover_detail::CountArray counts(n);
        for (const auto& [value, count] : h.map) {
            double v = static_cast<double>(value);
            if (v != v) continue;
            int32_t i = handover_detail::RebinIndex(((s * v - lo) * f) / s);
            if (i == 256) i = 255;
            if (i < 0 || static_cast<ULONG>(i) >= n) throw HResultError(E_INVALIDARG);
            counts[static_cast<size_t>(i)] += static_cast<double>(count);
        }
        values->SetBinning(static_cast<LONG>(n), 1.0 / f, minimum, maximum);
        counts.PutTo(values);
    }
}

template <class T>
void PutCountsAsArray(const PBApproximateHisto<T>& h, IStatsHistogramValues* values) {
    if (!values) return;
    handover_detail::CountArray counts(static_cast<ULONG>(h.bins.size()));
    for (size_t i = 0; i < h.bins.size(); ++i) counts[i] = static_cast<double>(h.bins[i]);
    values->SetBinning(static_cast<LONG>(h.bins.size()), static_cast<double>(h.binWidth),
                       static_cast<double>(h.min), static_cast<double>(h.max));
    counts.PutTo(values);
}

}  // namespace Vu
