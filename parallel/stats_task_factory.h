// Vu::PBStatsHistoTask: the factories that make the statistics task lists for a raster's
// pixel type (one task per worker share of a block), and the writers that merge a list and
// put its statistics, histograms and value attribute table on a dataset.
//
// Every list is handed out twice, the same objects in the same order: as IStatsHistoTask
// (merging and writing) and as IPBFilterTask (the drivers' block loop).
//
// The factories throw std::logic_error "invalid stats/histogram construction" when neither
// statistics nor histogram is asked for, and std::runtime_error "unrecognized pixel types
// for stats calculation" for a pixel type outside 0..10.
#pragma once

#include "parallel/stats_histo_task.h"
#include "platform/host/dataset.h"
#include "platform/host/pixel_type.h"

#include <memory>
#include <vector>

struct IFunctionRasterDataset;

namespace Vu {

using StatsTaskList = std::vector<std::shared_ptr<IStatsHistoTask>>;
using FilterTaskList = std::vector<std::shared_ptr<IPBFilterTask>>;

// What a driver writes after its block loop.
enum eStatsAction : int32_t {
    eStatsNone = 0,
    eStatsWrite = 1,
    eStatsWriteVAT = 2,
    eStatsWriteForceVAT = 3,
};

// Success codes of the writers: statistics written but no VAT, because the histogram held
// too many distinct values (266406), or because an unsigned 32-bit raster has values above
// 2147483647 (266417).
constexpr HRESULT kStatsNoVatTooManyValues = 266406;
constexpr HRESULT kStatsNoVatUnsignedRange = 266417;

class PBStatsHistoTask {
public:
    static void s_MakePBStatsHistoTasks(bool clientSide, LONG taskCount, LONG bandCount, LONG rows, LONG columns,
                                        bool stats, bool histo, rstPixelType pixelType, StatsTaskList& statsTasks,
                                        FilterTaskList& filterTasks);
    // Statistics and exact histograms in one pass; the tasks are active only when
    // clientSide is true.
    static void s_MakeSinglePassPBStatsHistoTasks(bool clientSide, LONG taskCount, LONG bandCount, LONG rows,
                                                  LONG columns, rstPixelType pixelType, StatsTaskList& statsTasks,
                                                  FilterTaskList& filterTasks);
    static void s_MakePBStatsTasks(LONG taskCount, LONG bandCount, LONG rows, LONG columns, rstPixelType pixelType,
                                   StatsTaskList& statsTasks, FilterTaskList& filterTasks);
    // Float and double rasters get approximate histograms, which need InitHistogram.
    static void s_MakePBHistoTasks(LONG taskCount, LONG bandCount, LONG rows, LONG columns, rstPixelType pixelType,
                                   StatsTaskList& statsTasks, FilterTaskList& filterTasks);

    static HRESULT s_WriteStatistics(IRasterDataset* dataset, StatsTaskList& tasks);
    static HRESULT s_WriteStatisticsAndVAT(IRasterDataset* dataset, StatsTaskList& tasks);
    static HRESULT s_WriteStatisticsAndForceVAT(IRasterDataset* dataset, StatsTaskList& tasks);
};

}  // namespace Vu
