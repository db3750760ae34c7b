// Vu::InlineCalcStats: statistics of a raster gathered while some other loop writes its
// blocks, one block at a time on the calling thread, and written to the output dataset at
// the end. Copies share the one task, so a block fed through any copy counts once.
#pragma once

#include "parallel/stats_task_factory.h"
#include "platform/host/dataset.h"
#include "platform/host/raster.h"

namespace Vu {

class InlineCalcStats {
public:
    // A null raster, or one without IRasterProps and IRasterBandCollection, gets no task.
    // The factory's exceptions leave the constructor.
    InlineCalcStats(IRaster* raster, bool clientSide);

    void Update(IPnt* origin, IPixelBlock* block);
    // 1 statistics, 2 with a VAT, 3 with a forced VAT; anything else (and no task) E_FAIL.
    HRESULT Write(eStatsAction action, IRasterDataset* dataset);

    // Whether the statistics of a dataset are computed on the client side: false only for
    // signed 32-bit and float bands of datasets that compute their own.
    static bool s_bDefaultClientStatsHisto(IRasterDataset* dataset);

private:
    StatsTaskList m_statsTasks;
    FilterTaskList m_filterTasks;
};

}  // namespace Vu
