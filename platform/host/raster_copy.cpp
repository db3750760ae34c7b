// What a raster copy carries from its input besides the cells: NoData in the output type
// and the band properties GDAL keeps in a copy. The copy command of the example host and
// tests call these.
#include "platform/host/host.h"
#include "platform/host/raster_impl.h"

#include <cpl_string.h>
#include <gdal_rat.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace dalk::host {

namespace {

// A type whose range goes below zero gets its minimum, any other its maximum: a range of -32768 to
// 32767 gives -32768, and 0 to 255 gives 255.
double OwnNoData(rstPixelType type) {
    const PixelRange range = PixelTypeRange(type);
    return range.min < 0 ? range.min : range.max;
}

// Metadata without the statistics GDAL keeps there: the copy computes its own.
CPLStringList WithoutStatistics(CSLConstList metadata) {
    // An item is an entry of the form KEY=VALUE, so the case-insensitive prefix test drops the
    // whole entry. Null metadata gives an empty list.
    CPLStringList out;
    for (CSLConstList item = metadata; item && *item; ++item)
        if (!STARTS_WITH_CI(*item, "STATISTICS_")) out.AddString(*item);
    return out;
}

}  // namespace

// Picks a NoData value that the output type can hold. Without an input value the result stays
// empty unless the operation makes invalid cells itself. The changed flag tells the caller that
// cells equal to the old value need the new one.
CopyNoData NoDataForCopy(std::optional<double> input, rstPixelType outputType, bool makesInvalidCells) {
    CopyNoData out;
    const bool integer = IsIntegerPixelType(outputType);
    if (!input) {
        if (makesInvalidCells) out.value = OwnNoData(outputType);
        return out;
    }
    const double given = *input;
    if (std::isnan(given)) {
        if (integer) {
            out.value = OwnNoData(outputType);
            out.changed = true;
        } else {
            out.value = given;
        }
        return out;
    }
    if (!integer && std::isinf(given)) {  // infinities fit every float type
        out.value = given;
        return out;
    }
    const PixelRange range = PixelTypeRange(outputType);
    // Rounding comes before clamping. For an output range of 0 to 255, -9999 becomes 0 and is
    // flagged as changed, while 12 stays 12 and is not.
    double held = integer ? std::round(given) : given;
    held = std::fmin(std::fmax(held, range.min), range.max);
    out.value = held;
    out.changed = held != given;
    return out;
}

HRESULT CopyRasterProperties(IUnknown* from, IRasterDataset* to) {
    CorePtr source = CoreOf(from), target = CoreOfDataset(to);
    if (!source || !target || !source->gdal || !target->gdal) return E_INVALIDARG;
    if (target->readOnly) return E_ACCESSDENIED;
    // This test must come before the locks: one core has one io mutex, and scoped_lock must not be
    // given the same mutex twice.
    if (source == target) return S_OK;
    // Both mutexes are taken together without deadlock, even when another thread copies between
    // the same two datasets in the other direction.
    std::scoped_lock locks(source->io, target->io);
    // Clears any earlier GDAL error, so that the test after the loop does not blame this copy for
    // it.
    CPLErrorReset();
    {
        CPLStringList metadata = WithoutStatistics(source->gdal->GetMetadata());
        // An empty list is not set, since setting it would replace whatever metadata the target
        // already has.
        if (metadata.size() > 0) target->gdal->SetMetadata(metadata.List());
    }
    const int bands = std::min(source->gdal->GetRasterCount(), target->gdal->GetRasterCount());
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* in = source->gdal->GetRasterBand(b);
        GDALRasterBand* out = target->gdal->GetRasterBand(b);
        int has = FALSE;
        const double scale = in->GetScale(&has);
        if (has) out->SetScale(scale);
        const double offset = in->GetOffset(&has);
        if (has) out->SetOffset(offset);
        if (const char* unit = in->GetUnitType(); unit && *unit) out->SetUnitType(unit);
        if (const char* description = in->GetDescription(); description && *description) out->SetDescription(description);
        if (GDALColorTable* colours = in->GetColorTable()) out->SetColorTable(colours);
        if (char** names = in->GetCategoryNames()) out->SetCategoryNames(names);
        if (const GDALRasterAttributeTable* table = in->GetDefaultRAT()) out->SetDefaultRAT(table);
        CPLStringList metadata = WithoutStatistics(in->GetMetadata());
        if (metadata.size() > 0) out->SetMetadata(metadata.List());
    }
    if (CPLGetLastErrorType() >= CE_Failure) return GdalFailure(E_FAIL, ("Cannot write " + target->path).c_str());
    return S_OK;
}

}  // namespace dalk::host
