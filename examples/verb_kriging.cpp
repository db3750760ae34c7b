// dalkhost grid kriging PTS.shp FIELD ... -o OUT and band kriging: the surface kriged from
// FIELD of the points onto the window (--cell, --extent; the points' own extent without
// one), with the model of --model, the search of --radius, optionally the variance raster
// and the semivariogram's parameters (fitted unless --params gives them; printed).
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/cli.h"

#include "engine/vu_symbol_util.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "filters/raster_radius.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/semivariogram.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "server/class_map.h"

#include <gdal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

// Pairs a word of --model with the number that both DefineVariogram and Kriging are given.
struct ModelName {
    const char* name;
    LONG type;
};
constexpr ModelName kModels[] = {{"spherical", 2}, {"circular", 3},   {"exponential", 4}, {"gaussian", 5},
                                 {"linear", 6},    {"universal1", 7}, {"universal2", 8}};

// The match is exact, case included: 'gaussian' gives 5, while 'Gaussian' is refused. Without the
// option the result is 2, spherical.
LONG ModelType(Context& ctx) {
    const std::string name = ctx.Text("--model", "spherical");
    for (const ModelName& model : kModels)
        if (name == model.name) return model.type;
    ctx.Refuse("--model takes spherical, circular, exponential, gaussian, linear, universal1 or universal2, not '" +
               name + "'");
    // Only there so that the function ends in a value; Refuse is relied on not to come back.
    return 0;
}

// Takes its text by value because the blanks are cut from it in place. The value counts only when
// the result is true.
bool ParseNumber(std::string text, double& value) {
    while (!text.empty() && text.front() == ' ') text.erase(text.begin());
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Needed because strtod reads nothing from an empty text and stops at its end, which the test
    // below would accept as the number 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old error would make a good
    // number fail.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be the number: '12x' stops at the x, '1e999' sets errno, and 'inf' and
    // 'nan' are not finite.
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

// 'SAMPLE, n, d' (n nearest points, within d when given), 'RADIUS, d, n' (every point within
// d, at least n) or '#, #, #' (the twelve nearest); '#' leaves a number out.
ComPtr<IUnknown> RadiusObject(Context& ctx) {
    // Left out, the option reads as 'SAMPLE, 12, #', which splits into 'SAMPLE', '12' and '#' and
    // ends in SetVariable with 12 and an empty second value.
    const std::string text = ctx.Text("--radius", "SAMPLE, 12, #");
    std::vector<std::string> parts;
    // The part after the last comma is stored before the loop ends, so two commas give three
    // parts. 'SAMPLE, 12,' has an empty third part, which ParseNumber then refuses.
    for (size_t at = 0;;) {
        const size_t comma = text.find(',', at);
        std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        parts.push_back(part);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    const auto refuse = [&] {
        ctx.Refuse("--radius takes 'SAMPLE, N, D', 'RADIUS, D, N' or '#, #, #' (# for a number left out), not '" +
                   text + "'");
    };
    // The lines below read parts[1] and parts[2] unchecked, so they depend on this refusal ending
    // the run.
    if (parts.size() != 3) refuse();
    double first = 0, second = 0;
    const bool hasFirst = parts[1] != "#", hasSecond = parts[2] != "#";
    // A '#' skips the parse and leaves the number 0, so the flags and not the zeros tell whether a
    // number was given.
    if ((hasFirst && !ParseNumber(parts[1], first)) || (hasSecond && !ParseNumber(parts[2], second))) refuse();
    ComPtr<IUnknown> object;
    ComPtr<IRasterRadius> radius;
    // An empty result is not reported here; RunKriging turns it into a failure once the
    // environment stands.
    if (FAILED(CreateLibraryObject(ctx.lib, dalk::kClsidRasterRadius, radius)) || !radius) return {};
    // Stays VT_EMPTY when the second number is left out, and is passed on like that.
    VARIANT optional;
    VariantInit(&optional);
    if (parts[0] == "SAMPLE") {
        // The limits and the whole-number test come before the cast to LONG, so nothing is lost in
        // it: 12 passes, while 0.5, 12.5 and 2e6 are refused.
        if (!hasFirst || first < 1 || first > 1e6 || first != std::floor(first)) refuse();
        if (hasSecond) {
            // The second number is a distance here and so goes as a double; under RADIUS it is a
            // count and goes as a 32-bit integer.
            optional.vt = VT_R8;
            optional.dblVal = second;
        }
        if (FAILED(radius->SetVariable(static_cast<LONG>(first), optional))) return {};
    } else if (parts[0] == "RADIUS") {
        // The order of the numbers is the reverse of SAMPLE: the distance comes first and must be
        // above zero.
        if (!hasFirst || !(first > 0)) refuse();
        if (hasSecond) {
            // A least count of 0 is allowed, unlike the count of SAMPLE, which starts at 1.
            if (second < 0 || second > 1e6 || second != std::floor(second)) refuse();
            optional.vt = VT_I4;
            optional.lVal = static_cast<LONG>(second);
        }
        if (FAILED(radius->SetFixed(first, optional))) return {};
    } else if (parts[0] != "#" || hasFirst || hasSecond) {
        // Catches an unknown first word, lower-case 'sample' included, and a '#' followed by a
        // number. '#, #, #' meets no branch and leaves the radius object as it was created.
        refuse();
    }
    QueryTo(radius.Get(), &object);
    return object;
}

// --params R S N L: the range, partial sill, nugget and lag, used as given.
ComPtr<ISemivariogram> Semivariogram(Context& ctx, LONG type) {
    // Without --params the object goes out with nothing set. The caller keeps it, since
    // PrintParameters later reads the values from this same object.
    ComPtr<ISemivariogram> semivariogram = dalk::host::CreateSemivariogram();
    if (!semivariogram || !ctx.Has("--params")) return semivariogram;
    const std::vector<std::string> words = ctx.Values("--params");
    double values[4] = {};
    // The size is tested first, so words[i] is never read past the end. All four numbers are
    // needed; zero passes and a negative number does not.
    for (size_t i = 0; i < 4; ++i)
        if (i >= words.size() || !ParseNumber(words[i], values[i]) || values[i] < 0)
            ctx.Refuse("--params takes the range, partial sill, nugget and lag as numbers of at least 0");
    // The first three words go in with the model's type, the same type that RunKriging gives to
    // Kriging. The fourth, the lag, has a setter of its own.
    semivariogram->DefineVariogram(type, values[0], values[1], values[2]);
    semivariogram->put_Distance(values[3]);
    return semivariogram;
}

// Gives the points in the form Kriging takes, with an empty clause since this verb has no --where.
HRESULT Points(Context& ctx, ComPtr<IUnknown>& descriptor) {
    ComPtr<IFeatureClass> featureClass;
    HRESULT hr = dalk::host::table::OpenFeatureClassFile(std::filesystem::absolute(ctx.Positional(1)).string(),
                                                         &featureClass);
    if (FAILED(hr)) return hr;
    return dalk::host::table::CreateFeatureInput(featureClass.Get(), Wide(ctx.Positional(2)), L"", 0, &descriptor);
}

// A band whose symbol is the raster at `written`.
HRESULT BandAt(Context& ctx, const std::filesystem::path& written, IRasterAnalysisEnvironment* environment,
               ComPtr<IVUBand>& band) {
    // The raster's folder is opened as the workspace for each call, so the output and the variance
    // may lie in different folders.
    ComPtr<IWorkspace> workspace;
    ComPtr<IVUSymbolUtil> util;
    HRESULT hr = S_OK;
    if (FAILED(hr = dalk::host::OpenFileWorkspace(written.parent_path().string(), &workspace)) ||
        FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidVUSymbolUtil, util)))
        return hr;
    ComPtr<IUnknown> madeSymbol, made;
    dalk::VariantHolder none;
    hr = util->CheckOutputName(workspace.Get(), ::BString(Wide(written.filename().string()).c_str()).Get(),
                               dalk::kSymbolRaster, -1, none, nullptr, nullptr, &madeSymbol, &made);
    if (FAILED(hr) || FAILED(hr = QueryTo(made.Get(), &band))) return hr;
    // The band is already set when this can fail, so callers must go by the returned code and not
    // by the pointer.
    return band->putref_Environment(environment);
}

// A null band is allowed: RunKriging passes one when no variance was asked for.
void DropSymbol(Context& ctx, IVUBand* band) {
    ComPtr<IVUSymbolTable> table;
    BSTR name = nullptr;
    if (!band || FAILED(band->get_OutputName(&name)) || !name) return;
    if (SUCCEEDED(CreateLibraryObject(ctx.lib, dalk::kClsidVUSymbolTable, table)))
        table->Remove(name, dalk::kSymbolRaster, nullptr);
    SysFreeString(name);
}

// Reads the object that was handed to Kriging, so the line shows the values of --params or those
// the routine wrote back.
void PrintParameters(ISemivariogram* semivariogram) {
    double values[4] = {};
    // An object that gave the routine nothing is not written back.
    if (semivariogram->get_First(&values[0]) != S_OK) return;
    semivariogram->get_Second(&values[1]);
    semivariogram->get_Third(&values[2]);
    semivariogram->get_Distance(&values[3]);
    // Seventeen significant digits are enough to read a double back unchanged, so the printed
    // values can be given to --params again.
    std::printf("range %.17g, partial sill %.17g, nugget %.17g, lag %.17g\n", values[0], values[1], values[2],
                values[3]);
}

int RunKriging(Context& ctx, bool asBand) {
    const std::string out = ctx.Text("-o"), varianceOut = ctx.Text("--variance");
    if (out.empty()) ctx.Refuse("kriging needs -o OUT");
    if (!ctx.Has("--cell")) ctx.Refuse("kriging needs --cell C");
    // An unknown model is refused before the input and the outputs are entered in the context.
    const LONG type = ModelType(ctx);
    ctx.AddInput(ctx.Positional(1));
    const std::filesystem::path written = ctx.Output(out, OutputKind::Raster);
    std::filesystem::path variance;
    if (!varianceOut.empty()) variance = ctx.Output(varianceOut, OutputKind::Raster);
    // Both are made before the environment, so a mistyped --radius or --params is refused first.
    // Whether they could be made at all is tested further down.
    ComPtr<IUnknown> radius = RadiusObject(ctx);
    ComPtr<ISemivariogram> semivariogram = Semivariogram(ctx, type);
    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written.string(), failed);
    if (!environment) return failed;
    if (!radius || !semivariogram) return ctx.Fail("the radius or the semivariogram could not be made", E_FAIL);
    ComPtr<IUnknown> points;
    HRESULT hr = Points(ctx, points);
    if (FAILED(hr))
        return ctx.Fail("cannot read the field '" + ctx.Positional(2) + "' of '" + ctx.Positional(1) + "'", hr);
    VARIANT props;
    VariantInit(&props);
    props.vt = VT_UNKNOWN;
    // The variant borrows the pointer: no reference is added and VariantClear is not called. The
    // semivariogram must therefore be held until Kriging returns.
    props.punkVal = semivariogram.Get();
    ComPtr<IGeoDataset> result;
    // Stays empty for a band and for a run without --variance; only a name in it sets off the
    // rename at the end.
    std::filesystem::path gridVariance;
    if (asBand) {
        ComPtr<IVUBand> band, varianceBand;
        // The second band is tried only when a variance was asked for, and only after the first
        // one succeeded.
        if (FAILED(hr = BandAt(ctx, written, environment.Get(), band)) ||
            (!variance.empty() && FAILED(hr = BandAt(ctx, variance, environment.Get(), varianceBand))))
            return ctx.Fail("the band could not be made", hr);
        // Remains null without --variance. The band's Kriging takes the variance as a name, where
        // the grid's takes a yes or no.
        BSTR varianceName = nullptr;
        if (varianceBand) varianceBand->get_OutputName(&varianceName);
        // The points' symbol names their shapefile, which the engine reads as it is.
        ComPtr<IVUSymbol> symbol = dalk::CreateSymbolObject();
        if (!symbol) return ctx.Fail("the points could not be named", E_FAIL);
        symbol->put_Kind(dalk::kSymbolFeature);
        symbol->put_Name(::BString(Wide(std::filesystem::absolute(ctx.Positional(1)).string()).c_str()).Get());
        hr = band->Kriging(points.Get(), symbol.Get(), nullptr, type, radius.Get(), varianceName, &props, nullptr,
                           &result);
        SysFreeString(varianceName);
        // The result is let go before the symbols leave the table, and the bands are still held
        // then because DropSymbol reads their names.
        result.Reset();
        DropSymbol(ctx, band.Get());
        DropSymbol(ctx, varianceBand.Get());
    } else {
        ComPtr<IGrid> grid;
        hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid);
        if (SUCCEEDED(hr)) hr = grid->putref_Environment(environment.Get());
        if (SUCCEEDED(hr)) hr = grid->put_OutputName(::BString(Wide(written.string()).c_str()).Get());
        if (FAILED(hr)) return ctx.Fail("the grid could not be made", hr);
        // The flag only asks for the variance and names no file. For an output /w/out.tif the
        // raster is then looked for at /w/outV.tif.
        hr = grid->Kriging(points.Get(), nullptr, type, radius.Get(), variance.empty() ? VARIANT_FALSE : VARIANT_TRUE,
                           &props, nullptr, &result);
        // The grid writes the variance beside the output: moved to where it was asked for.
        if (!variance.empty()) gridVariance = written.parent_path() / (written.stem().string() + "V" + written.extension().string());
    }
    // Released before the rename below, so this function no longer holds the result while files
    // are moved.
    result.Reset();
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "kriging failed" : errors, hr);
    // GDAL takes the new name before the old one. With a null driver it finds the format from the
    // existing file.
    if (!gridVariance.empty() &&
        GDALRenameDataset(nullptr, variance.string().c_str(), gridVariance.string().c_str()) != CE_None)
        return ctx.Fail("the variance raster could not be moved to '" + varianceOut + "': " + CPLGetLastErrorMsg(),
                        E_FAIL);
    // Reached only when the kriging and any rename succeeded, so a failed run prints no
    // parameters.
    PrintParameters(semivariogram.Get());
    std::printf("done: %s\n", out.c_str());
    return 0;
}

// The 4 of --params matches the four numbers that Semivariogram reads; the two must change
// together.
std::vector<Option> KrigingOptions() {
    return {TextOption("--model", "M", "spherical (default), circular, exponential, gaussian, linear, or universal1 and\n"
                                       "      universal2 (linear with a drift of order 1 or 2)"),
            TextOption("--radius", "TEXT", "'SAMPLE, N, D' (default 'SAMPLE, 12, #'), 'RADIUS, D, N' or '#, #, #'"),
            TextOption("--variance", "V", "also the raster of the estimation variance"),
            WordsOption("--params", "R S N L", "range, partial sill, nugget and lag, used as given (else fitted)", 4)};
}

const char kSynopsis[] =
    "kriging PTS.shp FIELD --model M --radius 'SAMPLE, 12, #' --cell C [--variance V] [--params R S N L] -o OUT";

// The counts stand for PTS.shp and FIELD; everything else comes in through options.
dalkhost::AnalysisVerb GridKrigingVerb() {
    return {"grid", "kriging", kSynopsis,
            "kriges FIELD of the points onto OUT (the points' extent unless --extent); with --params prints the\n"
            "      semivariogram's parameters as the routine used them",
            KrigingOptions(), 2, 2, [](Context& ctx) { return RunKriging(ctx, false); }};
}
// Shares the synopsis and the options with the grid's verb; the true leads to the branch that
// works through bands and symbols.
dalkhost::AnalysisVerb BandKrigingVerb() {
    return {"band", "kriging", kSynopsis, "the band's twin of 'grid kriging': OUT and V are the band's symbols",
            KrigingOptions(), 2, 2, [](Context& ctx) { return RunKriging(ctx, true); }};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(GridKrigingVerb);
DALKHOST_ANALYSIS_VERB(BandKrigingVerb);
