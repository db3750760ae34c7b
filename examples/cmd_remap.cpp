// dalkhost remap: reads a remap text file or a remap table into the library's remap class,
// prints its validated entries, validity, lowest and NoData outputs and lookups, and with
// --save writes it as a remap table and reads that back.
#include "examples/command.h"
#include "examples/library.h"
#include "filters/remap_interfaces.h"
#include "platform/com/bstr.h"
#include "platform/host/geometry.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Narrow(const wchar_t* text) { return String816Helper::convert(text); }

void PrintMessages() {
    std::fflush(stdout);
    for (const auto& m : dalk::host::TakeThreadMessages())
        std::fprintf(stderr, "%s %d: %s\n", FAILED(m.hr) ? "error" : "warning", m.number, Narrow(m.text.c_str()).c_str());
}

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "dalkhost remap: %s failed: %s\n", what, dalkhost::ResultText(hr).c_str());
    PrintMessages();
    return 1;
}

template <class T>
HRESULT Create(dalkhost::Library& lib, const CLSID& clsid, ComPtr<T>& out) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = lib.DllGetClassObject(clsid, uuidof<IClassFactory>(), factory.AsVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, uuidof<T>(), out.AsVoid());
}

void PrintRemap(IRemap* remap) {
    LONG count = 0;
    remap->get_Count(&count);
    VARIANT_BOOL valid = VARIANT_FALSE;
    BString message;
    remap->Validate(&valid, &message);
    std::printf("entries: %d (validated order)\n", count);
    for (LONG i = 0; i < count; ++i) {
        BString from, to;
        if (SUCCEEDED(remap->QueryEntry(i, &from, &to)))
            std::printf("  %d: %s -> %s\n", i, Narrow(from.c_str()).c_str(), Narrow(to.c_str()).c_str());
    }
    LONG lowest = 0, noData = 0;
    VARIANT_BOOL noDataSet = VARIANT_FALSE, hasNoData = VARIANT_FALSE;
    remap->get_LowestOutput(&lowest);
    remap->get_NoDataValue(&noDataSet, &noData);
    remap->get_HasNoDataOutput(&hasNoData);
    std::printf("valid: %s\n", valid ? "yes" : "no");
    std::printf("lowest output: %d\n", lowest);
    if (noDataSet) std::printf("NoData output value: %d\n", noData);
    else std::printf("NoData output value: not set\n");
    std::printf("maps to NoData: %s\n", hasNoData ? "yes" : "no");
}

void PrintLookup(const std::string& key, HRESULT hr, LONG out, VARIANT_BOOL isNoData) {
    if (hr == S_OK) std::printf("lookup %s: %s\n", key.c_str(), isNoData ? "NoData" : std::to_string(out).c_str());
    else if (hr == S_FALSE) std::printf("lookup %s: no entry\n", key.c_str());
    else std::printf("lookup %s: %s\n", key.c_str(), dalkhost::ResultText(hr).c_str());
}

std::string TableFileOf(const std::string& path) {
    if (path.size() >= 4 && (path.compare(path.size() - 4, 4, ".dbf") == 0 || path.compare(path.size() - 4, 4, ".DBF") == 0))
        return path;
    return path + ".dbf";
}

int RunRemap(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::string file, table, save;
    bool strings = false;
    std::vector<std::string> lookups;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--table" && i + 1 < args.size()) table = args[++i];
        else if (args[i] == "--save" && i + 1 < args.size()) save = args[++i];
        else if (args[i] == "--strings") strings = true;
        else if (args[i] == "--lookup") {
            while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) lookups.push_back(args[++i]);
        } else if (file.empty() && args[i].rfind("--", 0) != 0) file = args[i];
        else {
            std::fprintf(stderr, "dalkhost remap: unexpected argument %s\n", args[i].c_str());
            return 2;
        }
    }
    if (file.empty() == table.empty() || (strings && table.empty())) {
        std::fprintf(stderr, "usage: dalkhost remap FILE [--lookup V...] [--save TABLE]\n"
                             "       dalkhost remap --table T.dbf [--strings] [--lookup V...] [--save TABLE]\n");
        return 2;
    }
    const CLSID& clsid = strings ? dalk::kClsidStringRemap : dalk::kClsidNumberRemap;
    ComPtr<IRemap> remap;
    HRESULT hr = Create(lib, clsid, remap);
    if (FAILED(hr)) return Fail("creating the remap", hr);
    dalk::host::ClearThreadMessages();
    if (!file.empty()) {
        ComPtr<INumberRemap> numbers;
        remap.As(numbers);
        hr = numbers->LoadFromFile(BString(String816Helper::convert(file).c_str()));
        if (FAILED(hr)) return Fail("reading the remap file", hr);
    } else {
        ComPtr<ITable> source;
        hr = dalk::host::table::OpenTableFile(table, &source);
        if (FAILED(hr)) return Fail("opening the table", hr);
        hr = remap->LoadFromTable(source.Get());
        if (FAILED(hr)) return Fail("reading the remap table", hr);
    }
    PrintMessages();  // lines skipped with a warning
    PrintRemap(remap.Get());

    for (const std::string& key : lookups) {
        LONG out = 0;
        VARIANT_BOOL isNoData = VARIANT_FALSE;
        if (strings) {
            ComPtr<IStringRemap> typed;
            remap.As(typed);
            hr = typed->Lookup(BString(String816Helper::convert(key).c_str()), &out, &isNoData);
            PrintLookup(key, hr, out, isNoData);
            continue;
        }
        double value = 0;
        auto parsed = std::from_chars(key.data(), key.data() + key.size(), value);
        if (parsed.ec != std::errc() || parsed.ptr != key.data() + key.size()) {
            std::printf("lookup %s: not a number\n", key.c_str());
            continue;
        }
        ComPtr<INumberRemap> typed;
        remap.As(typed);
        hr = typed->Lookup(value, &out, &isNoData);
        PrintLookup(key, hr, out, isNoData);
    }

    if (!save.empty()) {
        hr = remap->SaveAs(BString(String816Helper::convert(save).c_str()));
        if (FAILED(hr)) return Fail("saving the remap table", hr);
        ComPtr<ITable> written;
        std::string saved = TableFileOf(save);
        hr = dalk::host::table::OpenTableFile(saved, &written);
        if (FAILED(hr)) return Fail("opening the saved table", hr);
        ComPtr<IRemap> again;
        hr = Create(lib, clsid, again);
        if (SUCCEEDED(hr)) hr = again->LoadFromTable(written.Get());
        if (FAILED(hr)) return Fail("reading the saved table back", hr);
        ComPtr<IClone> mine, theirs;
        remap.As(mine);
        again.As(theirs);
        VARIANT_BOOL equal = VARIANT_FALSE;
        mine->IsEqual(theirs.Get(), &equal);
        LONG count = 0;
        again->get_Count(&count);
        std::printf("saved %s: %d entries read back, equal to the remap: %s\n", saved.c_str(), count,
                    equal ? "yes" : "no");
        if (!equal) return 1;
    }
    return 0;
}

}  // namespace

DALKHOST_COMMAND("remap", "remap FILE|--table T.dbf [--strings] [--lookup V...] [--save TABLE]",
                 "reads a remap text file or remap table, prints its entries and lookups, saves it as a table",
                 RunRemap);
