// The statistics and histogram task: the worker of every statistics computation of the
// block-parallel engine (the statistics driver, the inline statistics, zonal statistics).
//
// A caller scans a raster block by block with a list of tasks made by the factories of
// stats_task_factory.h; each task counts its own stripe of rows of every block into
// private per-band records (RunningStats and a histogram), so the workers share no
// counter. After the scan the tasks are merged, in list order, into the first one and the
// results are read from it: raster statistics, raster histograms, stats-histograms, or
// (value, count) rows for a value attribute table.
//
// PBStatsHistoTaskImpl<bStats, bHisto, H>: bStats gathers statistics, bHisto a histogram
// with policy H (PBHisto<T> exact, PBApproximateHisto<T> binned; T the raster's cell type).
// Only the mask decides which cells count: there is no NoData or NaN test.
#pragma once

#include "parallel/cell_convert.h"
#include "parallel/histogram.h"
#include "parallel/histogram_handover.h"
#include "parallel/host_classes.h"
#include "parallel/pb_task.h"
#include "parallel/running_stats.h"
#include "platform/com/variant.h"
#include "platform/host/geometry.h"
#include "platform/host/pixel_block.h"
#include "platform/host/statistics.h"
#include "platform/tolvek/create_instance.h"
#include "server/type_traits.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

namespace Vu {

struct IStatsHistoTask : IPBFilterTask {
    virtual void Merge(std::shared_ptr<IStatsHistoTask> other) = 0;
    virtual bool IsBandEmpty(LONG band) = 0;
    virtual bool IsEmpty() = 0;
    virtual bool IsActive() = 0;
    virtual ComPtr<IRasterStatistics> GetRasterStatistics(LONG band) = 0;
    virtual bool HistogramOverflow(LONG band) = 0;
    virtual ComPtr<IRasterHistogram> GetRasterHistogram(LONG band) = 0;
    virtual ComPtr<IStatsHistogram> GetStatsHistogram(LONG band, bool fullStatistics) = 0;
    virtual void WriteHistogramToTable(LONG band, IValueCountSink* sink) = 0;
    // Approximate kinds: sets up the band's bins from valid statistics; throws
    // std::runtime_error "histogram construction error" for bins < 1 or min > max.
    virtual void InitHistogram(LONG band, IRasterStatistics* statistics, LONG binCount) = 0;
};

// One band of one task: where the task stands in the current block, the band's histogram
// and its statistics. Moved, never copied.
template <class H>
struct PBStatsBandRecord {
    PBStatsBandRecord(ULONG partIndex_, ULONG band_, LONG rasterRows_, LONG rasterColumns_)
        : partIndex(partIndex_), band(band_), rasterRows(rasterRows_), rasterColumns(rasterColumns_) {}
    PBStatsBandRecord(PBStatsBandRecord&&) noexcept = default;
    PBStatsBandRecord& operator=(PBStatsBandRecord&&) noexcept = default;
    PBStatsBandRecord(const PBStatsBandRecord&) = delete;
    PBStatsBandRecord& operator=(const PBStatsBandRecord&) = delete;

    ULONG partIndex;
    ULONG band;
    ULONG partCount = 0;
    LONG rasterRows;
    LONG rasterColumns;
    ComPtr<IPixelBlock> pixelBlock;
    ComPtr<IPixelBlock> maskBlock;  // always null here: an extra mask is folded into the block
    unsigned char* maskBits = nullptr;
    H histogram;
    RunningStats stats;
};

template <class H> struct IsApproximate : std::false_type {};
template <class T> struct IsApproximate<PBApproximateHisto<T>> : std::true_type {};

// A host object created by CLSID (class context 23, asked for IUnknown first); null when
// the class is missing or does not answer I.
template <class I>
ComPtr<I> CreateHostObject(REFCLSID clsid) {
    ComPtr<IUnknown> unknown;
    if (FAILED(YbCreateInstance(clsid, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid())) || !unknown)
        return {};
    ComPtr<I> result;
    unknown.As(result);
    return result;
}

template <bool bStats, bool bHisto, class H>
class PBStatsHistoTaskImpl final : public IStatsHistoTask {
public:
    using T = typename H::value_type;
    using Record = PBStatsBandRecord<H>;
    static constexpr bool kApproximate = IsApproximate<H>::value;

    PBStatsHistoTaskImpl(bool active, LONG taskIndex, LONG bandCount, LONG rasterRows, LONG rasterColumns)
        : m_active((bStats && bHisto) ? active : true) {
        records.reserve(static_cast<size_t>(std::max<LONG>(bandCount, 0)));
        for (LONG b = 0; b < bandCount; ++b)
            records.emplace_back(static_cast<ULONG>(taskIndex), static_cast<ULONG>(b), rasterRows, rasterColumns);
    }

    LONG AssignPixelBlock(LONG parts, std::vector<std::shared_ptr<IPBFilterTask>>& tasks, IPnt* origin,
                          IPixelBlock* block, IPixelBlock* /*resultBlock*/, IPixelBlock* maskBlock) override {
        if (!m_active || !block) return 0;
        double x = 0, y = 0;
        if (origin) {
            origin->get_X(&x);
            origin->get_Y(&y);
        }
        LONG width = 0, height = 0, planes = 0;
        block->get_Width(&width);
        block->get_Height(&height);
        block->get_PlaneCount(&planes);
        if (!records.empty()) {
            LONG visibleRows = std::min<LONG>(records[0].rasterRows - TruncToInt32(y), height);
            LONG visibleCols = std::min<LONG>(records[0].rasterColumns - TruncToInt32(x), width);
            if (visibleRows < height || visibleCols < width) ClipToRaster(block, planes, visibleRows, visibleCols);
        }
        if (maskBlock) IntersectMasks(block, maskBlock, planes);
        for (auto& task : tasks) {
            auto* impl = dynamic_cast<PBStatsHistoTaskImpl*>(task.get());
            if (!impl) continue;
            for (Record& r : impl->records) {
                r.partCount = static_cast<ULONG>(parts);
                if (r.pixelBlock.Get() != block) r.pixelBlock = ComPtr<IPixelBlock>(block);
                r.maskBlock.Reset();
                r.maskBits = nullptr;
            }
        }
        return 0;
    }

    LONG Execute(Dummy&, const volatile LONG* volatile&) override {
        if (!m_active) return 0;
        try {
            for (Record& r : records) ScanRecord(r);
        } catch (...) {
            // Nothing may leave a worker; value maps absorb their own allocation failures.
        }
        return 0;
    }

    LONG FinishPixelBlock(LONG, std::vector<std::shared_ptr<IPBFilterTask>>&) override { return 0; }

    void Merge(std::shared_ptr<IStatsHistoTask> other) override {
        if (!m_active) return;
        auto* o = dynamic_cast<PBStatsHistoTaskImpl*>(other.get());
        if (!o || o == this) return;
        const size_t n = std::min(records.size(), o->records.size());
        for (size_t i = 0; i < n; ++i) {
            records[i].stats.Merge(o->records[i].stats);
            records[i].histogram.MergeBins(o->records[i].histogram);
        }
    }

    bool IsBandEmpty(LONG band) override { return !Has(band) || records[static_cast<size_t>(band)].stats.count == 0; }
    bool IsEmpty() override {
        for (const Record& r : records)
            if (r.stats.count != 0) return false;
        return true;
    }
    bool IsActive() override { return m_active; }

    ComPtr<IRasterStatistics> GetRasterStatistics(LONG band) override {
        ComPtr<IRasterStatistics> stats = CreateHostObject<IRasterStatistics>(CLSID_RasterStatistics);
        if (!stats) return {};
        if (!Has(band) || records[static_cast<size_t>(band)].stats.count == 0) {
            stats->put_IsValid(VARIANT_FALSE);
            return stats;
        }
        const RunningStats& s = records[static_cast<size_t>(band)].stats;
        stats->put_IsValid(VARIANT_TRUE);
        stats->put_Maximum(s.max);
        stats->put_Minimum(s.min);
        stats->put_Mean(s.ReportedMean());
        if (ComPtr<IRasterStatisticsCount> count = stats.template As<IRasterStatisticsCount>())
            count->put_Count(static_cast<double>(s.count));
        stats->put_StandardDeviation(std::sqrt(s.SampleVariance()));
        return stats;
    }

    bool HistogramOverflow(LONG band) override {
        if (!m_active) return true;
        if (!Has(band)) return false;
        return records[static_cast<size_t>(band)].histogram.Overflow();
    }

    ComPtr<IRasterHistogram> GetRasterHistogram(LONG band) override {
        if (!Has(band)) return {};
        const Record& r = records[static_cast<size_t>(band)];
        if constexpr (bStats) {
            if (r.stats.count == 0) return {};
        }
        if (r.histogram.Total() == 0) return {};
        ComPtr<IRasterHistogram> histogram = CreateHostObject<IRasterHistogram>(CLSID_RasterHistogram);
        if (!histogram) return {};
        if constexpr (kApproximate) PutBinnedCounts(r.histogram, histogram.Get());
        else PutBinnedCounts(r.histogram, histogram.Get(), r.stats.min, r.stats.max);
        return histogram;
    }

    ComPtr<IStatsHistogram> GetStatsHistogram(LONG band, bool fullStatistics) override {
        if (!Has(band)) return {};
        const Record& r = records[static_cast<size_t>(band)];
        if (r.stats.count == 0) return {};
        ComPtr<IStatsHistogramValues> values = CreateHostObject<IStatsHistogramValues>(CLSID_StatsHistogram);
        if (!values) return {};
        if constexpr (kApproximate) PutCountsAsArray(r.histogram, values.Get());
        else PutCountsAsArray(r.histogram, values.Get(), r.stats.min, r.stats.max);
        if (fullStatistics) {
            if (ComPtr<IStatsHistogramMoments> moments = values.template As<IStatsHistogramMoments>())
                moments->PutMoments(r.stats.min, r.stats.max, static_cast<double>(r.stats.count), r.stats.ReportedMean(),
                                    r.stats.SquaredDeviationSum());
        } else {
            values->put_Minimum(r.stats.min);
            values->put_Maximum(r.stats.max);
            values->put_Mean(r.stats.ReportedMean());
            values->put_StandardDeviation(std::sqrt(r.stats.SampleVariance()));
        }
        return values.template As<IStatsHistogram>();
    }

    void WriteHistogramToTable(LONG band, IValueCountSink* sink) override {
        if (!Has(band) || !sink) return;
        const H& h = records[static_cast<size_t>(band)].histogram;
        if constexpr (kApproximate) {
            double scratch = 0;
            for (size_t j = 0; j < h.bins.size(); ++j)
                if (h.bins[j] != 0) sink->AddValue(static_cast<double>(j), static_cast<double>(h.bins[j]), &scratch);
        } else {
            WriteBinsToTable(h, sink);
        }
    }

    void InitHistogram(LONG band, IRasterStatistics* statistics, LONG binCount) override {
        if constexpr (kApproximate) {
            if (!Has(band) || !statistics) return;
            VARIANT_BOOL valid = VARIANT_FALSE;
            statistics->get_IsValid(&valid);
            if (valid == VARIANT_FALSE) return;
            double minimum = 0, maximum = 0;
            statistics->get_Minimum(&minimum);
            statistics->get_Maximum(&maximum);
            records[static_cast<size_t>(band)].histogram.Init(minimum, maximum, binCount);
        } else {
            (void)band, (void)statistics, (void)binCount;
        }
    }

    std::vector<Record> records;

private:
    bool Has(LONG band) const { return band >= 0 && static_cast<size_t>(band) < records.size(); }

    // Clears the validity of every cell at or past the raster's last row or column, in the
    // block's own masks (every later reader of the block sees it).
    // Runs of bits are cleared a byte at a time where they cover whole bytes.
    static void ClipToRaster(IPixelBlock* block, LONG planes, LONG visibleRows, LONG visibleCols) {
        for (LONG p = 0; p < planes; ++p) {
            BitMaskExt mask(block, p);
            if (!mask.IsValid()) continue;
            const int64_t width = mask.Width(), height = mask.Height();
            const int64_t fromCol = std::min<int64_t>(std::max<LONG>(visibleCols, 0), width);
            const int64_t rowsKept = std::clamp<int64_t>(visibleRows, 0, height);
            uint8_t* bytes = mask.Bytes();
            if (fromCol < width)
                for (int64_t row = 0; row < rowsKept; ++row) ClearBits(bytes, row * width + fromCol, (row + 1) * width);
            ClearBits(bytes, rowsKept * width, height * width);
        }
    }

    // Clears bits first .. end - 1 of an MSB-first mask.
    static void ClearBits(uint8_t* bytes, int64_t first, int64_t end) {
        for (; first < end && (first & 7) != 0; ++first) bytes[first >> 3] &= static_cast<uint8_t>(~(0x80u >> (first & 7)));
        const int64_t wholeEnd = end & ~int64_t(7);
        if (first < wholeEnd) {
            std::memset(bytes + (first >> 3), 0, size_t((wholeEnd - first) >> 3));
            first = wholeEnd;
        }
        for (; first < end; ++first) bytes[first >> 3] &= static_cast<uint8_t>(~(0x80u >> (first & 7)));
    }

    // A cell stays valid only when the mask block's plane of the same index has it valid
    // too; planes beyond the mask block's last one have nothing to intersect with.
    static void IntersectMasks(IPixelBlock* block, IPixelBlock* maskBlock, LONG planes) {
        for (LONG p = 0; p < planes; ++p) {
            BitMaskExt mine(block, p);
            BitMask theirs(maskBlock, p);
            if (mine.IsValid() && theirs.IsValid()) mine.Intersect(theirs, 0, 0, 0, 0, 0, 0);
        }
    }

    void ScanRecord(Record& r) {
        if (!r.pixelBlock || r.partCount == 0) return;
        LONG height = 0, width = 0;
        r.pixelBlock->get_Height(&height);
        r.pixelBlock->get_Width(&width);
        const LONG parts = static_cast<LONG>(r.partCount);
        const LONG index = static_cast<LONG>(r.partIndex);
        const LONG share = height / parts;
        const LONG firstRow = share * index;
        const LONG rowCount = index == parts - 1 ? height - firstRow : share;
        if (rowCount <= 0) return;
        ComPtr<IPixelBlock3> raw;
        if (FAILED(QueryTo(r.pixelBlock.Get(), &raw))) return;
        dalk::VariantHolder data, mask;
        const LONG plane = static_cast<LONG>(r.band);
        if (FAILED(raw->get_PixelDataByRef(plane, &data))) return;
        const unsigned char* cells = PlaneData(data);
        if (!cells) return;
        if (FAILED(raw->get_NoDataMaskByRef(plane, &mask))) return;
        const unsigned char* ownMask = PlaneData(mask);
        if (!ownMask) return;
        const unsigned char* bits = r.maskBits ? r.maskBits : ownMask;
        rstPixelType type = static_cast<rstPixelType>(-1);
        r.pixelBlock->get_PixelType(plane, &type);
        const size_t begin = static_cast<size_t>(firstRow) * static_cast<size_t>(width);
        const size_t end = static_cast<size_t>(firstRow + rowCount) * static_cast<size_t>(width);
        switch (static_cast<int32_t>(type)) {
        case 0: case 1: case 2: case 3: Scan(r, reinterpret_cast<const uint8_t*>(cells), bits, begin, end); break;
        case 4: Scan(r, reinterpret_cast<const int8_t*>(cells), bits, begin, end); break;
        case 5: Scan(r, reinterpret_cast<const uint16_t*>(cells), bits, begin, end); break;
        case 6: Scan(r, reinterpret_cast<const int16_t*>(cells), bits, begin, end); break;
        case 7: Scan(r, reinterpret_cast<const uint32_t*>(cells), bits, begin, end); break;
        case 8: Scan(r, reinterpret_cast<const int32_t*>(cells), bits, begin, end); break;
        case 9: Scan(r, reinterpret_cast<const float*>(cells), bits, begin, end); break;
        case 10: Scan(r, reinterpret_cast<const double*>(cells), bits, begin, end); break;
        case 14: Scan(r, reinterpret_cast<const int64_t*>(cells), bits, begin, end); break;
        case 15: Scan(r, reinterpret_cast<const uint64_t*>(cells), bits, begin, end); break;
        default: break;  // not a cell type of these tasks: the band is skipped
        }
    }

    // The per-cell loop: ascending cell order (the statistics are order-sensitive), whole
    // mask bytes at a time where they are all valid or all invalid.
    template <class S>
    static void Scan(Record& r, const S* cells, const unsigned char* bits, size_t begin, size_t end) {
        RunningStats stats = r.stats;  // kept in registers for the loop
        H& histogram = r.histogram;
        auto visit = [&](S v) {
            if constexpr (bStats) stats.Add(static_cast<double>(v));
            if constexpr (bHisto) histogram.AddValue(ConvertCell<T>(v));
        };
        size_t i = begin;
        for (; i < end && (i & 7) != 0; ++i)
            if (bits[i >> 3] & s_Bit[i & 7]) visit(cells[i]);
        for (; i + 8 <= end; i += 8) {
            const unsigned char m = bits[i >> 3];
            if (m == 0) continue;
            if (m == 0xFF) {
                for (size_t k = 0; k < 8; ++k) visit(cells[i + k]);
            } else {
                for (size_t k = 0; k < 8; ++k)
                    if (m & s_Bit[k]) visit(cells[i + k]);
            }
        }
        for (; i < end; ++i)
            if (bits[i >> 3] & s_Bit[i & 7]) visit(cells[i]);
        r.stats = stats;
    }

    bool m_active;
};

}  // namespace Vu
