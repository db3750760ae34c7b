// Saving function raster datasets and giving them statistics and value attribute tables.
//
// SaveFunctionRasterDataset creates a raster dataset under an output name with the
// environment's extent and output spatial reference at the input's cell size, copies the
// function raster dataset into it (through the parallel copy driver, or the host's copy
// object on request) with statistics and, for single-band integer outputs, a VAT, and hands
// the new dataset back. The caller's environment and raster are left as they were.
//
// CreateFunctionRasterDatasetStatsAndVAT reads a function raster dataset once with
// statistics tasks on the worker pool and writes the statistics to it; an integer dataset
// comes back as a new function raster dataset that carries an in-memory VAT.
#pragma once

#include "parallel/stats_task_factory.h"
#include "platform/host/function/function_raster.h"

namespace Vu {

// dataset, name, environment and out are required (E_POINTER); raster may be null (the
// dataset's own raster). 0x80040404 when the name is not a raster dataset name.
LONG SaveFunctionRasterDataset(IFunctionRasterDataset* dataset, IRaster* raster, IDatasetName* outputName,
                               IRasterAnalysisEnvironment* environment, IRasterDataset** out, bool useHostCopy);

// taskCount >= 1 (else E_INVALIDARG); tracker may be null (no cancel, no progress). out may
// be null only for float and double rasters (E_POINTER otherwise).
LONG CreateFunctionRasterDatasetStatsAndVAT(IFunctionRasterDataset* dataset, LONG taskCount, ITrackCancel* tracker,
                                            IFunctionRasterDataset** out);

// Writes the statistics of the merged tasks to a function raster dataset and wraps it with
// an in-memory VAT of band 0 (OBJECTID, VALUE, COUNT) in a new function raster dataset.
// A dataset of several bands comes back itself (result 1); so does an unsigned 32-bit one
// with values above 2147483647 (result 266417, message 10663 left for the caller).
HRESULT s_WriteStatisticsAndInMemoryVAT(IFunctionRasterDataset* dataset, StatsTaskList& tasks,
                                        IFunctionRasterDataset** out);

constexpr HRESULT kNotARasterDatasetName = static_cast<HRESULT>(0x80040404);

}  // namespace Vu

// C entry points for hosts that load the library with dlopen.
extern "C" LONG dalkSaveFunctionRasterDataset(IFunctionRasterDataset* dataset, IRaster* raster,
                                              IDatasetName* outputName, IRasterAnalysisEnvironment* environment,
                                              IRasterDataset** out, bool useHostCopy);
extern "C" LONG dalkCreateFunctionRasterDatasetStatsAndVAT(IFunctionRasterDataset* dataset, LONG taskCount,
                                                           ITrackCancel* tracker, IFunctionRasterDataset** out);
