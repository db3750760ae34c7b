/*
 * Holds an operation's record from construction to release and turns accumulated zones into final
 * statistics. The constructors fill one ZonalOpRecord and the put methods set options on it.
 * ComputeZonalStats1 must fill the accumulators before ComputeZonalStats2 reads them and writes
 * one ZoneStatsRecord per zone. GetPixelTypeAndNoData and MarkEmptyZonesInvalid then work from
 * those records, so they come last. Large releases and the final statistics are split into zone
 * ranges on a task pool, where each task touches only its own zones and the calling thread waits
 * before it goes on.
 */
#include "zonal/zonal_op.h"

#include "platform/pramlet/pramlet.h"
#include "server/raster_log.h"
#include "zonal/zonal_tasks.h"
#include "parallel/task_pool.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <map>
#include <new>
#include <set>
#include <stdexcept>

namespace {

// Both pointers must be non-null.
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b) {
    // Keywords are ASCII; folding only ASCII letters keeps the comparison locale-free.
    auto fold = [](wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - L'a' + L'A') : c; };
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b)) return false;
    // At least one string has ended here, so this holds only when both have: MEAN does not match
    // MEAN_STD.
    return *a == *b;
}

// One keyword a caller may name, with the statistics it asks for.
struct Keyword {
    const wchar_t* text;
    // May combine several statistics: MIN_MAX is 36 = 4 + 32, and MAJORITY_VALUE_COUNT_PERCENT is
    // 81922 = 65536 + 16384 + 2.
    LONG bits;
    // Read only by s_GetStatsTypeBitField, which passes over such a keyword for non-integer
    // values; s_AsBitField ignores it.
    bool needsIntegerValues;
};

// Table order is the match order.
constexpr Keyword kKeywords[] = {
    {L"MEAN", 8, false},
    {L"MAJORITY", 2, true},
    {L"MAXIMUM", 4, false},
    {L"MEDIAN", 16, false},
    {L"MINIMUM", 32, false},
    {L"MINORITY", 64, true},
    {L"PERCENTILE", 4096, false},
    {L"RANGE", 128, false},
    {L"STD", 256, false},
    {L"SUM", 512, false},
    {L"VARIETY", 1024, true},
    {L"MIN_MAX", 36, false},
    {L"MEAN_STD", 264, false},
    {L"MIN_MAX_MEAN", 44, false},
    {L"MAJORITY_COUNT", 16384, true},
    {L"MINORITY_COUNT", 32768, true},
    {L"MAJORITY_PERCENT", 65536, false},
    {L"MINORITY_PERCENT", 131072, false},
    {L"MAJORITY_VALUE_COUNT_PERCENT", 81922, false},
    {L"MINORITY_VALUE_COUNT_PERCENT", 163904, false},
};

// 0x3D7FE, the union of the single-statistic bits; 0x800 and 0x2000 belong to no statistic. A new
// statistic has to be added here as well as in kKeywords and s_AsEnum.
constexpr LONG kAllStats = 251902;

// A negative index is refused and the field keeps its earlier value.
HRESULT PutSliceIndex(int32_t& field, LONG index) {
    if (index < 0) return E_INVALIDARG;
    field = index;
    return S_OK;
}

// Percent of count with four decimals, in single precision: round(f x 10^6) / 10^4.
float PercentOf(uint64_t part, uint64_t count) {
    // Avoids 0 / 0, which would put NaN in the record. Otherwise 1 of 3 gives round(333333.3) /
    // 10000 = 33.3333.
    if (count == 0) return 0.0f;
    const float fraction = static_cast<float>(static_cast<double>(part) / static_cast<double>(count));
    return std::round(fraction * 1000000.0f) / 10000.0f;
}

}  // namespace

// ---- construction, copy, release ------------------------------------------------------

ZonalOpImpl::ZonalOpImpl(IGeoDataset* value, IGeoDataset* zone, IRasterAnalysisEnvironment* environment,
                         bool ignoreNoData, LONG statisticBits, dalkGPRasterizeOverlapPolicy overlapPolicy)
    : m_impl(std::make_unique<ZonalOpRecord>()) {
    // InitImpl replaces the whole record, so it has to run before the fields below are set.
    InitImpl(*m_impl, statisticBits);
    m_impl->ignoreNoData = ignoreNoData;
    m_impl->overlapPolicy = overlapPolicy;
    m_impl->valueDataset = ComPtr<IGeoDataset>(value);
    m_impl->zoneDataset = ComPtr<IGeoDataset>(zone);
    m_impl->environment = ComPtr<IRasterAnalysisEnvironment>(environment);
}

ZonalOpImpl::ZonalOpImpl(LONG statisticBits) : m_impl(std::make_unique<ZonalOpRecord>()) {
    InitImpl(*m_impl, statisticBits);
}

ZonalOpImpl::ZonalOpImpl(IGeoDataset* zone, LONG statisticBits, IRasterAnalysisEnvironment* environment,
                         ITrackCancel* trackCancel)
    : m_impl(std::make_unique<ZonalOpRecord>()) {
    InitImpl(*m_impl, 0);
    const HRESULT hr = PrepareForWrite(zone, statisticBits, environment, trackCancel);
    // The destructor does not run for an object whose constructor throws, so the record is
    // released here before the HRESULT leaves as a LONG.
    if (FAILED(hr)) {
        ReleaseImpl(*m_impl);
        m_impl.reset();
        throw static_cast<LONG>(hr);
    }
}

// Declaring the copy operations suppresses the implicit moves, so even std::move on an operation
// copies the full record, accumulators included.
ZonalOpImpl::ZonalOpImpl(const ZonalOpImpl& other) : m_impl(std::make_unique<ZonalOpRecord>()) {
    InitImpl(*m_impl, 0);
    CopyImpl(*m_impl, *other.m_impl);
}

ZonalOpImpl& ZonalOpImpl::operator=(const ZonalOpImpl& other) {
    // Copy first, then replace: assigning an operation to itself keeps it intact, and a
    // failed copy leaves the old record in place.
    if (this == &other) return *this;
    auto fresh = std::make_unique<ZonalOpRecord>();
    InitImpl(*fresh, 0);
    CopyImpl(*fresh, *other.m_impl);
    // Releasing explicitly lets large summaries go back on the pool; simply replacing the pointer
    // would destroy them one by one on this thread.
    if (m_impl) ReleaseImpl(*m_impl);
    m_impl = std::move(fresh);
    return *this;
}

ZonalOpImpl::~ZonalOpImpl() {
    if (m_impl) ReleaseImpl(*m_impl);
}

// Resets everything to the defaults in ZonalOpRecord, so a record already in use loses its options
// and results.
void ZonalOpImpl::InitImpl(ZonalOpRecord& record, LONG statisticBits) {
    record = ZonalOpRecord{};
    record.statisticBits = statisticBits;
}

void ZonalOpImpl::CopyImpl(ZonalOpRecord& target, const ZonalOpRecord& source) {
    // Members copy themselves: references are shared with a new reference each, vectors,
    // accumulators, bits and the zone map are copied whole.
    target = source;
}

namespace {

using ZonalPool = ot_ns::task_poolT<IPBZonalTask>;

// Gives back the summaries of the zones [begin, end) on a worker. Large summaries' pages
// go back to the system one call at a time, which on the releasing thread alone took a
// fifth of a large run's wall time.
template <class Accumulator>
class ReleaseSummariesTask final : public IPBZonalTask {
public:
    ReleaseSummariesTask(std::vector<Accumulator>& accumulators, size_t begin, size_t end)
        : m_accumulators(accumulators), m_begin(begin), m_end(end) {}
    // Each pass moves one summary into a local that dies at the end of the pass, which frees its
    // memory on this worker. The vector itself is never resized here, so tasks with separate
    // ranges can run together.
    LONG Execute(Dummy&, const volatile LONG* volatile&) override {
        // A moved-from summary holds nothing; the record's clear destroys it.
        for (size_t zone = m_begin; zone < m_end; ++zone) QuantileSummary gone(std::move(m_accumulators[zone].summary));
        return 0;
    }

private:
    // Refers to the record's own vector, which must neither be resized nor destroyed until the
    // pool has been waited for.
    std::vector<Accumulator>& m_accumulators;
    size_t m_begin, m_end;
};

// Below this many entries in all, the releasing thread frees them alone.
constexpr size_t kParallelReleaseEntries = size_t{1} << 22;

// Only a speed-up ahead of the caller's clear: it may free all, some or none of the summaries, and
// the vector keeps its length in each case. All failures are swallowed because it also runs from
// the destructor.
template <class Accumulator>
void GiveBackSummaries(std::vector<Accumulator>& accumulators) noexcept {
    size_t entries = 0;
    for (const Accumulator& acc : accumulators) entries += acc.summary.EntryCount();
    // Both limits must be reached: at least 64 zones and 4,194,304 entries in total.
    if (accumulators.size() < 64 || entries < kParallelReleaseEntries) return;
    try {
        ZonalPool pool;
        // At least 32 zones per piece and at most two pieces per hardware thread: 1000 zones on 16
        // threads give min(31, 32) = 31 pieces. A thread count of 0 gives no pieces, which leaves
        // the work to the clear.
        const size_t pieces = std::min<size_t>(accumulators.size() / 32, ot_ns::hardware_thread_count() * 2);
        std::vector<std::unique_ptr<ReleaseSummariesTask<Accumulator>>> tasks;
        // Each piece ends where the next begins, since both bounds come from the same formula; the
        // ranges cover all zones without overlap.
        for (size_t piece = 0; piece < pieces; ++piece)
            tasks.push_back(std::make_unique<ReleaseSummariesTask<Accumulator>>(
                accumulators, accumulators.size() * piece / pieces, accumulators.size() * (piece + 1) / pieces));
        // Once a task runs, the pool is waited for whatever happens: the tasks touch the record.
        try {
            // When the pool refuses a task, the remaining pieces are not queued and their
            // summaries stay for the clear.
            for (const auto& task : tasks)
                if (pool.run(task.get(), &IPBZonalTask::Execute) != 0) break;
        } catch (...) {
        }
        // The tasks vector is declared after the pool and is destroyed first, so the wait must
        // finish before this scope ends.
        pool.wait();
    } catch (...) {
        // Whatever is left is freed by the caller's clear.
    }
}

}  // namespace

// Drops the containers' contents and the object references, but leaves flags, slice indexes and
// statisticBits as they were; InitImpl is what resets those.
void ZonalOpImpl::ReleaseImpl(ZonalOpRecord& record) {
    // Must precede the clears below, which would otherwise free the summaries on this thread.
    GiveBackSummaries(record.circularAccumulators);
    GiveBackSummaries(record.linearAccumulators);
    record.zoneMap.clear();
    record.zoneStats.clear();
    record.circularAccumulators.clear();
    record.linearAccumulators.clear();
    record.zoneValid = ZoneValidBits{};
    record.percentiles.clear();
    record.stringZoneValues.clear();
    record.integerZoneValues.clear();
    record.partialStats = nullptr;
    record.environment = nullptr;
    record.maskRaster = nullptr;
    record.zoneRaster = nullptr;
    record.zoneDataset = nullptr;
    record.valueDataset = nullptr;
    record.multidimensionalTableValues = nullptr;
    record.multidimensionalTableFields = nullptr;
    record.overlapInfo = nullptr;
}

// ---- options ----------------------------------------------------------------------------

HRESULT ZonalOpImpl::putZoneSliceIndex(LONG index) { return PutSliceIndex(m_impl->zoneSliceIndex, index); }
HRESULT ZonalOpImpl::putValueSliceIndex(LONG index) { return PutSliceIndex(m_impl->valueSliceIndex, index); }
HRESULT ZonalOpImpl::putOutputSliceIndex(LONG index) { return PutSliceIndex(m_impl->outputSliceIndex, index); }
// Percentiles run from 0 to 100: ComputeZonalStats2 divides by 100, so 90 asks for quantile 0.9.
// Their order and any duplicates carry over to each zone's percentileValues.
void ZonalOpImpl::putPercentileValues(const std::vector<double>& percentiles) { m_impl->percentiles = percentiles; }
// Replaces the earlier list rather than adding to it; a null array leaves the list empty.
void ZonalOpImpl::putPercentileValues(IDoubleArray* percentiles) {
    m_impl->percentiles.clear();
    if (!percentiles) return;
    LONG count = 0;
    percentiles->get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
        double value = 0.0;
        percentiles->get_Element(i, &value);
        m_impl->percentiles.push_back(value);
    }
}
void ZonalOpImpl::putInterpolatePercentiles(bool value) { m_impl->interpolatePercentiles = value; }
void ZonalOpImpl::putProcessAsMultidimensional(bool value) { m_impl->processAsMultidimensional = value; }
void ZonalOpImpl::SetCachePartialStats(bool value) { m_impl->cachePartialStats = value; }
void ZonalOpImpl::putFromDistributed(bool value) { m_impl->fromDistributed = value; }
void ZonalOpImpl::putCircularWrapValue(double wrap) { m_impl->circularWrap = wrap; }
// Null is refused, so this cannot be used to remove an overlap info once it is set.
HRESULT ZonalOpImpl::putOverlapInfo(IRasterizeOverlapInfoPS* info) {
    if (!info) return E_POINTER;
    if (m_impl->overlapInfo.Get() == info) return S_OK;
    m_impl->overlapInfo = ComPtr<IRasterizeOverlapInfoPS>(info);
    return S_OK;
}
HRESULT ZonalOpImpl::getOverlapInfo(IRasterizeOverlapInfoPS** info) {
    if (!info) return E_POINTER;
    // With nothing set, the result is S_OK and *info is left untouched, so the caller starts it at
    // null to tell the cases apart. The two multidimensional getters return E_FAIL instead.
    if (!m_impl->overlapInfo) return S_OK;
    *info = ComPtr<IRasterizeOverlapInfoPS>(m_impl->overlapInfo).Detach();
    return S_OK;
}
// Passing null clears the fields, after which the getter returns E_FAIL.
void ZonalOpImpl::putMultidimensionalTableFields(IFields* fields) {
    m_impl->multidimensionalTableFields = ComPtr<IFields>(fields);
}
// On success the caller receives a reference of its own, detached from a temporary pointer, and
// has to release it.
HRESULT ZonalOpImpl::getMultidimensionalTableFields(IFields** fields) {
    if (!fields) return E_POINTER;
    if (!m_impl->multidimensionalTableFields) return E_FAIL;
    *fields = ComPtr<IFields>(m_impl->multidimensionalTableFields).Detach();
    return S_OK;
}
void ZonalOpImpl::putMultidimensionalTableValues(IPropertySet* values) {
    m_impl->multidimensionalTableValues = ComPtr<IPropertySet>(values);
}
HRESULT ZonalOpImpl::getMultidimensionalTableValues(IPropertySet** values) {
    if (!values) return E_POINTER;
    if (!m_impl->multidimensionalTableValues) return E_FAIL;
    *values = ComPtr<IPropertySet>(m_impl->multidimensionalTableValues).Detach();
    return S_OK;
}
// This raster also steers ComputeZonalStats2: FinishWorkers takes the cell count from it and falls
// back to one worker without it.
void ZonalOpImpl::putCachedZoneRaster(IRaster* raster) { m_impl->zoneRaster = ComPtr<IRaster>(raster); }
ComPtr<IRaster> ZonalOpImpl::getCachedZoneRaster() const { return m_impl->zoneRaster; }
bool ZonalOpImpl::PPFHasBeenReduced() { return m_impl->ppfReduced; }
bool ZonalOpImpl::IsExact() const { return m_impl->isExact; }
// Counts final records, not accumulators, and includes the slots of zones that are not valid.
LONG ZonalOpImpl::ZoneCount() { return static_cast<LONG>(m_impl->zoneStats.size()); }

// ---- bits, keywords, enumeration --------------------------------------------------------

LONG ZonalOpImpl::s_AllStats() { return kAllStats; }

// Takes exactly one bit; 0 or a combination such as 36 throws. Each enumeration value equals the
// position of its bit: 0x1000 is 1 << 12 and maps to 12.
dalkGeoAnalysisStatisticsEnum ZonalOpImpl::s_AsEnum(LONG bit) {
    switch (bit) {
    case 0x2: return dalkGeoAnalysisStatsMajority;
    case 0x4: return dalkGeoAnalysisStatsMaximum;
    case 0x8: return dalkGeoAnalysisStatsMean;
    case 0x10: return dalkGeoAnalysisStatsMedian;
    case 0x20: return dalkGeoAnalysisStatsMinimum;
    case 0x40: return dalkGeoAnalysisStatsMinority;
    case 0x80: return dalkGeoAnalysisStatsRange;
    case 0x100: return dalkGeoAnalysisStatsStd;
    case 0x200: return dalkGeoAnalysisStatsSum;
    case 0x400: return dalkGeoAnalysisStatsVariety;
    case 0x1000: return dalkGeoAnalysisStatsPercentile;
    case 0x4000: return dalkGeoAnalysisStatsMajorityCount;
    case 0x8000: return dalkGeoAnalysisStatsMinorityCount;
    case 0x10000: return dalkGeoAnalysisStatsMajorityPercent;
    case 0x20000: return dalkGeoAnalysisStatsMinorityPercent;
    default: throw std::logic_error("ZonalOpImpl::s_AsEnum");
    }
}

// Returns 0 for null or an unknown keyword, so 0 means no match. Neither the value type nor
// circular data restricts the result.
LONG ZonalOpImpl::s_AsBitField(const wchar_t* keyword) {
    if (!keyword) return 0;
    if (EqualsIgnoringCase(keyword, L"ALL")) return kAllStats;
    for (const Keyword& k : kKeywords)
        if (EqualsIgnoringCase(keyword, k.text)) return k.bits;
    return 0;
}

// Unlike s_AsBitField, this never reports an unknown keyword: whatever finds no match, ALL
// included, gets the defaults for the value type.
HRESULT ZonalOpImpl::s_GetStatsTypeBitField(const BString& keyword, bool integerValues, bool circular, LONG* bits) {
    if (!bits) return E_POINTER;
    const wchar_t* text = keyword.c_str();
    for (const Keyword& k : kKeywords) {
        // Skipping the entry sends MAJORITY on non-integer values to the defaults instead of an
        // error.
        if (k.needsIntegerValues && !integerValues) continue;
        if (EqualsIgnoringCase(text, k.text)) {
            *bits = k.bits;
            return S_OK;
        }
    }
    LONG defaults = integerValues ? kAllStats : kFloatDefaultStats;
    // Only the defaults are narrowed for circular data; a matched keyword has already returned its
    // own bits. For non-integer values, 0x13BC & 0x3C54A leaves 0x108, mean and standard
    // deviation.
    if (circular) defaults &= kCircularStats;
    *bits = defaults;
    return S_OK;
}

// The tracker reaches only the first step; the final statistics run without it. If the first step
// fails, the second is not started.
HRESULT ZonalOpImpl::ComputeZonalStats(ITrackCancel* trackCancel) {
    const HRESULT hr = ComputeZonalStats1(trackCancel);
    if (FAILED(hr)) return hr;
    return ComputeZonalStats2();
}

// ---- final statistics -------------------------------------------------------------------

namespace {

// Finishes the zones [begin, end) on a worker; the zones are independent, so any split gives
// the same records.
class FinishZonesTask final : public IPBZonalTask {
public:
    // Each task has its own copy of the function object, but what the lambda captured by reference
    // is shared and must outlive the pool's wait.
    FinishZonesTask(std::function<void(size_t, bool&)> finish, size_t begin, size_t end)
        : m_finish(std::move(finish)), m_begin(begin), m_end(end) {}
    // Turns exceptions into a stored HRESULT, so the thread that waits can tell lack of memory
    // from other failures. Zones after the failing one in this range stay unfinished.
    LONG Execute(Dummy&, const volatile LONG* volatile&) override {
        try {
            for (size_t zone = m_begin; zone < m_end; ++zone) m_finish(zone, exact);
            return 0;
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        } catch (...) {
            result = E_FAIL;
        }
        return -1;
    }
    // One flag per task avoids workers writing to a shared bool; FinishAllZones combines them
    // after the wait.
    bool exact = true;
    HRESULT result = S_OK;

private:
    std::function<void(size_t, bool&)> m_finish;
    size_t m_begin, m_end;
};

// Workers for the final statistics: the run's factor rule over the zone raster's cells.
LONG FinishWorkers(const ZonalOpRecord& r, size_t zones) {
    // Fewer than 64 zones could not give two workers 32 zones each.
    if (zones < 64 || !r.zoneRaster) return 1;
    LONG factor = 0;
    ComPtr<IRasterAnalysisSettings> settings;
    // If the settings cannot be had, factor stays 0 and ZonalParallelFactor makes it 1, so the
    // work stays on this thread.
    if (r.environment && SUCCEEDED(QueryTo(r.environment.Get(), settings.GetAddressOf())))
        settings->get_ParallelFactor(&factor);
    ComPtr<IRasterProps> props;
    LONG width = 0, height = 0;
    if (FAILED(QueryTo(r.zoneRaster.Get(), props.GetAddressOf())) || FAILED(props->get_Width(&width)) ||
        FAILED(props->get_Height(&height)))
        return 1;
    // Widening before the multiplication matters: 100,000 x 100,000 cells exceed 32 bits.
    const LONG workers = ZonalParallelFactor(factor, ot_ns::hardware_thread_count(), int64_t{width} * height);
    // Caps the workers at one per 32 zones: a factor of 8 with 100 zones gives min(8, 3) = 3.
    return static_cast<LONG>(std::min<size_t>(static_cast<size_t>(std::max<LONG>(workers, 1)), zones / 32));
}

HRESULT FinishAllZones(const ZonalOpRecord& r, size_t zones, const std::function<void(size_t, bool&)>& finish,
                       bool& exact) {
    const LONG workers = FinishWorkers(r, zones);
    // Exceptions from this path go straight to the handlers in ComputeZonalStats2, which map them
    // to the same HRESULTs as the tasks do.
    if (workers <= 1) {
        for (size_t zone = 0; zone < zones; ++zone) finish(zone, exact);
        return S_OK;
    }
    // More pieces than workers, so a piece of large zones does not hold up the rest.
    const size_t pieces = static_cast<size_t>(workers) * 4;
    std::vector<std::unique_ptr<FinishZonesTask>> tasks;
    for (size_t piece = 0; piece < pieces; ++piece)
        tasks.push_back(std::make_unique<FinishZonesTask>(finish, zones * piece / pieces, zones * (piece + 1) / pieces));
    // Declared after the tasks so that it is destroyed before them.
    ZonalPool pool;
    for (const auto& task : tasks)
        if (pool.run(task.get(), &IPBZonalTask::Execute) != 0) break;
    const LONG failed = pool.wait();
    // Results are read only after the wait. The first stored HRESULT takes precedence over the
    // general E_FAIL below.
    for (const auto& task : tasks) {
        if (FAILED(task->result)) return task->result;
        exact = exact && task->exact;
    }
    return failed != 0 ? E_FAIL : S_OK;
}

}  // namespace

HRESULT ZonalOpImpl::ComputeZonalStats2() {
    ZonalOpRecord& r = *m_impl;
    try {
        // Works on a copy, so a failed run leaves r.isExact alone. As it starts from the stored
        // value, a record that is already inexact stays so.
        bool exact = r.isExact;
        HRESULT hr = S_OK;
        if (!r.circular) {
            const size_t n = r.linearAccumulators.size();
            r.zoneStats.resize(n);
            // 0.5 is always asked for because the median is filled whatever the percentiles are.
            // The set merges duplicates, so percentile 50 shares that query.
            std::set<double> probabilities{0.5};
            for (double p : r.percentiles) probabilities.insert(p / 100.0);
            hr = FinishAllZones(r, n, [&r, &probabilities](size_t zone, bool& zoneExact) {
                ZoneAccumulator& acc = r.linearAccumulators[zone];
                // Skips zones without data and leaves their records as resize left them. The size
                // test must come before test(zone).
                if (zone >= r.zoneValid.size() || !r.zoneValid.test(zone) || acc.moments.count == 0) return;
                ZoneStatsRecord& out = r.zoneStats[zone];
                QuantileSummary& summary = acc.summary;
                const std::map<double, double> answer = r.interpolatePercentiles
                                                            ? summary.QueryQuantilesInterpolated(probabilities)
                                                            : summary.QueryQuantiles(probabilities);
                out.percentileValues.clear();
                for (double p : r.percentiles) {
                    // Repeats the expression that filled the set, so the floating-point key is
                    // identical and an exact lookup can find it.
                    auto found = answer.find(p / 100.0);
                    out.percentileValues.push_back(found != answer.end() ? found->second : 0.0);
                }
                auto median = answer.find(0.5);
                out.median = median != answer.end() ? median->second : 0.0;
                out.count = acc.moments.count;
                summary.Flush();
                // For an empty summary these are the neutral start values of a minimum and maximum
                // scan, so the zone does not widen the range in GetPixelTypeAndNoData.
                out.min = summary.EntryCount() == 0 ? DBL_MAX : summary.SmallestValue();
                out.max = summary.EntryCount() == 0 ? -DBL_MAX : summary.LargestValue();
                // The sum is rebuilt from count and mean, which can miss a whole number by a
                // rounding error; integer values are therefore rounded back.
                out.sum = static_cast<double>(out.count) * acc.moments.mean;
                if (r.integerValues) out.sum = std::round(out.sum);
                out.mean = acc.moments.mean;
                out.variety = static_cast<int32_t>(summary.EstimateDistinctCount());
                out.majority = summary.Majority();
                out.minority = summary.Minority();
                out.majorityCount = summary.MajorityCount();
                out.minorityCount = summary.MinorityCount();
                out.majorityPercent = PercentOf(out.majorityCount, out.count);
                out.minorityPercent = PercentOf(out.minorityCount, out.count);
                // Divides by the count, not count - 1: the values 2 and 4 have m2 = 2 and give
                // sqrt(2 / 2) = 1.
                out.std = out.count == 0 ? 0.0 : std::sqrt(acc.moments.m2 / static_cast<double>(out.count));
                zoneExact = zoneExact && summary.isExact;
            }, exact);
        } else {
            const size_t n = r.circularAccumulators.size();
            r.zoneStats.resize(n);
            hr = FinishAllZones(r, n, [&r](size_t zone, bool& zoneExact) {
                if (zone >= r.zoneValid.size() || !r.zoneValid.test(zone)) return;
                CircularZoneAccumulator& acc = r.circularAccumulators[zone];
                // Fills only what kCircularStats allows; min, max, sum, median and
                // percentileValues are not set on this path.
                ZoneStatsRecord& out = r.zoneStats[zone];
                out.count = acc.sinMoments.count;
                const double s = acc.sinMoments.mean, c = acc.cosMoments.mean;
                // When both means are zero the angles cancel out and no mean direction exists;
                // mean and std are then set to -1, which no real result can take.
                const bool noDirection = s == 0.0 && c == 0.0;
                if (noDirection) {
                    out.mean = -1.0;
                } else {
                    // atan2 answers in -pi to pi, so negative angles are turned once round. With a
                    // wrap of 360, s = -1 and c = 0 give -pi/2, then 3 pi/2, then 270.
                    double a = std::atan2(s, c);
                    while (a < 0.0) a += 6.283185307179586;
                    out.mean = a * acc.wrap / 6.283185307179586;
                    // Rounding can land exactly on the wrap; it is the same direction as 0.
                    if (out.mean >= acc.wrap) out.mean = 0.0;
                }
                QuantileSummary& summary = acc.summary;
                out.variety = static_cast<int32_t>(summary.EstimateDistinctCount());
                out.majority = summary.Majority();
                out.minority = summary.Minority();
                out.majorityCount = summary.MajorityCount();
                out.minorityCount = summary.MinorityCount();
                out.majorityPercent = PercentOf(out.majorityCount, out.count);
                out.minorityPercent = PercentOf(out.minorityCount, out.count);
                if (noDirection) {
                    out.std = -1.0;
                } else {
                    // The mean resultant length can round above 1; clamp so the spread of
                    // identical angles is 0 rather than NaN.
                    const double resultant = std::min(1.0, std::sqrt(c * c + s * s));
                    // Circular standard deviation, scaled from radians to the wrap: a resultant of
                    // 0.5 gives sqrt(1.386) = 1.177 radians, about 67.5 for a wrap of 360.
                    out.std = std::sqrt(-2.0 * std::log(resultant)) * acc.wrap / 6.283185307179586;
                }
                zoneExact = zoneExact && summary.isExact;
            }, exact);
        }
        // On failure zoneStats may hold a mix of finished and unfinished zones, and isExact is not
        // updated.
        if (FAILED(hr)) return hr;
        r.isExact = exact;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

// Call it after ComputeZonalStats2, since it reads the final counts. It clears only the valid
// bits; records and zone indexes stay in place, so the zone map still fits.
void ZonalOpImpl::MarkEmptyZonesInvalid() {
    ZonalOpRecord& r = *m_impl;
    const size_t n = std::min(r.zoneStats.size(), r.zoneValid.size());
    for (size_t zone = 0; zone < n; ++zone)
        if (r.zoneStats[zone].count == 0) r.zoneValid.clear(zone);
}

// ---- output pixel type ------------------------------------------------------------------

void ZonalOpImpl::GetPixelTypeAndNoData(bool integer, rstPixelType& pixelType, Variant& noData) {
    const ZonalOpRecord& r = *m_impl;
    // Without records there is no range to judge by, so a fixed type and NoData value are given.
    if (r.zoneStats.empty()) {
        pixelType = PT_UCHAR;
        noData = Variant(uint8_t{255});
        return;
    }
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (const ZoneStatsRecord& s : r.zoneStats) {
        lo = std::min(lo, s.min);
        hi = std::max(hi, s.max);
    }
    const LONG b = r.statisticBits;
    // The comparisons are strict because the float NoData value is the lowest float itself; a zone
    // minimum equal to it moves the output to double.
    auto floatCheck = [&] {
        if (lo > -3.4028234663852886e38 && hi < 3.4028234663852886e38) {
            pixelType = PT_FLOAT;
            noData = Variant(-3.4028234663852886e38f);
        } else {
            pixelType = PT_DOUBLE;
            noData = Variant(-1.7976931348623157e308);
        }
    };
    bool integerPath = false;
    // The first matching branch decides for the whole mask. Mean, standard deviation and sum come
    // first and give a floating type even when an integer output was asked for.
    if (b & 0x308) {
        floatCheck();
    } else if (b & 0x442) {
        // Majority and minority are values of the zone (circular ones lie in [0, wrap)),
        // variety is a count from 1 up: type the output for what it will hold, not only
        // for the zones' value range.
        if (r.circular) {
            lo = 0.0;
            hi = r.circularWrap;
        }
        if (b & 0x400) {
            int32_t largestVariety = 0;
            for (const ZoneStatsRecord& s : r.zoneStats) largestVariety = std::max(largestVariety, s.variety);
            // Variety alone needs only 0 to the largest count. Together with majority or minority
            // the range covers both: zone values 5 to 10 and a variety of 12 give 0 to 12.
            if (!(b & 0x42)) {
                lo = 0.0;
                hi = largestVariety;
            } else {
                lo = std::min(lo, 0.0);
                hi = std::max(hi, static_cast<double>(largestVariety));
            }
        }
        pixelType = PT_LONG;
        integerPath = true;
    } else if (r.interpolatePercentiles && (b & 0x1010)) {
        // Interpolated medians and percentiles can fall between integer values, such as 1.5
        // between 1 and 2.
        floatCheck();
    } else if (b & 0xC000) {
        pixelType = PT_LONG;
        integerPath = true;
    } else if (b & 0x30000) {
        // Percentages do not depend on the zones' value range, so the type is fixed and the steps
        // below are skipped.
        pixelType = PT_FLOAT;
        noData = Variant(-3.4028234663852886e38f);
        return;
    } else if (!integer) {
        floatCheck();
    } else {
        pixelType = PT_LONG;
        // A single zone's range cannot exceed the spread over all zones: values from 10 to 250 are
        // typed for 0 to 240.
        if (b & 0x80) {
            hi = hi - lo;
            lo = 0.0;
        }
        integerPath = true;
    }
    if (integerPath) {
        // Tested again because a mask can arrive through the majority branch and still hold a
        // count, as 81922 does. Counts are not bounded by the value range, so the type stays
        // PT_LONG.
        if (b & 0xC000) {
            noData = Variant(int32_t{-2147483647});
            pixelType = PT_LONG;
        } else {
            pixelType = GEOUTIL_GetPixelTypeFromMinMax2(lo, hi, -1, noData, 0);
        }
    }
    if (pixelType < PT_UCHAR) pixelType = PT_UCHAR;
}

// ---- zone map queries -------------------------------------------------------------------

HRESULT ZonalOpImpl::LookupZoneMap(LONG zoneValue, LONG* zoneIndex) {
    if (!zoneIndex) return E_POINTER;
    const ZonalOpRecord& r = *m_impl;
    auto found = r.zoneMap.find(zoneValue);
    // S_FALSE also passes SUCCEEDED, so callers must compare with S_OK; *zoneIndex is not written
    // in this case.
    if (found == r.zoneMap.end()) return S_FALSE;
    *zoneIndex = found->second;
    // The index must point into the list in use, text or integer. When it does not, E_UNEXPECTED
    // is returned although *zoneIndex has already been written.
    const size_t listLength = r.stringZones ? r.stringZoneValues.size() : r.integerZoneValues.size();
    if (found->second < 0 || static_cast<size_t>(found->second) >= listLength) return E_UNEXPECTED;
    return S_OK;
}

// Adds to whatever the map already holds. For repeated values the last index wins: 5, 7, 5 gives 5
// -> 2 and 7 -> 1.
HRESULT ZonalOpImpl::CreateMapIntegerZoneValues2Index(std::unordered_map<LONG, LONG>& out) {
    const auto& values = m_impl->integerZoneValues;
    for (size_t i = 0; i < values.size(); ++i) out[values[i]] = static_cast<LONG>(i);
    return S_OK;
}

// Follows the same rules as the integer version: existing entries stay, and the last duplicate
// wins.
HRESULT ZonalOpImpl::CreateMapStringZoneValues2Index(std::unordered_map<std::wstring, LONG>& out) {
    const auto& values = m_impl->stringZoneValues;
    for (size_t i = 0; i < values.size(); ++i) out[values[i]] = static_cast<LONG>(i);
    return S_OK;
}

// ---- parallel factor ----------------------------------------------------------------------

std::string MakeParallelFactorLogText(double factor) {
    return "Zonal Statistics - Parallel Processing Factor value used: " + FormatFixed1(factor);
}

LONG ZonalParallelFactor(LONG environmentFactor, uint32_t hardwareThreads, int64_t cells) {
    const uint32_t threads = hardwareThreads == 0 ? 1 : hardwareThreads;
    LONG f = environmentFactor;
    // With 16 threads, -1 becomes 4294967295 as unsigned and is cut to 16; the next line makes
    // that 4 for a raster under 256,000,000 cells.
    if (static_cast<uint32_t>(f) > threads) f = static_cast<LONG>(threads);
    if (f > 4 && static_cast<double>(cells) < 256000000.0) f = 4;
    if (f == 0) f = 1;
    // Comes last so that it overrides the environment's setting on tiny rasters.
    if (cells < 1024) f = 1;
    return f;
}

namespace {
// One line per thread, so runs on different threads do not overwrite each other's and no lock is
// needed.
thread_local std::string t_lastFactorLine;
}  // namespace

void ZonalLogParallelFactor(LONG factor) {
    t_lastFactorLine = MakeParallelFactorLogText(static_cast<double>(factor));
    RasterLog::Write(t_lastFactorLine, "");
}

// The reference follows the calling thread's next logged line, so copy the text to keep it. It is
// empty until this thread has logged a factor.
const std::string& ZonalLastParallelFactorLogLine() { return t_lastFactorLine; }
