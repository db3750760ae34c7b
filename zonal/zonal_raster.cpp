/*
 * Turns the operation's per-zone results into a raster holding one statistic. The writer settles
 * the target raster first, with its properties and its slice, then derives a task count and a
 * block size from it and hands both to the parallel filter driver. The write tasks share the
 * operation's zone map, records and valid bits by pointer, so these must be final before the
 * driver starts and stay unchanged until it returns. The statistics that the driver gathers are
 * then either written to the output or kept in the operation.
 */
#include "zonal/zonal_raster.h"

#include "parallel/parallel_filter.h"
#include "parallel/task_pool.h"
#include "platform/host/dataset.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/resources.h"
#include "zonal/zonal_op.h"
#include "zonal/zonal_run_support.h"
#include "zonal/zonal_write_task.h"

#include <new>
#include <stdexcept>

// A setting of -1 on 8 hardware threads compares as 4294967295 and becomes 8; a raster of
// 1,000,000 cells then lowers it to 4, while one of 256,000,000 cells keeps 8. A setting of 0
// passes both caps and ends as 1.
LONG ZonalRasterWriteFactor(LONG environmentFactor, uint32_t hardwareThreads, double cells) {
    const uint32_t threads = hardwareThreads == 0 ? 1 : hardwareThreads;
    LONG factor = environmentFactor;
    if (static_cast<uint32_t>(factor) > threads) factor = static_cast<LONG>(threads);
    if (factor > 4 && cells < 256000000.0) factor = 4;
    else if (factor == 0) factor = 1;
    return factor;
}

namespace {

// s_AsEnum throws a logic_error for bits it cannot map to one statistic; that becomes false here,
// and exceptions of other kinds pass through.
bool IsSingleStatistic(LONG bits) {
    try {
        ZonalOpImpl::s_AsEnum(bits);
        return true;
    } catch (const std::logic_error&) {
        return false;
    }
}

// A missing tracker, progressor or step progressor only drops the message; the write goes on
// without it.
void ShowWritingMessage(ITrackCancel* tracker) {
    if (!tracker) return;
    ComPtr<IProgressor> progressor;
    if (FAILED(tracker->get_Progressor(&progressor)) || !progressor) return;
    ComPtr<IStepProgressor> stepper;
    if (FAILED(QueryTo(progressor.Get(), &stepper)) || !stepper) return;
    BString message(dalk::FindStringResource(203));
    stepper->put_Message(message);
}

}  // namespace

HRESULT ZonalOpImpl::WriteZonalStatsRaster(IRasterDataset* output, ITrackCancel* trackCancel, IRaster* raster) {
    if (!output) return E_POINTER;
    ZonalOpRecord& r = *m_impl;
    if (!r.environment || !r.zoneRaster) return E_POINTER;
    // Checked before anything is fitted or read: one statistic per raster.
    if (!IsSingleStatistic(r.statisticBits)) return E_INVALIDARG;
    try {
        ComPtr<IRaster> target(raster);
        if (!target) {
            ComPtr<IRasterDatasetRaster> whole;
            HRESULT hr = QueryTo(output, &whole);
            if (FAILED(hr)) return hr;
            if (FAILED(hr = whole->get_Raster(&target))) return hr;
            if (!target) return E_FAIL;
        }
        GEOUTIL_MatchRasterPropsToSettings(target.Get(), r.environment.Get(), true);
        // Multidimensional rasters: the zone slice is read and the output slice written.
        ComPtr<IRaster> zone;
        HRESULT sliced = zonal_detail::AtSlice(r.zoneRaster.Get(), r.zoneSliceIndex, L"ZoneMDInfo", zone);
        if (SUCCEEDED(sliced)) sliced = zonal_detail::AtSlice(target.Get(), r.outputSliceIndex, L"OutputMDInfo", target);
        if (FAILED(sliced)) return sliced;

        // Size, pixel type and NoData are read only now, because matching the settings and moving
        // to the slice can both change what the target reports.
        ComPtr<IRasterProps> props;
        HRESULT hr = QueryTo(target.Get(), &props);
        if (FAILED(hr)) return hr;
        LONG width = 0, height = 0;
        rstPixelType pixelType = PT_UNKNOWN;
        props->get_Width(&width);
        props->get_Height(&height);
        props->get_PixelType(&pixelType);
        dalk::VariantHolder noData;
        props->get_NoDataValue(&noData);

        ComPtr<IRawBlocks> blocks;
        if (FAILED(QueryTo(target.Get(), &blocks)) || !blocks) return E_POINTER;

        LONG environmentFactor = 0;
        ComPtr<IRasterAnalysisSettings> settings;
        if (SUCCEEDED(QueryTo(r.environment.Get(), &settings)) && settings) settings->get_ParallelFactor(&environmentFactor);
        const LONG factor = ZonalRasterWriteFactor(environmentFactor, ot_ns::hardware_thread_count(),
                                                   static_cast<double>(width) * static_cast<double>(height));

        // Blocks for each level of the zone raster's function tree, the zone, the output (and
        // the mask) of every task in memory at once; then the stored zone dataset's limit.
        const LONG depth = zonal_detail::MeasureTree(zone.Get()).getMaxDepth();
        // With a tree depth of 1, a mask and 4 tasks this gives (1 + 2 + 1) * 4 = 16 layers.
        const LONG layers = (depth + 2 + (r.maskRaster ? 1 : 0)) * factor;
        LONG rows = 0, columns = 0;
        if (FAILED(hr = GEOUTIL_GetDefaultPBSize(blocks.Get(), pixelType, 0.5, layers, rows, columns, false))) return hr;
        zonal_detail::ClampToStoredDataset(nullptr, zone.Get(), rows, columns);
        ComPtr<IPnt> blockSize = Vu::detail::MakePoint(columns, rows);
        if (!blockSize) return E_FAIL;

        ShowWritingMessage(trackCancel);
        // Has to precede the driver call, since the tasks look at r.zoneValid through a pointer
        // while they write.
        MarkEmptyZonesInvalid();

        const dalkGeoAnalysisStatisticsEnum statistic = s_AsEnum(r.statisticBits);
        std::vector<std::shared_ptr<Vu::IPBFilterTask>> tasks;
        for (LONG i = 0; i < factor; ++i)
            tasks.push_back(std::make_shared<ZonalWriteTask>(statistic, &r.zoneMap, &r.zoneStats, &r.zoneValid, i,
                                                             static_cast<const VARIANT&>(noData)));

        // The host setting's number stays 0 while the raster is written; both parts come back.
        zonal_detail::ScopedSettingRestore setting;
        setting.Zero();

        Vu::eStatsAction action = Vu::eStatsNone;
        // Pixel types ordered below PT_FLOAT also get a value attribute table. With cached partial
        // statistics the action stays none, which leads to the branch below that fills
        // r.partialStats.
        if (!r.cachePartialStats) action = pixelType < PT_FLOAT ? Vu::eStatsWriteVAT : Vu::eStatsWrite;

        // The statistics are written here rather than by the driver, so that a failing
        // writer leaves the output in place: the dataset may be the caller's own.
        std::shared_ptr<Vu::IStatsHistoTask> statistics;
        hr = Vu::ParallelFilterRaster(trackCancel, zone.Get(), target.Get(), r.maskRaster.Get(), output,
                                      Vu::eStatsNone, blockSize.Get(), tasks, &statistics);
        if (FAILED(hr)) return hr;
        if (action != Vu::eStatsNone) {
            if (!statistics) return E_FAIL;
            Vu::StatsTaskList merged{statistics};
            hr = Vu::detail::WriteStatisticsFor(action, output, merged);
            if (FAILED(hr)) return hr;
        } else if (statistics) {
            r.partialStats = statistics->GetStatsHistogram(0, true);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
