// The pieces of the band's cut and fill that stand on their own: the difference statement,
// the options of the region grouping, and the region raster's value-attribute table that the
// area and volume items are added to.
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
// Tests make the step after the sums table fail, to see what a failed run leaves.
void FailAfterSumsTableForTests(bool fail);
bool FailingAfterSumsTable();

}  // namespace dalk::cutfill
