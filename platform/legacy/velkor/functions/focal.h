// Focal statistics over a neighbourhood: the kernels behind FocalMean, FocalSum,
// FocalMin, FocalMax, FocalStd and FocalMajority. focal.cpp registers the functions; the
// kernels are declared here so that tests can run them on hand-made strips.
//
// NoData: by default (DATA) NoData neighbours are left out and a cell with no valid
// neighbour is NoData; with NODATA any NoData neighbour makes the cell NoData. Cells
// beyond the analysis window are no neighbours at all under either rule, so the edges
// keep their values. Weights of a Weight kernel apply to the sum and the mean (the mean
// divides by the sum of the weights that met valid cells; a zero sum gives NoData); the
// other statistics use the kernel's non-zero cells unweighted. FocalStd is the population
// deviation; FocalMajority takes the most frequent value, the smallest on a tie.
#pragma once

#include "platform/legacy/velkor/eval/node.h"
#include "platform/legacy/velkor/functions/neighbourhood.h"

#include <functional>
#include <vector>

namespace dalk::eval::functions {

enum class FocalStatistic { Mean, Sum, Minimum, Maximum, Std, Majority };

// Buffers a focal node keeps between strips so that no strip allocates.
struct FocalScratch {
    std::vector<double> columnSum, columnMin, columnMax;
    std::vector<int32_t> columnCount, columnBad;
    std::vector<double> values;
    std::vector<std::vector<NeighbourCell>> rowsOfCells;
    // Called after each output row: a large neighbourhood makes one strip long work, and
    // the node checks the break signal here.
    std::function<void()> afterRow;
};

// in holds grid rows [outRow0 - nbr.up, outRow0 + outRows + nbr.down) (rows outside the
// grid invalid); out receives rows [outRow0, outRow0 + outRows). gridRows is the analysis
// grid's row count. integerInput: every valid value is a whole number below 2^31, so the
// rectangle sums may slide exactly.
void FocalStrip(FocalStatistic statistic, const Neighbourhood& nbr, bool noDataIfAnyMissing, bool integerInput,
                const Strip& in, int32_t gridRows, int32_t outRow0, int32_t outRows, Strip& out, FocalScratch& scratch);

}  // namespace dalk::eval::functions
