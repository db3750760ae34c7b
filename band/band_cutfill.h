// The pieces of the band's cut and fill that stand on their own: the difference statement,
// the options of the region grouping, and the area and volume items that the region grid's
// value-attribute table takes from the table of zonal sums.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/dataset.h"
#include "platform/host/table/table.h"

#include <string>

namespace dalk::cutfill {

// "(" + before + " - " + after + " ) ", and " * " + the factor ("%.17g") unless it is 1.0.
std::wstring DifferenceText(const std::wstring& before, const std::wstring& after, double zFactor);
// The options of REGIONGROUP: "#", "FOUR", "WITHIN", "#", "NOLINK" as an option list.
std::wstring RegionGroupOptions();
// Writes the value-attribute table of the region raster (VALUE and COUNT, by VALUE) beside
// it, where the host finds a raster's table; the zonal sums then follow its rows.
HRESULT WriteRegionTable(IRasterDataset* regions);
// Adds "AREA" (COUNT x cell area) and "VOLUME" (SUM x cell area) to the value-attribute table
// of the region raster. The sums row at each position must hold the zone of the table's row
// there: a region without a sum would shift every row after it (message 10273, nothing added).
HRESULT AddAreaAndVolume(IRasterDataset* regions, ITable* sums);
// Tests make the step after the sums table fail, to see what a failed run leaves.
void FailAfterSumsTableForTests(bool fail);
bool FailingAfterSumsTable();

}  // namespace dalk::cutfill
