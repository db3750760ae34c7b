/*
 * Builds the lists of statistics tasks that drivers run over raster blocks and that the writers
 * later merge. A request for statistics, histograms or both becomes a Kind; MakeTasks turns that
 * into compile-time flags, and MakeExact picks the histogram class from the pixel type. The
 * resulting objects go into the statistics list first and are then shared with the filter list, so
 * both hold the same tasks by index.
 */
#include "parallel/stats_task_factory.h"

#include <stdexcept>

namespace Vu {

namespace {

enum class Kind { SinglePass, StatsOnly, HistoOnly };

template <bool bStats, bool bHisto, class H>
std::shared_ptr<IStatsHistoTask> Make(bool active, LONG index, LONG bands, LONG rows, LONG columns) {
    // The concrete type is hidden behind the interface pointer here, which lets every template
    // combination fit in one list.
    return std::make_shared<PBStatsHistoTaskImpl<bStats, bHisto, H>>(active, index, bands, rows, columns);
}

template <bool bStats, bool bHisto>
std::shared_ptr<IStatsHistoTask> MakeExact(int32_t pixelType, bool active, LONG index, LONG bands, LONG rows,
                                           LONG columns) {
    switch (pixelType) {
    // Types 0 to 3 share the unsigned char histogram, so they differ in nothing here once the task
    // is made.
    case 0: case 1: case 2: case 3: return Make<bStats, bHisto, PBHisto<unsigned char>>(active, index, bands, rows, columns);
    case 4: return Make<bStats, bHisto, PBHisto<char>>(active, index, bands, rows, columns);
    case 5: return Make<bStats, bHisto, PBHisto<unsigned short>>(active, index, bands, rows, columns);
    case 6: return Make<bStats, bHisto, PBHisto<short>>(active, index, bands, rows, columns);
    case 7: return Make<bStats, bHisto, PBHisto<uint32_t>>(active, index, bands, rows, columns);
    case 8: return Make<bStats, bHisto, PBHisto<int32_t>>(active, index, bands, rows, columns);
    default: break;
    }
    // 64-bit integer cells (the host's types 14 and 15, which results of 32-bit operands may
    // need) are counted as doubles, as double cells are.
    const bool wide = pixelType == 10 || pixelType == 14 || pixelType == 15;
    // The choice is made at compile time: float and double cells keep PBHisto whenever statistics
    // are gathered, even without a histogram, and get PBApproximateHisto only in a histogram-only
    // task.
    if constexpr (bStats) {
        if (pixelType == 9) return Make<bStats, bHisto, PBHisto<float>>(active, index, bands, rows, columns);
        if (wide) return Make<bStats, bHisto, PBHisto<double>>(active, index, bands, rows, columns);
    } else {
        if (pixelType == 9) return Make<bStats, bHisto, PBApproximateHisto<float>>(active, index, bands, rows, columns);
        if (wide) return Make<bStats, bHisto, PBApproximateHisto<double>>(active, index, bands, rows, columns);
    }
    // Reached by types without a branch above, for example 11. The check runs once per task made,
    // so a task count of zero raises nothing whatever the type.
    throw std::runtime_error("unrecognized pixel types for stats calculation");
}

void MakeTasks(Kind kind, bool active, LONG taskCount, LONG bandCount, LONG rows, LONG columns,
               rstPixelType pixelType, StatsTaskList& statsTasks, FilterTaskList& filterTasks) {
    statsTasks.clear();
    // A negative count is clamped first, since cast to size_t it would become a huge reservation;
    // the loop below then makes no tasks.
    statsTasks.reserve(static_cast<size_t>(std::max<LONG>(taskCount, 0)));
    for (LONG i = 0; i < taskCount; ++i) {
        switch (kind) {
        // Only this kind passes on the caller's active flag; the other two always make active
        // tasks. The index i equals the task's place in the list.
        case Kind::SinglePass: statsTasks.push_back(MakeExact<true, true>(pixelType, active, i, bandCount, rows, columns)); break;
        case Kind::StatsOnly: statsTasks.push_back(MakeExact<true, false>(pixelType, true, i, bandCount, rows, columns)); break;
        case Kind::HistoOnly: statsTasks.push_back(MakeExact<false, true>(pixelType, true, i, bandCount, rows, columns)); break;
        }
    }
    filterTasks.clear();
    filterTasks.reserve(statsTasks.size());
    // Copying the shared_ptr shares ownership, so a task lives until both lists have let go of it.
    for (const auto& task : statsTasks) filterTasks.push_back(task);
}

}  // namespace

void PBStatsHistoTask::s_MakePBStatsHistoTasks(bool clientSide, LONG taskCount, LONG bandCount, LONG rows,
                                               LONG columns, bool stats, bool histo, rstPixelType pixelType,
                                               StatsTaskList& statsTasks, FilterTaskList& filterTasks) {
    // Thrown before either list is cleared, so the caller's lists keep their contents.
    if (!stats && !histo) throw std::logic_error("invalid stats/histogram construction");
    if (stats && histo)
        s_MakeSinglePassPBStatsHistoTasks(clientSide, taskCount, bandCount, rows, columns, pixelType, statsTasks, filterTasks);
    else if (stats)
        s_MakePBStatsTasks(taskCount, bandCount, rows, columns, pixelType, statsTasks, filterTasks);
    else
        s_MakePBHistoTasks(taskCount, bandCount, rows, columns, pixelType, statsTasks, filterTasks);
}

void PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(bool clientSide, LONG taskCount, LONG bandCount, LONG rows,
                                                         LONG columns, rstPixelType pixelType,
                                                         StatsTaskList& statsTasks, FilterTaskList& filterTasks) {
    // With clientSide false the tasks are inactive, and s_WriteStatistics then asks the dataset to
    // compute its own statistics.
    MakeTasks(Kind::SinglePass, clientSide, taskCount, bandCount, rows, columns, pixelType, statsTasks, filterTasks);
}

void PBStatsHistoTask::s_MakePBStatsTasks(LONG taskCount, LONG bandCount, LONG rows, LONG columns,
                                          rstPixelType pixelType, StatsTaskList& statsTasks,
                                          FilterTaskList& filterTasks) {
    MakeTasks(Kind::StatsOnly, true, taskCount, bandCount, rows, columns, pixelType, statsTasks, filterTasks);
}

void PBStatsHistoTask::s_MakePBHistoTasks(LONG taskCount, LONG bandCount, LONG rows, LONG columns,
                                          rstPixelType pixelType, StatsTaskList& statsTasks,
                                          FilterTaskList& filterTasks) {
    MakeTasks(Kind::HistoOnly, true, taskCount, bandCount, rows, columns, pixelType, statsTasks, filterTasks);
}

}  // namespace Vu
