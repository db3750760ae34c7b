/*
 * Gathers statistics from blocks that the caller feeds in, scanning each one on the calling
 * thread. The constructor sizes the tasks from the raster's properties, Update runs one block
 * through the first filter task from assignment to finish, and Write hands the accumulated tasks
 * to the writer for the chosen action. An empty task list marks a setup that did not happen:
 * Update then does nothing and Write fails.
 */
#include "parallel/inline_stats.h"

namespace Vu {

InlineCalcStats::InlineCalcStats(IRaster* raster, bool clientSide) {
    if (!raster) return;
    ComPtr<IRasterProps> props;
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(QueryTo(raster, &props)) || !props || FAILED(QueryTo(raster, &bands)) || !bands) return;
    LONG height = 0, width = 0, bandCount = 0;
    rstPixelType type = PT_UNKNOWN;
    props->get_Height(&height);
    props->get_Width(&width);
    props->get_PixelType(&type);
    bands->get_Count(&bandCount);
    // The 1 asks for a single task, in keeping with Update, which drives only the first filter
    // task.
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(clientSide, 1, bandCount, height, width, type, m_statsTasks,
                                                        m_filterTasks);
}

void InlineCalcStats::Update(IPnt* origin, IPixelBlock* block) {
    if (m_statsTasks.empty() || !m_statsTasks[0]->IsActive()) return;
    IPBFilterTask::Dummy context;
    // Execute takes its stop flag by reference to a pointer, so a named pointer is needed; nothing
    // here sets the flag.
    LONG stop = 0;
    const volatile LONG* volatile stopPtr = &stop;
    m_filterTasks[0]->AssignPixelBlock(1, m_filterTasks, origin, block, nullptr, nullptr);
    m_filterTasks[0]->Execute(context, stopPtr);
    m_filterTasks[0]->FinishPixelBlock(1, m_filterTasks);
}

HRESULT InlineCalcStats::Write(eStatsAction action, IRasterDataset* dataset) {
    if (m_statsTasks.empty()) return E_FAIL;
    switch (action) {
    case eStatsWrite: return PBStatsHistoTask::s_WriteStatistics(dataset, m_statsTasks);
    case eStatsWriteVAT: return PBStatsHistoTask::s_WriteStatisticsAndVAT(dataset, m_statsTasks);
    case eStatsWriteForceVAT: return PBStatsHistoTask::s_WriteStatisticsAndForceVAT(dataset, m_statsTasks);
    default: return E_FAIL;
    }
}

bool InlineCalcStats::s_bDefaultClientStatsHisto(IRasterDataset* dataset) {
    if (!dataset) return true;
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(QueryTo(dataset, &bands)) || !bands) return true;
    ComPtr<IRasterBand> band;
    bands->Item(0, &band);
    if (!band) return true;
    ComPtr<IRasterProps> props;
    // Stays PT_UNKNOWN when the band has no IRasterProps, and the answer is then true.
    rstPixelType type = PT_UNKNOWN;
    if (SUCCEEDED(QueryTo(band.Get(), &props)) && props) props->get_PixelType(&type);
    ComPtr<IWolmRasterBand> wolm;
    ComPtr<IRasterBandMarkerA840> marker;
    // Either interface is enough, and only the first band is asked.
    const bool computesOwn = SUCCEEDED(QueryTo(band.Get(), &wolm)) || SUCCEEDED(QueryTo(band.Get(), &marker));
    if (!computesOwn) return true;
    return !(type == PT_LONG || type == PT_FLOAT);
}

}  // namespace Vu
