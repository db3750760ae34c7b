// The per-block task of the zonal statistics raster: each of the tasks of one output block
// fills its band of rows with one statistic of every cell's zone, converted to the output's
// pixel type; cells of no zone, of an invalid zone or outside the analysis mask stay NoData.
// The raster writer (zonal_raster.cpp) makes the tasks and deals them the blocks.
//
// Conversions store the low bits of the truncated value, as the output's cell type would
// after a C cast of an in-range integer (a mean of 300.7 in an 8-bit raster is 44). A value
// that the truncation cannot represent at all (NaN, or outside the 32- or 64-bit range of
// the integer step) leaves the cell NoData instead of an undefined number.
#pragma once

#include "parallel/pb_task.h"
#include "zonal/zonal_op.h"

#include <memory>
#include <vector>

class ZonalWriteTask : public Vu::PBTaskWithPBResult, public Vu::IPBFilterTask {
public:
    ZonalWriteTask(dalkGeoAnalysisStatisticsEnum statistic, const ZoneMap* zoneMap,
                   const std::vector<ZoneStatsRecord>* zoneStats, const ZoneValidBits* zoneValid, LONG taskIndex,
                   const VARIANT& noData);

    // On the first task, for `count` tasks: clears the output block's validity and ANDs the
    // analysis mask into the zone block once, before the tasks share it.
    LONG AssignPixelBlock(LONG count, std::vector<std::shared_ptr<Vu::IPBFilterTask>>& tasks, IPnt* origin,
                          IPixelBlock* zoneBlock, IPixelBlock* outputBlock, IPixelBlock* maskBlock) override;
    LONG Execute(Dummy& context, const volatile LONG* volatile& stop) override;
    LONG FinishPixelBlock(LONG count, std::vector<std::shared_ptr<Vu::IPBFilterTask>>& tasks) override;

    ComPtr<IPixelBlock> zoneBlock;
    dalkGeoAnalysisStatisticsEnum statistic;
    const ZoneMap* zoneMap;
    const std::vector<ZoneStatsRecord>* zoneStats;
    const ZoneValidBits* zoneValid;
};

// The cell loop on its own, for the rows [firstRow, firstRow + rowCount) of a block of
// `width` columns: zone cells of zonePixelType with their validity, output cells of
// outputPixelType with theirs (only set, never cleared, so the output mask must start
// clear). Bytes of the output mask shared with a neighbouring band are updated atomically.
void WriteZonalStatRows(LONG zonePixelType, const void* zoneCells, const uint8_t* zoneMask, LONG outputPixelType,
                        void* outputCells, uint8_t* outputMask, LONG width, LONG firstRow, LONG rowCount,
                        dalkGeoAnalysisStatisticsEnum statistic, const ZoneMap& zoneMap,
                        const std::vector<ZoneStatsRecord>& zoneStats, const ZoneValidBits& zoneValid);
