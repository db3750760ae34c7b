// dalkhost neighborhood and dalkhost radius: set a neighbourhood or a search radius on the
// library's classes and print what they hand the legacy engine and tools: both texts in
// cells and in map units, the extent in cells, the cells covered and the kernel file; or
// the radius text.
#include "examples/command.h"
#include "examples/library.h"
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
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string Narrow(const wchar_t* text) { return String816Helper::convert(text); }

template <class T>
HRESULT Create(dalkhost::Library& lib, const CLSID& clsid, ComPtr<T>& out) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = lib.DllGetClassObject(clsid, uuidof<IClassFactory>(), factory.AsVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, uuidof<T>(), out.AsVoid());
}

std::optional<double> Number(const std::string& text) {
    double value = 0;
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// "1 2 3;4 5 6": rows separated by ";", values by blanks; stored column by column.
bool KernelFromText(const std::string& text, dalk::VariantHolder& kernel, LONG& rows, LONG& columns) {
    DelimitedList rowTexts(String816Helper::convert(text).c_str(), L";");
    std::vector<std::vector<double>> values;
    for (const String& rowText : rowTexts) {
        DelimitedList items(rowText.c_str(), L" \t,");
        std::vector<double> row;
        for (const String& item : items) {
            double v = 0;
            if (!item.TryAsDouble(&v)) return false;
            row.push_back(v);
        }
        if (!values.empty() && row.size() != values[0].size()) return false;
        values.push_back(std::move(row));
    }
    if (values.empty() || values[0].empty()) return false;
    rows = static_cast<LONG>(values.size());
    columns = static_cast<LONG>(values[0].size());
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(rows), 0}, {static_cast<ULONG>(columns), 0}};
    kernel.vt = VT_ARRAY | VT_R8;
    kernel.parray = SafeArrayCreate(VT_R8, 2, bounds);
    void* data = nullptr;
    if (!kernel.parray || FAILED(SafeArrayAccessData(kernel.parray, &data))) return false;
    for (LONG r = 0; r < rows; ++r)
        for (LONG c = 0; c < columns; ++c)
            static_cast<double*>(data)[c * rows + r] = values[static_cast<size_t>(r)][static_cast<size_t>(c)];
    SafeArrayUnaccessData(kernel.parray);
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: dalkhost neighborhood KIND ARGS --cell C [--units cells|map] [--kernel 'v v;v v' | --file K]\n"
                 "  KIND ARGS: rectangle W H | circle R | annulus INNER OUTER | wedge R START END |\n"
                 "             irregular | weight | lowpass | highpass\n");
    return 2;
}

int RunNeighborhood(dalkhost::Library& lib, const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    const std::string kind = args[0];
    std::vector<double> sizes;
    std::optional<double> cell;
    LONG units = dalk::kNbrCells;
    std::string kernelText, kernelFile;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--cell" && i + 1 < args.size()) cell = Number(args[++i]);
        else if (args[i] == "--units" && i + 1 < args.size()) {
            const std::string& u = args[++i];
            if (u == "cells") units = dalk::kNbrCells;
            else if (u == "map") units = dalk::kNbrMapUnits;
            else return Usage();
        } else if (args[i] == "--kernel" && i + 1 < args.size()) kernelText = args[++i];
        else if (args[i] == "--file" && i + 1 < args.size()) kernelFile = args[++i];
        else if (auto v = Number(args[i])) sizes.push_back(*v);
        else return Usage();
    }
    if (!cell) return Usage();
    const std::map<std::string, size_t> sizeCounts = {{"rectangle", 2}, {"circle", 1}, {"annulus", 2}, {"wedge", 3},
                                                      {"irregular", 0}, {"weight", 0},  {"lowpass", 0}, {"highpass", 0}};
    auto known = sizeCounts.find(kind);
    if (known == sizeCounts.end() || sizes.size() != known->second) return Usage();
    bool kernelShape = kind == "irregular" || kind == "weight";
    if (kernelShape && kernelText.empty() && kernelFile.empty()) return Usage();

    ComPtr<IRasterNeighborhood2> nbr;
    HRESULT hr = Create(lib, dalk::kClsidRasterNeighborhood, nbr);
    if (FAILED(hr)) {
        std::fprintf(stderr, "dalkhost neighborhood: cannot create: %s\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    if (kind == "rectangle") hr = nbr->SetRectangle(sizes[0], sizes[1], units);
    else if (kind == "circle") hr = nbr->SetCircle(sizes[0], units);
    else if (kind == "annulus") hr = nbr->SetAnnulus(sizes[0], sizes[1], units);
    else if (kind == "wedge") hr = nbr->SetWedge(sizes[0], sizes[1], sizes[2], units);
    else if (kind == "lowpass") hr = nbr->SetLowPass();
    else if (kind == "highpass") hr = nbr->SetHighPass();
    else if (!kernelFile.empty()) {
        BString path(String816Helper::convert(kernelFile).c_str());
        hr = kind == "irregular" ? nbr->SetIrregularFile(path) : nbr->SetWeightFile(path);
    } else {
        dalk::VariantHolder kernel;
        LONG rows = 0, columns = 0;
        if (!KernelFromText(kernelText, kernel, rows, columns)) {
            std::fprintf(stderr, "dalkhost neighborhood: a kernel is rows of equally many numbers: 'v v;v v'\n");
            return 2;
        }
        hr = kind == "irregular" ? nbr->SetIrregular(rows, columns, kernel) : nbr->SetWeight(rows, columns, kernel);
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "dalkhost neighborhood: the setter failed: %s\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    ComPtr<IRasterNeighborhoodPrivate> priv;
    nbr.As(priv);
    int failures = 0;
    auto print = [&](const char* label, HRESULT (IRasterNeighborhoodPrivate::*query)(double, BSTR*)) {
        BString text;
        HRESULT result = (priv.Get()->*query)(*cell, &text);
        std::printf("%-22s %s%s\n", label, Narrow(text.c_str()).c_str(),
                    FAILED(result) ? ("  [" + dalkhost::ResultText(result) + "]").c_str() : "");
        failures += FAILED(result);
    };
    print("legacy, cells:", &IRasterNeighborhoodPrivate::GetLegacyStringInCells);
    print("legacy, map units:", &IRasterNeighborhoodPrivate::GetLegacyStringInMapUnits);
    print("tool, cells:", &IRasterNeighborhoodPrivate::GetGPStringInCells);
    print("tool, map units:", &IRasterNeighborhoodPrivate::GetGPStringInMapUnits);
    LONG rows = 0, columns = 0, count = 0;
    hr = priv->ParseCellSize(*cell, &rows, &columns);
    if (SUCCEEDED(hr)) std::printf("%-22s %d rows x %d columns\n", "extent in cells:", rows, columns);
    else std::printf("%-22s %s\n", "extent in cells:", dalkhost::ResultText(hr).c_str());
    failures += FAILED(hr);
    hr = priv->GetCellCount(*cell, &count);
    if (SUCCEEDED(hr)) std::printf("%-22s %d\n", "cells covered:", count);
    else std::printf("%-22s %s\n", "cells covered:", dalkhost::ResultText(hr).c_str());
    failures += FAILED(hr);
    BString kernelName;
    priv->GetKernelName(&kernelName);
    std::printf("%-22s %s\n", "kernel file:", kernelName.IsEmpty() ? "-" : Narrow(kernelName.c_str()).c_str());
    if (!kernelName.IsEmpty() && std::wstring(kernelName.c_str()).rfind(L"___", 0) == 0) {
        std::string path = Narrow(kernelName.c_str() + 3);
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, f)) std::printf("  | %s", line);
            std::fclose(f);
        }
    }
    return failures == 0 ? 0 : 1;
}

int RunRadius(dalkhost::Library& lib, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3 || (args[0] != "fixed" && args[0] != "variable")) {
        std::fprintf(stderr, "usage: dalkhost radius fixed DISTANCE [MIN_POINTS] | variable POINTS [MAX_DISTANCE]\n");
        return 2;
    }
    ComPtr<IRasterRadius> radius;
    HRESULT hr = Create(lib, dalk::kClsidRasterRadius, radius);
    if (FAILED(hr)) {
        std::fprintf(stderr, "dalkhost radius: cannot create: %s\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    // The optional value goes in as text, as a client may pass it; the class reads it.
    dalk::VariantHolder optional(vtMissing);
    if (args.size() == 3) optional = dalk::VariantHolder(String816Helper::convert(args[2]).c_str());
    const std::string& given = args[1];
    auto distance = Number(given);
    LONG points = 0;
    auto parsed = std::from_chars(given.data(), given.data() + given.size(), points);
    bool isPoints = parsed.ec == std::errc() && parsed.ptr == given.data() + given.size();
    if (args[0] == "fixed" ? !distance : !isPoints) {
        std::fprintf(stderr, "dalkhost radius: %s is not a %s\n", given.c_str(), args[0] == "fixed" ? "number" : "whole number");
        return 2;
    }
    hr = args[0] == "fixed" ? radius->SetFixed(*distance, optional) : radius->SetVariable(points, optional);
    if (FAILED(hr)) {
        std::fprintf(stderr, "dalkhost radius: the setter refused the value: %s\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    ComPtr<IRasterRadiusPrivate> priv;
    radius.As(priv);
    BString text;
    priv->GetRadiusString(&text);
    std::printf("radius text: %s\n", Narrow(text.c_str()).c_str());
    return 0;
}

}  // namespace

DALKHOST_COMMAND("neighborhood", "neighborhood KIND ARGS --cell C [--units cells|map] [--kernel 'v v;v v' | --file K]",
                 "prints a neighbourhood's legacy and tool texts, extent, cell count and kernel file", RunNeighborhood);
DALKHOST_COMMAND("radius", "radius fixed D [N] | variable N [D]", "prints the search-radius text", RunRadius);
