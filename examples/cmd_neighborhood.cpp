// dalkhost neighborhood and dalkhost radius: set a neighbourhood or a search radius on the
// library's classes and print what they hand the legacy engine and tools: both texts in
// cells and in map units, the extent in cells, the cells covered and the kernel file; or
// the radius text.
#include "examples/cli.h"
#include "filters/raster_neighborhood.h"
#include "filters/raster_radius.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/delimited_list.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace dalkhost::cli;

// Wide text from the library comes through here before it goes to printf or fopen, which take
// narrow strings.
std::string Narrow(const wchar_t* text) { return String816Helper::convert(text); }

// "1 2 3;4 5 6": rows separated by ";", values by blanks; stored column by column.
bool KernelFromText(const std::string& text, dalk::VariantHolder& kernel, LONG& rows, LONG& columns) {
    // "1 2 3;4 5 6" splits into two row texts here and each of them into three numbers below, so
    // rows becomes 2 and columns 3.
    DelimitedList rowTexts(String816Helper::convert(text).c_str(), L";");
    std::vector<std::vector<double>> values;
    for (const String& rowText : rowTexts) {
        // Commas and tabs part the values as well as blanks, so "1,2;3,4" is taken too.
        DelimitedList items(rowText.c_str(), L" \t,");
        std::vector<double> row;
        for (const String& item : items) {
            double v = 0;
            // One item that is not a number refuses the whole kernel; the caller's variant is
            // still untouched at this point.
            if (!item.TryAsDouble(&v)) return false;
            row.push_back(v);
        }
        // Rows are measured against the first one. The copy loop reads the same number of columns
        // from each row, so a shorter row let through here would be read past its end.
        if (!values.empty() && row.size() != values[0].size()) return false;
        values.push_back(std::move(row));
    }
    // values[0] is read just below, so an empty list has to stop here; a first row without numbers
    // would give an array of no width.
    if (values.empty() || values[0].empty()) return false;
    rows = static_cast<LONG>(values.size());
    columns = static_cast<LONG>(values[0].size());
    // SafeArrayCreate takes the leftmost dimension first, and that one varies fastest in memory.
    // With rows first, the element at row r and column c lies at c * rows + r, which is the index
    // the copy loop uses.
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(columns), 0}};
    kernel.vt = VT_ARRAY | VT_R8;
    kernel.parray = SafeArrayCreate(VT_R8, 2, bounds);
    void* data = nullptr;
    // SafeArrayAccessData locks the array while its raw storage is written. The matching
    // SafeArrayUnaccessData has to run, since a locked array cannot be destroyed.
    if (!kernel.parray || FAILED(SafeArrayAccessData(kernel.parray, &data))) return false;
    // For "1 2 3;4 5 6" rows is 2, so the 6 at r 1 and c 2 goes to index 2 * 2 + 1 = 5, and the
    // storage reads 1 4 2 5 3 6.
    for (LONG r = 0; r < rows; ++r)
        for (LONG c = 0; c < columns; ++c)
            static_cast<double*>(data)[c * rows + r] = values[static_cast<size_t>(r)][static_cast<size_t>(c)];
    SafeArrayUnaccessData(kernel.parray);
    return true;
}

// The sizes each kind takes after its name, as the help names them.
const std::map<std::string, std::vector<std::string>>& KindSizes() {
    // Built on the first call and handed out by reference, so the iterator RunNeighborhood keeps
    // stays valid. The length of a kind's list is the count of numbers it takes. A new kind needs
    // an entry here and its own branch among the Set calls, or it ends up in the kernel branches.
    static const std::map<std::string, std::vector<std::string>> sizes = {
        {"rectangle", {"W", "H"}}, {"circle", {"R"}}, {"annulus", {"INNER", "OUTER"}}, {"wedge", {"R", "START", "END"}},
        {"irregular", {}},         {"weight", {}},    {"lowpass", {}},                 {"highpass", {}}};
    return sizes;
}

Subcommand NeighborhoodCommand() {
    Subcommand command;
    command.name = "neighborhood";
    command.synopsis = "neighborhood KIND ARGS --cell C [--units cells|map] [--kernel 'v v;v v' | --file K]";
    command.summary = "prints a neighbourhood's legacy and tool texts, extent, cell count and kernel file";
    command.description =
        "Sets a focal neighbourhood on the library's neighbourhood class and prints what it hands the legacy engine\n"
        "and the tools for cell size C: both texts in cells and in map units, its extent in cells, the cells it\n"
        "covers and its kernel file. Kernel values are given row by row and listed row by row. Sizes are not\n"
        "negative, an annulus's INNER is no larger than OUTER, and a kernel file written for this run is\n"
        "listed and then removed.";
    command.options = {PositiveOption("--cell", "C", "the cell size the texts and counts are for"),
                       TextOption("--units", "UNITS", "what the sizes are in: cells (default) or map"),
                       TextOption("--kernel", "'v v;v v'", "the kernel of irregular or weight: rows split by ';'"),
                       TextOption("--file", "K", "the kernel of irregular or weight from a kernel file")};
    command.minPositionals = 1;
    // The kind and up to three sizes, as wedge takes; RunNeighborhood checks the exact count for
    // the kind.
    command.maxPositionals = 4;
    command.keywords = {{"kinds (KIND ARGS)", "rectangle W H | circle R | annulus INNER OUTER | wedge R START END |\n"
                                              "  irregular | weight | lowpass | highpass"},
                        {"units (--units)", "cells, map"}};
    command.example = "dalkhost neighborhood annulus 1.2 3.7 --cell 30";
    return command;
}

// Checks the kind, sizes, units and kernel options before the object is created, then makes one
// Set call and queries the result. A text, extent or count that fails is printed and counted
// rather than ending the run, so one bad query does not hide the others; the count decides the
// exit code at the end.
int RunNeighborhood(Context& ctx) {
    const std::string kind = ctx.Positional(0);
    const auto known = KindSizes().find(kind);
    // known is dereferenced below without another test, so this relies on Refuse not coming back.
    if (known == KindSizes().end()) ctx.Refuse("unknown kind '" + kind + "' (see --help)");
    std::vector<double> sizes;
    // Positional 0 is the kind, so the sizes start at 1.
    for (size_t index = 1; index < ctx.Positionals().size(); ++index) {
        const std::string& word = ctx.Positional(index);
        double value = 0;
        // from_chars takes "." in any locale and stops at the first character it cannot use, so
        // the end pointer is compared as well: "3x" reads as 3 but is refused. It also reads "inf"
        // and "nan", which the isfinite test turns away.
        const auto parsed = std::from_chars(word.data(), word.data() + word.size(), value);
        if (parsed.ec != std::errc() || parsed.ptr != word.data() + word.size() || !std::isfinite(value))
            ctx.Refuse(kind + " takes numbers, not '" + word + "'");
        sizes.push_back(value);
    }
    // The range checks pair sizes with their names by position, so they run only when the counts
    // agree; a wrong count is refused just below.
    if (sizes.size() == known->second.size()) {
        // Sizes are lengths (wedge angles aside), and a ring's inner radius lies inside it.
        for (size_t index = 0; index < sizes.size() && !(kind == "wedge" && index > 0); ++index)
            if (sizes[index] < 0) ctx.Refuse(kind + " takes no negative " + known->second[index] + ", not " + Number(sizes[index]));
        // Equal radii pass; "annulus 5 3" is refused.
        if (kind == "annulus" && sizes[0] > sizes[1])
            ctx.Refuse("annulus takes INNER no larger than OUTER, not " + Number(sizes[0]) + " and " + Number(sizes[1]));
    }
    // "annulus 3" ends here with "annulus takes INNER OUTER, not 1 numbers".
    if (sizes.size() != known->second.size()) {
        std::string names;
        for (const std::string& name : known->second) names += (names.empty() ? "" : " ") + name;
        ctx.Refuse(kind + (names.empty() ? " takes no sizes" : " takes " + names) + ", not " +
                   Integer(static_cast<int64_t>(sizes.size())) + " numbers");
    }
    // The cell size has no default: the 0 on the next line is only a fallback value, and sizes in
    // map units are divided by cell further down.
    if (!ctx.Has("--cell")) ctx.Refuse("--cell C is needed");
    const double cell = ctx.Number("--cell", 0);
    const std::string unitText = ctx.Text("--units", "cells");
    if (unitText != "cells" && unitText != "map") ctx.Refuse("--units takes cells or map, not '" + unitText + "'");
    const LONG units = unitText == "map" ? dalk::kNbrMapUnits : dalk::kNbrCells;
    const std::string kernelText = ctx.Text("--kernel"), kernelFile = ctx.Text("--file");
    const bool kernelShape = kind == "irregular" || kind == "weight";
    // The two emptiness tests agree when neither source is given and when both are, so exactly one
    // gets through.
    if (kernelShape && kernelText.empty() == kernelFile.empty()) ctx.Refuse(kind + " takes --kernel or --file, one of them");
    if (!kernelShape && (ctx.Has("--kernel") || ctx.Has("--file"))) ctx.Refuse(kind + " takes no kernel");

    ComPtr<IRasterNeighborhood2> nbr;
    HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidRasterNeighborhood, nbr);
    if (FAILED(hr)) return ctx.Fail("cannot create the neighbourhood", hr);
    // The count of sizes was matched to the kind above, so these branches index them without a
    // check. Only irregular and weight reach the last two branches, which pick the kernel from the
    // file or from the text.
    if (kind == "rectangle") hr = nbr->SetRectangle(sizes[0], sizes[1], units);
    else if (kind == "circle") hr = nbr->SetCircle(sizes[0], units);
    else if (kind == "annulus") hr = nbr->SetAnnulus(sizes[0], sizes[1], units);
    else if (kind == "wedge") hr = nbr->SetWedge(sizes[0], sizes[1], sizes[2], units);
    else if (kind == "lowpass") hr = nbr->SetLowPass();
    else if (kind == "highpass") hr = nbr->SetHighPass();
    else if (!kernelFile.empty()) {
        // Asked before the library is, so a file that does not open is reported as such and not as
        // a refused neighbourhood. There is no library result yet, hence the fixed E_INVALIDARG.
        if (!OpenFailureReason(kernelFile, Want::File).empty()) return ctx.FailOpen(kernelFile, E_INVALIDARG, Want::File);
        BString path(String816Helper::convert(kernelFile).c_str());
        hr = kind == "irregular" ? nbr->SetIrregularFile(path) : nbr->SetWeightFile(path);
    } else {
        dalk::VariantHolder kernel;
        LONG rows = 0, columns = 0;
        if (!KernelFromText(kernelText, kernel, rows, columns))
            ctx.Refuse("a kernel is rows of equally many numbers: 'v v;v v'");
        hr = kind == "irregular" ? nbr->SetIrregular(rows, columns, kernel) : nbr->SetWeight(rows, columns, kernel);
    }
    // One check serves the whole chain, as hr holds the result of whichever Set call ran.
    if (FAILED(hr)) return ctx.Fail("the " + kind + " neighbourhood was refused", hr);
    // The texts carry sizes in cells as 32-bit numbers: say so where one does not fit.
    for (size_t index = 0; index < sizes.size() && !(kind == "wedge" && index > 0); ++index) {
        // 90 map units at cell 30 are 3 cells. At cell 0.001, 3000000 map units are 3000000000
        // cells, which is over the limit and brings the warning. Wedge angles are skipped, as they
        // are not lengths.
        const double inCells = units == dalk::kNbrMapUnits ? sizes[index] / cell : sizes[index];
        if (inCells > 2147483647.0)
            ctx.Warn(known->second[index] + " " + Number(sizes[index]) + " is " + Number(inCells) +
                     " cells; the texts in cells carry 2147483647");
    }
    // A second interface of the same object, so the queries below describe what was set through
    // nbr.
    ComPtr<IRasterNeighborhoodPrivate> priv;
    nbr.As(priv);
    int failures = 0;
    // The four text queries share one signature, so a pointer to member selects the query. A
    // failing one still prints its label and text, with the result in brackets behind it. failures
    // is captured by reference so that the counts add up across calls.
    auto print = [&](const char* label, HRESULT (IRasterNeighborhoodPrivate::*query)(double, BSTR*)) {
        BString text;
        HRESULT result = (priv.Get()->*query)(cell, &text);
        // The temporary strings live until the end of this statement, so their c_str pointers hold
        // while printf reads them.
        std::printf("%-22s %s%s\n", label, Narrow(text.c_str()).c_str(),
                    FAILED(result) ? ("  [" + dalkhost::ResultText(result) + "]").c_str() : "");
        failures += FAILED(result);
    };
    print("legacy, cells:", &IRasterNeighborhoodPrivate::GetLegacyStringInCells);
    print("legacy, map units:", &IRasterNeighborhoodPrivate::GetLegacyStringInMapUnits);
    print("tool, cells:", &IRasterNeighborhoodPrivate::GetGPStringInCells);
    print("tool, map units:", &IRasterNeighborhoodPrivate::GetGPStringInMapUnits);
    LONG rows = 0, columns = 0, count = 0;
    // rows and columns are printed only on success; a failure shows the result text in their place
    // and counts like a failed text.
    hr = priv->ParseCellSize(cell, &rows, &columns);
    if (SUCCEEDED(hr)) std::printf("%-22s %d rows x %d columns\n", "extent in cells:", rows, columns);
    else std::printf("%-22s %s\n", "extent in cells:", dalkhost::ResultText(hr).c_str());
    failures += FAILED(hr);
    hr = priv->GetCellCount(cell, &count);
    if (SUCCEEDED(hr)) std::printf("%-22s %d\n", "cells covered:", count);
    else std::printf("%-22s %s\n", "cells covered:", dalkhost::ResultText(hr).c_str());
    failures += FAILED(hr);
    // A kernel file the object wrote for itself comes marked "___": it is shown and then
    // removed, as nothing reads it after this run.
    BString kernelName;
    priv->GetKernelName(&kernelName);
    // rfind from position 0 can match only at the start, so this is a starts-with test.
    const bool temporary = !kernelName.IsEmpty() && std::wstring(kernelName.c_str()).rfind(L"___", 0) == 0;
    // The marker is not part of the path: "___k.txt" is opened and removed as "k.txt". A name
    // without it is used whole, and that file is neither listed nor removed.
    const std::string kernelPath = kernelName.IsEmpty() ? std::string() : Narrow(kernelName.c_str() + (temporary ? 3 : 0));
    std::printf("%-22s %s%s\n", "kernel file:", kernelPath.empty() ? "-" : kernelPath.c_str(),
                temporary ? " (written for this run, removed at its end)" : "");
    if (temporary) {
        // When the file does not open, the listing is left out and the removal below is still
        // tried.
        if (FILE* f = std::fopen(kernelPath.c_str(), "r")) {
            // fgets takes at most 511 characters at a time, so a longer line is printed in pieces,
            // each with its own bar.
            char line[512];
            while (std::fgets(line, sizeof line, f)) std::printf("  | %s", line);
            // Closed before the removal, since Windows does not normally delete a file that is
            // still open.
            std::fclose(f);
        }
        std::remove(kernelPath.c_str());
    }
    // Decided only after the removal, so a run with failed queries also gets to clear its kernel
    // file.
    if (failures == 0) return 0;
    return ctx.Fail("the neighbourhood does not describe itself for cell size " + Number(cell));
}

Subcommand RadiusCommand() {
    Subcommand command;
    command.name = "radius";
    command.synopsis = "radius fixed D [N] | variable N [D]";
    command.summary = "prints the search-radius text";
    command.description =
        "Sets a search radius on the library's radius class and prints the text it hands a point interpolation:\n"
        "a fixed distance D with at least N points, or a variable radius of N points within at most D. D and N\n"
        "are not negative, a variable radius takes at least one point, and D 0 stands for the default (#).";
    command.minPositionals = 2;
    // The third word is the optional second value: N for fixed, D for variable.
    command.maxPositionals = 3;
    command.keywords = {{"texts", "RADIUS, D, N for fixed; SAMPLE, N, D for variable; # for a default"}};
    command.example = "dalkhost radius fixed 250.5 12";
    return command;
}

// The two values swap their meaning with the kind: distance then points for fixed, points then
// distance for variable. The first is parsed here into its own type, while the second goes to the
// class as text.
int RunRadius(Context& ctx) {
    const std::string kind = ctx.Positional(0), given = ctx.Positional(1);
    if (kind != "fixed" && kind != "variable") ctx.Refuse("the radius is fixed or variable, not '" + kind + "'");
    double distance = 0;
    LONG points = 0;
    const bool fixed = kind == "fixed";
    // Both overloads return the same result type, so one check serves both. A point count is read
    // as an integer: "12.5" stops at the "." and is refused by the end pointer, and a number too
    // large for LONG is refused through ec.
    const auto parsed = fixed ? std::from_chars(given.data(), given.data() + given.size(), distance)
                              : std::from_chars(given.data(), given.data() + given.size(), points);
    if (parsed.ec != std::errc() || parsed.ptr != given.data() + given.size() || (fixed && !std::isfinite(distance)))
        ctx.Refuse(given + " is not a " + (fixed ? "number" : "whole number"));
    // The class writes what it is given; a distance or a count below zero means nothing to
    // the interpolation, and a variable radius needs a point.
    if (fixed && distance < 0) ctx.Refuse("the distance D is not negative, not " + given);
    if (!fixed && points < 1) ctx.Refuse("the point count N is at least 1, not " + given);
    if (ctx.Positionals().size() == 3) {
        const std::string& other = ctx.Positional(2);
        double value = 0;
        // Only a word that reads whole as a negative number is refused here. Other text, such as
        // "#", goes on to the class, which takes it or refuses it through the result of the Set
        // call.
        const auto read = std::from_chars(other.data(), other.data() + other.size(), value);
        if (read.ec == std::errc() && read.ptr == other.data() + other.size() && value < 0)
            ctx.Refuse(std::string(fixed ? "the point count N" : "the distance D") + " is not negative, not " + other);
    }

    ComPtr<IRasterRadius> radius;
    HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidRasterRadius, radius);
    if (FAILED(hr)) return ctx.Fail("cannot create the radius", hr);
    // The optional value goes in as text, as a client may pass it; the class reads it.
    dalk::VariantHolder optional(vtMissing);
    // Without a third word the variant stays vtMissing, the COM mark for an optional argument that
    // was left out.
    if (ctx.Positionals().size() == 3) optional = dalk::VariantHolder(String816Helper::convert(ctx.Positional(2)).c_str());
    hr = fixed ? radius->SetFixed(distance, optional) : radius->SetVariable(points, optional);
    if (FAILED(hr)) return ctx.Fail("the " + kind + " radius was refused", hr);
    ComPtr<IRasterRadiusPrivate> priv;
    radius.As(priv);
    BString text;
    priv->GetRadiusString(&text);
    std::printf("radius text: %s\n", Narrow(text.c_str()).c_str());
    return 0;
}

}  // namespace

// Ties each description to the function that runs it. Both sit in the unnamed namespace and cannot
// be named from another source file, so these lines have to stay in this one.
DALKHOST_CLI_COMMAND(NeighborhoodCommand, RunNeighborhood);
DALKHOST_CLI_COMMAND(RadiusCommand, RunRadius);
