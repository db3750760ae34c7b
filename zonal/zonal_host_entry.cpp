#include "zonal/zonal_host_entry.h"

#include "zonal/zonal_op.h"

#include <new>

extern "C" HRESULT dalkZonalStatistics(const ZonalRunRequest* request, ZonalRunResult* result) {
    if (!request || !result) return E_POINTER;
    try {
        ZonalOpImpl op(request->values, request->zones, request->environment, request->ignoreNoData,
                       request->statisticBits, request->overlapPolicy);
        op.putPercentileValues(request->percentiles);
        op.putInterpolatePercentiles(request->interpolatePercentiles);
        op.putCircularWrapValue(request->circularWrap);
        const HRESULT hr = op.ComputeZonalStats(nullptr);
        if (FAILED(hr)) return hr;
        op.MarkEmptyZonesInvalid();
        const ZonalOpRecord& r = op.Record();
        *result = ZonalRunResult{};
        result->statisticBits = r.statisticBits;
        result->circular = r.circular;
        result->integerValues = r.integerValues;
        result->isExact = r.isExact;
        result->cellArea = r.cellArea;
        result->logLine = ZonalLastParallelFactorLogLine();
        for (size_t zone = 0; zone < r.zoneStats.size() && zone < r.integerZoneValues.size(); ++zone) {
            if (!r.zoneValid.test(zone)) continue;
            result->zoneValues.push_back(r.integerZoneValues[zone]);
            result->records.push_back(r.zoneStats[zone]);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
