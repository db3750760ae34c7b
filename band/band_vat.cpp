// The band's statistics and value attribute table.
#include "band/vu_band.h"
#include "grid/vat_statistics.h"

namespace dalk {

// The range comes from the shared routine, which is given this band as its source.
HRESULT VUBand::get_Statistics(double* minimum, double* maximum) {
    return analysis::StatisticsOf(*this, minimum, maximum);
}
HRESULT VUBand::GetSelectionRange(IUnknown* selection, double* minimum, double* maximum, SAFEARRAY** values) {
    return analysis::SelectionRangeOf(*this, selection, minimum, maximum, values);
}
// Works from the path alone: neither the band's symbol nor its state plays a part.
HRESULT VUBand::BuildVat(BSTR path) { return analysis::BuildVatFile(path); }
HRESULT VUBand::ZonalAreaVolume(ITable* sums) { return analysis::ZonalAreaVolumeOf(*this, sums); }

}  // namespace dalk
