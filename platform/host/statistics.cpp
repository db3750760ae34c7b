// Statistics, raster histograms, stats-histograms, histogram settings and the table sink:
// plain in-memory values.
#include "platform/host/raster_impl.h"

#include "platform/com/class_registry.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <atomic>
#include <cstring>
#include <cmath>
#include <vector>

namespace dalk::host {
using detail::Guard;
using detail::Object;

namespace {

std::atomic<LONG> s_uniqueValueLimit{65536};

HRESULT DoublesToVariant(const std::vector<double>& values, VARIANT* out) {
    if (!out) return E_POINTER;
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(values.size()));
    if (!array) return E_OUTOFMEMORY;
    if (!values.empty()) std::memcpy(array->pvData, values.data(), values.size() * sizeof(double));
    out->vt = VT_ARRAY | VT_R8;
    out->parray = array;
    return S_OK;
}

// Any numeric 1-D array VARIANT (by value or reference) as doubles.
HRESULT VariantToDoubles(const VARIANT& value, std::vector<double>& out) {
    SAFEARRAY* array = PlaneArrayOf(value);
    if (!array || array->cDims != 1) return E_INVALIDARG;
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(array, &vt);
    ULONG n = array->rgsabound[0].cElements;
    out.resize(n);
    for (ULONG i = 0; i < n; ++i) {
        const uint8_t* cell = static_cast<const uint8_t*>(array->pvData) + size_t(i) * array->cbElements;
        switch (vt) {
        case VT_R8: out[i] = *reinterpret_cast<const double*>(cell); break;
        case VT_R4: out[i] = *reinterpret_cast<const float*>(cell); break;
        case VT_I4: out[i] = *reinterpret_cast<const int32_t*>(cell); break;
        case VT_UI4: out[i] = *reinterpret_cast<const uint32_t*>(cell); break;
        case VT_I8: out[i] = double(*reinterpret_cast<const int64_t*>(cell)); break;
        case VT_UI8: out[i] = double(*reinterpret_cast<const uint64_t*>(cell)); break;
        case VT_I2: out[i] = *reinterpret_cast<const int16_t*>(cell); break;
        case VT_UI2: out[i] = *reinterpret_cast<const uint16_t*>(cell); break;
        case VT_UI1: out[i] = *cell; break;
        case VT_I1: out[i] = *reinterpret_cast<const int8_t*>(cell); break;
        default: return DISP_E_TYPEMISMATCH;
        }
    }
    return S_OK;
}

#define DALK_GET(member) { if (!v) return E_POINTER; *v = member; return S_OK; }

class RasterStatistics final : public Object<IRasterStatistics, IRasterStatisticsCount> {
public:
    HRESULT get_Minimum(double* v) override DALK_GET(m_min)
    HRESULT put_Minimum(double v) override { m_min = v; return S_OK; }
    HRESULT get_Maximum(double* v) override DALK_GET(m_max)
    HRESULT put_Maximum(double v) override { m_max = v; return S_OK; }
    HRESULT get_Mean(double* v) override DALK_GET(m_mean)
    HRESULT put_Mean(double v) override { m_mean = v; return S_OK; }
    HRESULT get_StandardDeviation(double* v) override DALK_GET(m_std)
    HRESULT put_StandardDeviation(double v) override { m_std = v; return S_OK; }
    HRESULT Recalculate() override { return S_OK; }
    HRESULT get_IsValid(VARIANT_BOOL* v) override DALK_GET(m_valid ? VARIANT_TRUE : VARIANT_FALSE)
    HRESULT put_IsValid(VARIANT_BOOL v) override { m_valid = v != VARIANT_FALSE; return S_OK; }
    HRESULT get_IgnoredValues(VARIANT* v) override { if (!v) return E_POINTER; VariantInit(v); return VariantCopy(v, &m_ignored); }
    HRESULT put_IgnoredValues(VARIANT v) override { m_ignored = v; return S_OK; }
    HRESULT get_SkipFactorX(LONG* v) override DALK_GET(m_skipX)
    HRESULT get_SkipFactorY(LONG* v) override DALK_GET(m_skipY)
    HRESULT put_SkipFactorX(LONG v) override { m_skipX = v; return S_OK; }
    HRESULT put_SkipFactorY(LONG v) override { m_skipY = v; return S_OK; }
    HRESULT get_Count(double* v) override DALK_GET(m_count)
    HRESULT put_Count(double v) override { m_count = v; return S_OK; }

private:
    double m_min = 0, m_max = 0, m_mean = 0, m_std = 0, m_count = 0;
    bool m_valid = true;
    LONG m_skipX = 1, m_skipY = 1;
    VariantHolder m_ignored;
};

class RasterHistogram final : public Object<IRasterHistogram, IRasterHistogramBins> {
public:
    HRESULT get_Counts(VARIANT* counts) override { return Guard([&] { return DoublesToVariant(m_counts, counts); }); }
    HRESULT put_Counts(VARIANT counts) override { return Guard([&] { return VariantToDoubles(counts, m_counts); }); }
    HRESULT PutBins(LONG binCount, double lower, double upper, void*, const double* counts) override {
        if (binCount < 0 || (binCount > 0 && !counts)) return E_INVALIDARG;
        return Guard([&] {
            m_counts.assign(counts, counts + binCount);
            m_lower = lower;
            m_upper = upper;
            m_hasBins = true;
            return S_OK;
        });
    }
    HRESULT GetBins(LONG* binCount, double* lower, double* upper) override {
        if (!binCount || !lower || !upper) return E_POINTER;
        *binCount = static_cast<LONG>(m_counts.size());
        *lower = m_lower;
        *upper = m_upper;
        return m_hasBins ? S_OK : S_FALSE;
    }

    std::vector<double> m_counts;
    double m_lower = 0, m_upper = 0;
    bool m_hasBins = false;
};

// Not final: it is also made as the inner part of an aggregate.
class StatsHistogram : public Object<IStatsHistogramValues, IStatsHistogramMoments, IStatsHistogram> {
public:
    HRESULT get_Minimum(double* v) override DALK_GET(m_min)
    HRESULT put_Minimum(double v) override { m_min = v; m_empty = false; m_hasStats = true; return S_OK; }
    HRESULT get_Maximum(double* v) override DALK_GET(m_max)
    HRESULT put_Maximum(double v) override { m_max = v; m_empty = false; m_hasStats = true; return S_OK; }
    HRESULT get_Mean(double* v) override DALK_GET(m_mean)
    HRESULT put_Mean(double v) override { m_mean = v; m_hasStats = true; return S_OK; }
    HRESULT get_StandardDeviation(double* v) override DALK_GET(m_std)
    HRESULT put_StandardDeviation(double v) override { m_std = v; m_hasStats = true; return S_OK; }
    HRESULT get_Count(double* v) override DALK_GET(m_count)
    HRESULT put_Count(double v) override { m_count = v; return S_OK; }
    HRESULT get_Counts(VARIANT* counts) override { return Guard([&] { return DoublesToVariant(m_counts, counts); }); }
    HRESULT put_Counts(VARIANT counts) override {
        return Guard([&]() -> HRESULT {
            std::vector<double> values;
            HRESULT hr = VariantToDoubles(counts, values);
            if (FAILED(hr)) return hr;
            if (m_binCount > 0 && LONG(values.size()) != m_binCount) return E_INVALIDARG;
            m_counts = std::move(values);
            m_hasHistogram = true;
            m_empty = false;
            return S_OK;
        });
    }
    HRESULT get_BinCount(LONG* v) override DALK_GET(m_binCount)
    HRESULT get_BinWidth(double* v) override DALK_GET(m_binWidth)
    HRESULT SetEmpty() override {
        *this = StatsValues{};
        return S_OK;
    }
    HRESULT get_IsEmpty(VARIANT_BOOL* v) override DALK_GET(m_empty ? VARIANT_TRUE : VARIANT_FALSE)
    HRESULT get_HasStatistics(VARIANT_BOOL* v) override DALK_GET(m_hasStats ? VARIANT_TRUE : VARIANT_FALSE)
    HRESULT get_HasHistogram(VARIANT_BOOL* v) override DALK_GET(m_hasHistogram ? VARIANT_TRUE : VARIANT_FALSE)
    HRESULT SetBinning(LONG binCount, double binWidth, double minimum, double maximum) override {
        if (binCount <= 0 || !(maximum >= minimum)) return E_INVALIDARG;
        return Guard([&] {
            m_binCount = binCount;
            m_binWidth = binWidth;
            m_binMin = minimum;
            m_binMax = maximum;
            if (LONG(m_counts.size()) != binCount) m_counts.assign(size_t(binCount), 0.0);
            return S_OK;
        });
    }
    HRESULT get_Histogram(IRasterHistogram** histogram) override {
        if (!histogram) return E_POINTER;
        *histogram = nullptr;
        if (m_binCount <= 0) return E_FAIL;
        return Guard([&] {
            auto* h = new RasterHistogram();
            h->m_counts = m_counts;
            h->m_lower = m_binMin;
            h->m_upper = m_binMax;
            h->m_hasBins = true;
            *histogram = h;
            return S_OK;
        });
    }
    HRESULT GetMoments(double* minimum, double* maximum, double* count, double* mean, double* ssd) override {
        if (!minimum || !maximum || !count || !mean || !ssd) return E_POINTER;
        *minimum = m_min; *maximum = m_max; *count = m_count; *mean = m_mean; *ssd = m_ssd;
        return S_OK;
    }
    HRESULT PutMoments(double minimum, double maximum, double count, double mean, double ssd) override {
        m_min = minimum; m_max = maximum; m_count = count; m_mean = mean; m_ssd = ssd;
        m_std = count > 0 ? std::sqrt(ssd / count) : 0.0;
        m_hasStats = true;
        m_empty = count <= 0;
        return S_OK;
    }
    // Moments merge by the pairwise formula of Chan, Golub and LeVeque (1979).
    HRESULT Aggregate(IStatsHistogram* other) override {
        auto* o = dynamic_cast<StatsHistogram*>(other);
        if (!o) return E_INVALIDARG;
        return Guard([&]() -> HRESULT {
            if (o->m_hasHistogram && m_hasHistogram &&
                (o->m_binCount != m_binCount || o->m_binMin != m_binMin || o->m_binMax != m_binMax))
                return E_INVALIDARG;
            if (o->m_count > 0) {
                if (m_count <= 0) {
                    m_min = o->m_min; m_max = o->m_max; m_mean = o->m_mean; m_ssd = o->m_ssd; m_count = o->m_count;
                } else {
                    double n = m_count + o->m_count, delta = o->m_mean - m_mean;
                    m_ssd += o->m_ssd + delta * delta * m_count * o->m_count / n;
                    m_mean += delta * o->m_count / n;
                    m_count = n;
                    m_min = std::fmin(m_min, o->m_min);
                    m_max = std::fmax(m_max, o->m_max);
                }
                m_std = std::sqrt(m_ssd / m_count);
                m_hasStats = true;
                m_empty = false;
            }
            if (o->m_hasHistogram) {
                if (!m_hasHistogram) {
                    m_counts = o->m_counts;
                    m_binCount = o->m_binCount; m_binWidth = o->m_binWidth; m_binMin = o->m_binMin; m_binMax = o->m_binMax;
                    m_hasHistogram = true;
                } else {
                    for (size_t i = 0; i < m_counts.size() && i < o->m_counts.size(); ++i) m_counts[i] += o->m_counts[i];
                }
            }
            return S_OK;
        });
    }

private:
    struct StatsValues {
        double min = 0, max = 0, mean = 0, std = 0, count = 0, ssd = 0;
    };
    StatsHistogram& operator=(const StatsValues& v) {
        m_min = v.min; m_max = v.max; m_mean = v.mean; m_std = v.std; m_count = v.count; m_ssd = v.ssd;
        m_counts.clear();
        m_binCount = 0; m_binWidth = 0; m_binMin = 0; m_binMax = 0;
        m_empty = true; m_hasStats = false; m_hasHistogram = false;
        return *this;
    }
    double m_min = 0, m_max = 0, m_mean = 0, m_std = 0, m_count = 0, m_ssd = 0;
    std::vector<double> m_counts;
    LONG m_binCount = 0;
    double m_binWidth = 0, m_binMin = 0, m_binMax = 0;
    bool m_empty = true, m_hasStats = false, m_hasHistogram = false;
};

class HistogramSettings final : public Object<IHistogramSettings> {
public:
    HRESULT get_BinCount(LONG* v) override DALK_GET(m_bins)
    HRESULT put_BinCount(LONG n) override { if (n <= 0) return E_INVALIDARG; m_bins = n; return S_OK; }
    HRESULT put_UniqueValueLimit(LONG limit) override { if (limit < 0) return E_INVALIDARG; SetUniqueValueLimit(limit); return S_OK; }
    HRESULT get_UniqueValueLimit(LONG* v) override DALK_GET(UniqueValueLimit())

private:
    LONG m_bins = 256;
};

class ValueCountTable final : public Object<IValueCountSink, IValueCountTable> {
public:
    HRESULT AddValue(double value, double count, void*) override {
        return Guard([&] { m_values.push_back(value); m_counts.push_back(count); return S_OK; });
    }
    HRESULT get_Value(LONG index, double* value) override {
        if (!value) return E_POINTER;
        if (index < 0 || size_t(index) >= m_values.size()) return E_INVALIDARG;
        *value = m_values[size_t(index)];
        return S_OK;
    }
    HRESULT get_Count(LONG index, double* count) override {
        if (!count) return E_POINTER;
        if (index < 0 || size_t(index) >= m_counts.size()) return E_INVALIDARG;
        *count = m_counts[size_t(index)];
        return S_OK;
    }
    HRESULT get_Size(LONG* v) override DALK_GET(static_cast<LONG>(m_values.size()))

private:
    std::vector<double> m_values, m_counts;
};

#undef DALK_GET

}  // namespace

void SetUniqueValueLimit(LONG limit) { s_uniqueValueLimit = limit; }
LONG UniqueValueLimit() { return s_uniqueValueLimit; }

HRESULT CreateRasterStatisticsObject(REFIID riid, void** ppv) { return detail::CreateAs<RasterStatistics>(riid, ppv); }
HRESULT CreateRasterHistogramObject(REFIID riid, void** ppv) { return detail::CreateAs<RasterHistogram>(riid, ppv); }
HRESULT CreateStatsHistogramObject(REFIID riid, void** ppv) { return detail::CreateAs<StatsHistogram>(riid, ppv); }

namespace {

// The stats-histogram's factory also makes it as the inner part of an aggregate (the outer
// object asks for IUnknown); the plain creation stays as registered with the other classes.
class StatsHistogramFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!outer) return CreateStatsHistogramObject(riid, ppv);
        if (riid != uuidof<IUnknown>()) return CLASS_E_NOAGGREGATION;
        auto* part = new (std::nothrow) detail::Aggregated<StatsHistogram>(outer);
        if (!part) return E_OUTOFMEMORY;
        *ppv = part->Inner();
        return S_OK;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

[[maybe_unused]] const bool s_aggregatableStatsHistogram = [] {
    RegisterHostClasses();  // a later registration of a CLSID wins
    auto* factory = new StatsHistogramFactory();
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(CLSID_StatsHistogram, factory, &cookie);
    factory->Release();
    return true;
}();

}  // namespace
HRESULT CreateHistogramSettingsObject(REFIID riid, void** ppv) { return detail::CreateAs<HistogramSettings>(riid, ppv); }
HRESULT CreateValueCountTableObject(REFIID riid, void** ppv) { return detail::CreateAs<ValueCountTable>(riid, ppv); }

ComPtr<IRasterStatistics> CreateRasterStatistics() {
    ComPtr<IRasterStatistics> s;
    CreateRasterStatisticsObject(uuidof<IRasterStatistics>(), s.AsVoid());
    return s;
}

ComPtr<IStatsHistogramValues> CreateStatsHistogram() {
    ComPtr<IStatsHistogramValues> s;
    CreateStatsHistogramObject(uuidof<IStatsHistogramValues>(), s.AsVoid());
    return s;
}

ComPtr<IRasterStatistics> MakeStatistics(const BandRecord& record) {
    ComPtr<IRasterStatistics> s = CreateRasterStatistics();
    if (!s) return s;
    s->put_Minimum(record.minimum);
    s->put_Maximum(record.maximum);
    s->put_Mean(record.mean);
    s->put_StandardDeviation(record.stddev);
    s->put_IsValid(record.statsValid ? VARIANT_TRUE : VARIANT_FALSE);
    if (auto count = s.As<IRasterStatisticsCount>()) count->put_Count(record.count);
    return s;
}

ComPtr<IRasterHistogram> MakeHistogram(const BandRecord& record) {
    auto* h = new RasterHistogram();
    h->m_counts = record.counts;
    h->m_lower = record.lower;
    h->m_upper = record.upper;
    h->m_hasBins = true;
    return ComPtr<IRasterHistogram>::Attach(h);
}

BandRecord RecordFromStatistics(IRasterStatistics* stats) {
    BandRecord r;
    VARIANT_BOOL valid = VARIANT_FALSE;
    stats->get_Minimum(&r.minimum);
    stats->get_Maximum(&r.maximum);
    stats->get_Mean(&r.mean);
    stats->get_StandardDeviation(&r.stddev);
    stats->get_IsValid(&valid);
    r.statsValid = valid != VARIANT_FALSE;
    r.hasStats = true;
    ComPtr<IRasterStatisticsCount> count;
    if (SUCCEEDED(stats->QueryInterface(uuidof<IRasterStatisticsCount>(), count.AsVoid()))) count->get_Count(&r.count);
    return r;
}

bool ReadHistogram(IRasterHistogram* histogram, BandRecord& record) {
    VariantHolder counts;
    if (FAILED(histogram->get_Counts(&counts)) || FAILED(VariantToDoubles(counts, record.counts))) return false;
    record.hasHistogram = true;
    ComPtr<IRasterHistogramBins> bins;
    LONG n = 0;
    if (SUCCEEDED(histogram->QueryInterface(uuidof<IRasterHistogramBins>(), bins.AsVoid())))
        bins->GetBins(&n, &record.lower, &record.upper);
    return true;
}

}  // namespace dalk::host
