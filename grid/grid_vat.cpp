// The grid's statistics and value attribute table.
#include "grid/dalk_grid.h"
#include "grid/vat_statistics.h"

namespace dalk {

HRESULT DalkGrid::get_Statistics(double* minimum, double* maximum) {
    return analysis::StatisticsOf(*this, minimum, maximum);
}
HRESULT DalkGrid::GetSelectionRange(IUnknown* selection, double* minimum, double* maximum, SAFEARRAY** values) {
    return analysis::SelectionRangeOf(*this, selection, minimum, maximum, values);
}
// Works from the path alone and reads no grid member. ReclassBySelectValue calls it between
// Execute and MergeVatByName when no .vat.dbf lies beside the output.
HRESULT DalkGrid::BuildVat(BSTR path) { return analysis::BuildVatFile(path); }
HRESULT DalkGrid::ZonalAreaVolume(ITable* sums) { return analysis::ZonalAreaVolumeOf(*this, sums); }

}  // namespace dalk
