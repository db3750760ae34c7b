// dalkhost grid|band stats IN [--field F --where W], vat IN [--build], area-volume ZONES SUMS.dbf
//
// stats prints the minimum and maximum the object answers for IN, or, with --field, the range
// of the VAT field F over the rows the where clause W selects, and their number. vat prints
// IN's VAT (built first with --build). area-volume adds VOLUME and AREA to ZONES's VAT from a
// table of zonal sums (VALUE and SUM, one row per zone in VAT order) and prints the VAT.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/band_tree.h"
#include "examples/cli.h"
#include "examples/text.h"
#include "examples/vat_print.h"

#include "platform/com/safearray.h"
#include "platform/host/table/selection_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

// A grid bound to the path, or a band over the path's symbol; the band's tree lives as long
// as the run.
template <class Face>
HRESULT BindFace(Context& ctx, const std::string& path, std::unique_ptr<dalkhost::BandTree>& tree, ComPtr<Face>& face) {
    // The choice is made at compile time, so BindPath is compiled for the grid and Wrap for the
    // band. The grid leaves tree empty.
    if constexpr (std::is_same_v<Face, IGrid>) {
        HRESULT hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), face.AsVoid());
        if (SUCCEEDED(hr)) hr = face->BindPath(::BString(Wide(path).c_str()).Get(), VARIANT_FALSE, nullptr);
        return hr;
    } else {
        // The tree goes into the caller's pointer instead of a local, which would be destroyed on
        // return while the band is still to be used.
        tree = std::make_unique<dalkhost::BandTree>(ctx, nullptr);
        HRESULT hr = tree->Start("");
        return SUCCEEDED(hr) ? tree->Wrap(path, face) : hr;
    }
}

// 0 when bound, else the exit code after the reason was printed.
template <class Face>
int Bind(Context& ctx, const std::string& path, std::unique_ptr<dalkhost::BandTree>& tree, ComPtr<Face>& face) {
    ctx.AddInput(path);
    {
        // The block closes the probe before the object binds to the same raster. Its failure is
        // reported as one of opening, apart from a failed bind.
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &probe); FAILED(hr))
            return ctx.FailOpen(path, hr, Want::Raster);
    }
    if (HRESULT hr = BindFace(ctx, path, tree, face); FAILED(hr)) return dalkhost::FailWithMessages(ctx, "cannot bind '" + path + "'", hr);
    return 0;
}

// There are two ways to an answer: without --field the object's own statistics, with it the range
// over VAT rows. A where clause applies to rows, so --where alone is refused instead of being
// ignored.
template <class Face>
int RunStats(Context& ctx) {
    const std::string in = ctx.Positional(1);
    if (ctx.Has("--where") && !ctx.Has("--field")) ctx.Refuse("--where needs --field");
    // tree stands before face so that face is released first; RunVat and RunAreaVolume keep the
    // same order.
    std::unique_ptr<dalkhost::BandTree> tree;
    ComPtr<Face> face;
    if (int failed = Bind(ctx, in, tree, face)) return failed;
    double minimum = 0, maximum = 0;
    if (!ctx.Has("--field")) {
        if (HRESULT hr = face->get_Statistics(&minimum, &maximum); FAILED(hr))
            return dalkhost::FailWithMessages(ctx, "no statistics of '" + in + "'", hr);
        std::printf("minimum: %s\nmaximum: %s\n", Number(minimum).c_str(), Number(maximum).c_str());
        return 0;
    }
    const std::string vatPath = in + ".vat.dbf";
    ComPtr<ITable> vat;
    if (HRESULT hr = dalk::host::table::OpenTableFile(vatPath, &vat); FAILED(hr) || !vat)
        return ctx.Fail("'" + in + "' has no VAT (build it with: vat IN --build)", FAILED(hr) ? hr : E_FAIL);
    const std::string field = ctx.Text("--field");
    ComPtr<IFields> fields;
    ComPtr<IField> chosen;
    LONG index = -1;
    // FindField must answer exactly S_OK: a success code such as S_FALSE would pass FAILED and
    // could let an index of -1 through to get_Field.
    if (FAILED(vat->get_Fields(&fields)) || !fields || fields->FindField(::BString(Wide(field).c_str()).Get(), &index) != S_OK ||
        FAILED(fields->get_Field(index, &chosen)) || !chosen)
        return ctx.Fail("the VAT of '" + in + "' has no field '" + field + "'", E_INVALIDARG);
    // Stays null without --where, and the descriptor is then made without a filter.
    ComPtr<IQueryFilter> filter;
    if (ctx.Has("--where")) {
        HRESULT hr = YbCreateInstance(dalk::host::table::CLSID_QueryFilter, nullptr, 23, uuidof<IQueryFilter>(),
                                      filter.AsVoid());
        if (SUCCEEDED(hr)) hr = filter->put_WhereClause(::BString(Wide(ctx.Text("--where")).c_str()).Get());
        if (FAILED(hr)) return ctx.Fail("cannot make the where clause", hr);
    }
    auto selection = dalk::host::MakeSelectionDescriptor(chosen.Get(), Wide(field), nullptr, filter.Get());
    SAFEARRAY* values = nullptr;
    const HRESULT hr = face->GetSelectionRange(selection.Get(), &minimum, &maximum, &values);
    // Starts at -1 so that a missing array counts as 0 rows. With values for 3 rows, numbered from
    // 0, the upper bound is 2 and the printed count 3.
    LONG upper = -1;
    if (values) SafeArrayGetUBound(values, 1, &upper);
    // Freed before hr is looked at, so the returns below need no cleanup; a null array is
    // accepted.
    SafeArrayDestroy(values);
    if (FAILED(hr)) return dalkhost::FailWithMessages(ctx, "cannot read the range of '" + field + "'", hr);
    // S_FALSE is a success code that FAILED lets pass; here it stands for an empty selection, so
    // no minimum or maximum is printed.
    if (hr == S_FALSE) {
        std::printf("rows: 0\n");
        return 0;
    }
    std::printf("rows: %ld\nminimum: %s\nmaximum: %s\n", static_cast<long>(upper + 1), Number(minimum).c_str(),
                Number(maximum).c_str());
    return 0;
}

template <class Face>
int RunVat(Context& ctx) {
    const std::string in = ctx.Positional(1);
    std::unique_ptr<dalkhost::BandTree> tree;
    ComPtr<Face> face;
    if (int failed = Bind(ctx, in, tree, face)) return failed;
    // The build comes before the print, which is given the path and not face; without --build the
    // VAT is printed as it stands.
    if (ctx.Has("--build")) {
        if (HRESULT hr = face->BuildVat(::BString(Wide(in).c_str()).Get()); FAILED(hr))
            return dalkhost::FailWithMessages(ctx, "cannot build the VAT of '" + in + "'", hr);
    }
    return dalkhost::PrintVat(ctx, in);
}

template <class Face>
int RunAreaVolume(Context& ctx) {
    const std::string zones = ctx.Positional(1), sumsPath = ctx.Positional(2);
    std::unique_ptr<dalkhost::BandTree> tree;
    ComPtr<Face> face;
    if (int failed = Bind(ctx, zones, tree, face)) return failed;
    ctx.AddInput(sumsPath);
    ComPtr<ITable> sums;
    if (HRESULT hr = dalk::host::table::OpenTableFile(sumsPath, &sums); FAILED(hr) || !sums)
        return ctx.FailOpen(sumsPath, FAILED(hr) ? hr : E_FAIL, Want::Table);
    // The call gives back nothing but hr, so the new fields are shown by printing the VAT of ZONES
    // afterwards. Nothing here sorts or matches the sums: the table goes over as it is and must
    // already be in VAT order.
    if (HRESULT hr = face->ZonalAreaVolume(sums.Get()); FAILED(hr))
        return dalkhost::FailWithMessages(ctx, "cannot add the area and volume of '" + sumsPath + "'", hr);
    return dalkhost::PrintVat(ctx, zones);
}

// Objects at namespace scope in one file are initialised in order of definition. The option lists
// stand above the registrations, so a verb built from them at start-up finds them filled.
const std::vector<Option> kStatsOptions = {
    TextOption("--field", "F", "a field of IN's VAT: its range over the selected rows"),
    TextOption("--where", "W", "the rows of the VAT to read (with --field)"),
};
const std::vector<Option> kVatOptions = {Flag("--build", "build the VAT from IN's cells first")};

template <class Face>
dalkhost::AnalysisVerb StatsVerb(const char* twin) {
    return {twin, "stats", "stats IN [--field F --where W]",
            "minimum and maximum of IN, or the range of a VAT field over the rows W selects",
            kStatsOptions, 1, 1, RunStats<Face>};
}
template <class Face>
dalkhost::AnalysisVerb VatVerb(const char* twin) {
    return {twin, "vat", "vat IN [--build]", "prints IN's value attribute table, built first with --build",
            kVatOptions, 1, 1, RunVat<Face>};
}
template <class Face>
dalkhost::AnalysisVerb AreaVolumeVerb(const char* twin) {
    // By this formula a zone of 10 cells of 30 by 30 with SUM 50 gets AREA 10 x 900 = 9000 and
    // VOLUME 50 x 900 = 45000.
    return {twin, "area-volume", "area-volume ZONES SUMS.dbf",
            "adds VOLUME (SUM x cell area) and AREA (COUNT x cell area) to ZONES's VAT and prints it", {}, 2, 2,
            RunAreaVolume<Face>};
}

// The name and the interface are paired by hand here; nothing checks that "grid" goes with IGrid.
// The macro is given the name of a function without arguments, hence a wrapper for each pair.
dalkhost::AnalysisVerb GridStats() { return StatsVerb<IGrid>("grid"); }
dalkhost::AnalysisVerb BandStats() { return StatsVerb<IVUBand>("band"); }
dalkhost::AnalysisVerb GridVat() { return VatVerb<IGrid>("grid"); }
dalkhost::AnalysisVerb BandVat() { return VatVerb<IVUBand>("band"); }
dalkhost::AnalysisVerb GridAreaVolume() { return AreaVolumeVerb<IGrid>("grid"); }
dalkhost::AnalysisVerb BandAreaVolume() { return AreaVolumeVerb<IVUBand>("band"); }

}  // namespace

DALKHOST_ANALYSIS_VERB(GridStats);
DALKHOST_ANALYSIS_VERB(BandStats);
DALKHOST_ANALYSIS_VERB(GridVat);
DALKHOST_ANALYSIS_VERB(BandVat);
DALKHOST_ANALYSIS_VERB(GridAreaVolume);
DALKHOST_ANALYSIS_VERB(BandAreaVolume);
