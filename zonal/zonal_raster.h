// The zonal statistics raster: ZonalOpImpl::WriteZonalStatsRaster writes one statistic per
// zone into every cell of the zone raster's grid (cells of no valid zone become NoData),
// block by block on the worker pool through the block-parallel filter driver, and then
// writes the output's statistics (and, for integer outputs, its value attribute table) or
// keeps them in the operation when partial statistics are cached. The member is declared
// with the class; this header holds the task-count rule, which the tests check.
#pragma once

#include "platform/com/types.h"

#include <cstdint>

// Write tasks for an output of `cells` cells: the environment's factor, capped by the
// hardware threads (compared as unsigned, so a negative setting becomes the thread count)
// and by 4 under 256,000,000 cells, at least 1. Unlike the accumulation there is no
// small-raster rule.
LONG ZonalRasterWriteFactor(LONG environmentFactor, uint32_t hardwareThreads, double cells);
