// The statistics, histogram and VAT writers of PBStatsHistoTask (stats_task_factory.h):
// merge a task list into its first task and put what it gathered on a dataset.
#include "parallel/stats_task_factory.h"

#include "callbacks/vu_callback_manager.h"
#include "parallel/host_classes.h"
#include "platform/host/statistics.h"
#include "platform/host/table/arrays.h"
#include "platform/bexhold/bexhold.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/raster.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

namespace Vu {

namespace {

constexpr HRESULT kVatRangeExceeded = MakeHResult(0x8004801Fu);
constexpr LONG kDefaultTableRange = 65536;

// The host's histogram calculator and its one-item collection, which recompute the
// histogram of a band whose exact histogram overflowed. Their host interfaces are used, not
// local views of them: a view type that nothing in the program implements lets the
// compiler bind its calls to the pure declarations.
template <class I>
ComPtr<I> CreateByIid(REFCLSID clsid, REFIID iid) {
    ComPtr<IUnknown> unknown;
    if (FAILED(YbCreateInstance(clsid, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid())) || !unknown) return {};
    ComPtr<I> result;
    if (FAILED(unknown->QueryInterface(iid, reinterpret_cast<void**>(result.GetAddressOf())))) return {};
    return result;
}

void MergeIntoFirst(StatsTaskList& tasks) {
    for (size_t i = 1; i < tasks.size(); ++i) tasks[0]->Merge(tasks[i]);
}

// The raster histogram of an overflowed band, recomputed by the host from the band's
// default raster over its minimum and maximum; null when the host has no calculator.
ComPtr<IRasterHistogram> RecomputeHistogram(IRasterDataset* dataset, double minimum, double maximum, HRESULT& hr) {
    hr = S_OK;
    ComPtr<IStatsHistogramValues> values = CreateHostObject<IStatsHistogramValues>(CLSID_StatsHistogram);
    ComPtr<IArray> collection = CreateByIid<IArray>(CLSID_OneItemCollection, uuidof<IArray>());
    ComPtr<IHistogramCalculator> calculator =
        CreateByIid<IHistogramCalculator>(CLSID_HistogramCalculator, uuidof<IHistogramCalculator>());
    if (!values || !collection || !calculator) return {};
    values->put_Minimum(minimum);
    values->put_Maximum(maximum);
    ComPtr<IRaster> raster;
    dataset->CreateDefaultRaster(&raster);
    collection->Add(values.Get());
    hr = calculator->ComputeFromRaster(raster.Get(), collection.Get());
    if (FAILED(hr)) return {};
    ComPtr<IRasterHistogram> histogram;
    values->get_Histogram(&histogram);
    return histogram;
}

// 266417 (with message 10663 for the caller) for an unsigned 32-bit raster whose band 0
// holds values above the signed 32-bit range, else 0; a failure when the dataset cannot say.
HRESULT CheckVatValueRange(IRasterDataset* dataset) {
    ComPtr<IRawBlocks> blocks;
    if (FAILED(QueryTo(dataset, &blocks)) || !blocks) return E_NOINTERFACE;
    ComPtr<IRasterInfo> info;
    if (HRESULT hr = blocks->get_RasterInfo(&info); FAILED(hr)) return hr;
    rstPixelType type = PT_UNKNOWN;
    if (info) info->get_PixelType(&type);
    if (type != PT_ULONG) return 0;
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(QueryTo(dataset, &bands)) || !bands) return E_NOINTERFACE;
    ComPtr<IRasterBand> band;
    bands->Item(0, &band);
    ComPtr<IRasterStatistics> stats;
    if (band) band->get_Statistics(&stats);
    if (!stats) return E_FAIL;
    double maximum = 0;
    stats->get_Maximum(&maximum);
    if (maximum > 2147483647.0) {
        ComPtr<IUnknown> unknown;
        ComPtr<IVUCallbackManager> callbacks;
        if (SUCCEEDED(YbCreateInstance(CLSID_VUCallbackManager, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid())) &&
            unknown && SUCCEEDED(unknown.As(callbacks)) && callbacks) {
            BString empty(L"");
            callbacks->SetMessage(dalk::kMessageWarning, 10663, empty, empty);
        }
        return kStatsNoVatUnsignedRange;
    }
    return 0;
}

// Fills a host table sink with band 0's (value, count) rows and lets the builder make the
// table from it.
HRESULT BuildVatFromSink(IRasterVatBuilder* builder, StatsTaskList& tasks) {
    ComPtr<IValueCountSink> sink = CreateHostObject<IValueCountSink>(CLSID_ValueCountTable);
    if (!sink) return E_FAIL;
    tasks[0]->WriteHistogramToTable(0, sink.Get());
    ComPtr<IValueCountTable> table = sink.As<IValueCountTable>();
    if (!table) return E_NOINTERFACE;
    return builder->BuildFromValues(table.Get());
}

HRESULT DatasetBuildsVat(IRasterDataset* dataset, LONG options) {
    ComPtr<IRasterDatasetVat> vat;
    if (FAILED(QueryTo(dataset, &vat)) || !vat) return E_NOINTERFACE;
    return vat->BuildAttributeTable(options);
}

}  // namespace

HRESULT PBStatsHistoTask::s_WriteStatistics(IRasterDataset* dataset, StatsTaskList& tasks) {
    if (!dataset || tasks.empty()) return E_INVALIDARG;
    try {
        ComPtr<IGeoDataset> geo;
        QueryTo(dataset, &geo);
        const bool isGrid = geo && GEOUTIL_IsDalkGrids(geo.Get());
        const bool isStack = geo && GEOUTIL_IsDalkStack(geo.Get());
        MergeIntoFirst(tasks);

        if (!tasks[0]->IsActive()) {
            // The statistics were left to the dataset.
            ComPtr<IRasterDatasetStatistics> own;
            if (SUCCEEDED(QueryTo(dataset, &own)) && own) {
                VARIANT none;
                none.vt = VT_EMPTY;
                return own->ComputeStatistics(1, 1, none, VARIANT_FALSE);
            }
            ComPtr<IRasterDatasetEdit> edit;
            if (SUCCEEDED(QueryTo(dataset, &edit)) && edit) return edit->BuildStatistics(0);
            return E_NOINTERFACE;
        }
        if (tasks[0]->IsEmpty()) return S_OK;

        ComPtr<IRasterBandCollection> bands;
        if (FAILED(QueryTo(dataset, &bands)) || !bands) return E_NOINTERFACE;
        LONG bandCount = 0;
        bands->get_Count(&bandCount);
        for (LONG b = 0; b < bandCount; ++b) {
            ComPtr<IRasterBand> band;
            bands->Item(b, &band);
            ComPtr<IRasterBandEdit> bandEdit;
            if (!band || FAILED(QueryTo(band.Get(), &bandEdit)) || !bandEdit) return E_NOINTERFACE;

            if (tasks[0]->IsBandEmpty(b)) {
                if (ComPtr<IRasterStatistics> invalid = CreateHostObject<IRasterStatistics>(CLSID_RasterStatistics)) {
                    invalid->put_IsValid(VARIANT_FALSE);
                    bandEdit->AlterStatistics(invalid.Get());
                }
                if (ComPtr<IStatsHistogramValues> empty = CreateHostObject<IStatsHistogramValues>(CLSID_StatsHistogram)) {
                    empty->SetEmpty();
                    if (ComPtr<IRasterHistogram> h = empty.As<IRasterHistogram>()) bandEdit->AlterHistogram(h.Get());
                }
                continue;
            }

            ComPtr<IRasterStatistics> stats = tasks[0]->GetRasterStatistics(b);
            if (!stats) return E_FAIL;
            double minimum = 0, maximum = 0;
            stats->get_Minimum(&minimum);
            stats->get_Maximum(&maximum);
            stats->put_SkipFactorX(1);
            stats->put_SkipFactorY(1);
            HRESULT hr = S_OK;
            if (isGrid && !isStack) {
                ComPtr<IRasterBandGridStats> gridStats;
                if (FAILED(QueryTo(band.Get(), &gridStats)) || !gridStats) return E_NOINTERFACE;
                hr = gridStats->WriteStatistics(stats.Get());
            } else {
                hr = bandEdit->AlterStatistics(stats.Get());
            }
            if (FAILED(hr)) return hr;
            if (isGrid) continue;  // native grids keep no histogram here

            ComPtr<IRasterHistogram> histogram;
            if (!tasks[0]->HistogramOverflow(b)) {
                histogram = tasks[0]->GetRasterHistogram(b);
            } else {
                histogram = RecomputeHistogram(dataset, minimum, maximum, hr);
                if (FAILED(hr)) return hr;
            }
            // A histogram that cannot be made (no calculator on this host) is not written.
            if (histogram)
                if (hr = bandEdit->AlterHistogram(histogram.Get()); FAILED(hr)) return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const HResultError& e) {
        return e.Result();
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PBStatsHistoTask::s_WriteStatisticsAndVAT(IRasterDataset* dataset, StatsTaskList& tasks) {
    HRESULT hr = s_WriteStatistics(dataset, tasks);
    if (FAILED(hr)) return hr;
    hr = CheckVatValueRange(dataset);
    if (FAILED(hr) || hr == kStatsNoVatUnsignedRange) return hr;
    try {
        if (!tasks[0]->IsActive()) {
            DatasetBuildsVat(dataset, 0);  // the dataset builds its own table
            return S_OK;
        }
        const LONG limit = RasterRegistry(L"").GetStringAsLong(L"grid.max_table_range", kDefaultTableRange);
        if (tasks[0]->IsBandEmpty(0)) return S_OK;
        ComPtr<IRasterVatBuilder> builder;
        QueryTo(dataset, &builder);
        if (tasks[0]->HistogramOverflow(0)) {
            if (builder && limit > kDefaultTableRange) {
                hr = builder->put_UniqueValueLimit(limit);
                return hr == kVatRangeExceeded ? kStatsNoVatTooManyValues : hr;
            }
            return kStatsNoVatTooManyValues;
        }
        if (builder) return BuildVatFromSink(builder.Get(), tasks);
        // No builder: the utility library tries to build the table; the statistics stand
        // whatever it answers.
        if (ComPtr<IGeoDataset> geo; SUCCEEDED(QueryTo(dataset, &geo)) && geo) GEOUTIL_TryBuildAttributeTable(geo.Get(), -99, 0);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT PBStatsHistoTask::s_WriteStatisticsAndForceVAT(IRasterDataset* dataset, StatsTaskList& tasks) {
    HRESULT hr = s_WriteStatistics(dataset, tasks);
    if (FAILED(hr)) return hr;
    hr = CheckVatValueRange(dataset);
    if (FAILED(hr) || hr == kStatsNoVatUnsignedRange) return hr;
    try {
        ComPtr<IRasterVatBuilder> builder;
        QueryTo(dataset, &builder);
        if (tasks[0]->IsActive() && builder) {
            if (tasks[0]->HistogramOverflow(0)) {
                ComPtr<IRasterDatasetVat> vat;
                if (SUCCEEDED(QueryTo(dataset, &vat)) && vat) return vat->BuildAttributeTable(-1);
            }
            return BuildVatFromSink(builder.Get(), tasks);
        }
        return DatasetBuildsVat(dataset, -1);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Vu
