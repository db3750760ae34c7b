// dalkhost remap: reads a remap text file or a remap table into the library's remap class,
// prints its validated entries, validity, lowest and NoData outputs and lookups, and with
// --save writes it as a remap table and reads that back.
#include "examples/cli.h"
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

using namespace dalkhost::cli;

std::string Narrow(const wchar_t* text) { return String816Helper::convert(text); }

// Lines the file reader skipped come as warnings; they are the library's numbered messages.
void PrintWarnings(const Context& ctx) {
    // Flushed first, so that lines already printed come out ahead of the warnings even where those
    // go to another stream.
    std::fflush(stdout);
    // The messages come from this thread's list, which RunRemap clears just before loading, so
    // they belong to the load.
    for (const auto& m : dalk::host::TakeThreadMessages())
        ctx.Warn("message " + Integer(m.number) + ": " + Narrow(m.text.c_str()));
}

void PrintRemap(IRemap* remap) {
    LONG count = 0;
    remap->get_Count(&count);
    VARIANT_BOOL valid = VARIANT_FALSE;
    BString message;
    // Runs ahead of the QueryEntry loop, whose heading promises the validated order; keep it
    // there.
    remap->Validate(&valid, &message);
    std::printf("entries: %d (validated order)\n", count);
    for (LONG i = 0; i < count; ++i) {
        BString from, to;
        // An entry that cannot be queried is passed over, so the list can be shorter than the
        // count above it.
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
    // noData means something only when noDataSet is true. Whether an entry maps to NoData is a
    // separate question, answered by hasNoData.
    if (noDataSet) std::printf("NoData output value: %d\n", noData);
    else std::printf("NoData output value: not set\n");
    std::printf("maps to NoData: %s\n", hasNoData ? "yes" : "no");
}

// S_FALSE is a success code, so S_OK is compared exactly: a SUCCEEDED test would take a missing
// entry for a hit and print whatever out holds.
void PrintLookup(const std::string& key, HRESULT hr, LONG out, VARIANT_BOOL isNoData) {
    if (hr == S_OK) std::printf("lookup %s: %s\n", key.c_str(), isNoData ? "NoData" : Integer(out).c_str());
    else if (hr == S_FALSE) std::printf("lookup %s: no entry\n", key.c_str());
    else std::printf("lookup %s: %s\n", key.c_str(), dalkhost::ResultText(hr).c_str());
}

// The remap table is a dBASE file; a name without the extension gets it, as the library names it.
std::string TableFileOf(const std::string& path) {
    // "T.DBF" stays as it is, "classes_table" becomes "classes_table.dbf" and "a.txt" becomes
    // "a.txt.dbf": an extension is added, not replaced.
    return LowerExtension(path) == ".dbf" ? path : path + ".dbf";
}

Subcommand RemapCommand() {
    Subcommand command;
    command.name = "remap";
    command.synopsis = "remap FILE|--table T.dbf [--strings] [--lookup V...] [--save TABLE]";
    command.summary = "reads a remap text file or remap table, prints its entries and lookups, saves it as a table";
    command.description =
        "Reads a remap text file or a remap table into the library's remap class and prints its entries in validated\n"
        "order, whether the list is valid, the lowest output, the NoData output value and the lookups. A file line\n"
        "the grammar does not take is skipped with a warning. --save writes the remap as a dBASE remap table and\n"
        "reads it back.";
    command.options = {TextOption("--table", "T.dbf", "read a remap table instead of a text file"),
                       Flag("--strings", "with --table: a string remap (IN, OUT, MAPPING)"),
                       ListOption("--lookup", "V...", "look values up (numbers, or texts with --strings)"),
                       TextOption("--save", "TABLE", "write the remap as a dBASE remap table (.dbf added when missing)")};
    // No positional is needed when --table names the source; RunRemap insists on one of the two.
    command.minPositionals = 0;
    command.maxPositionals = 1;
    command.keywords = {{"remap file lines", "a | a : out | a b | a b out | lowest-input N | lowest-output N | # comment;\n"
                                             "  outputs are integers or _NODATA; numbers take \".\" in any locale"},
                        {"remap tables", "FROM, TO, OUT, MAPPING (numbers) or IN, OUT, MAPPING (--strings)"}};
    command.example = "dalkhost remap classes.rmp --lookup 50 300 --save classes_table";
    command.features = kOutputs;
    return command;
}

// Either source is loaded into one IRemap, so printing, lookups and saving do not depend on where
// it came from. A lookup that finds nothing or does not parse is only printed and leaves the exit
// code alone, while a failed load or save ends the run.
int RunRemap(Context& ctx) {
    const std::string file = ctx.Positionals().empty() ? std::string() : ctx.Positional(0);
    const std::string table = ctx.Text("--table"), save = ctx.Text("--save");
    const bool strings = ctx.Has("--strings");
    // The two tests agree when both sources are given and when neither is, so exactly one gets
    // through.
    if (file.empty() == table.empty()) ctx.Refuse("give a remap file or --table T.dbf, one of them");
    // A text file is loaded through INumberRemap, so a string remap can come only from a table.
    if (strings && table.empty()) ctx.Refuse("--strings needs --table");
    ctx.AddInput(file.empty() ? table : file);
    const std::string saved = save.empty() ? std::string() : TableFileOf(save);
    // The table is written to and read back from stagedTable, while messages name saved. The
    // extension is added before this call, so the path is asked for under the final file name.
    const std::string stagedTable = saved.empty() ? std::string() : ctx.Output(saved, OutputKind::Table);

    // Also used for the second remap after saving, so that the comparison is between two objects
    // of one class.
    const CLSID& clsid = strings ? dalk::kClsidStringRemap : dalk::kClsidNumberRemap;
    ComPtr<IRemap> remap;
    HRESULT hr = CreateLibraryObject(ctx.lib, clsid, remap);
    if (FAILED(hr)) return ctx.Fail("cannot create the remap", hr);
    // Drops messages left on this thread by earlier work; otherwise PrintWarnings would show them
    // as skipped lines of this file.
    dalk::host::ClearThreadMessages();
    if (!file.empty()) {
        ComPtr<INumberRemap> numbers;
        remap.As(numbers);
        hr = numbers->LoadFromFile(BString(String816Helper::convert(file).c_str()));
        // Only after a failed load is the file itself tested: one that does not open gets that
        // reason, and one that opens but does not load is reported on the next line with the
        // library's result.
        if (FAILED(hr) && !OpenFailureReason(file, Want::File).empty()) return ctx.FailOpen(file, hr, Want::File);
        if (FAILED(hr)) return ctx.Fail("cannot read the remap file '" + file + "'", hr);
    } else {
        ComPtr<ITable> source;
        hr = dalk::host::table::OpenTableFile(table, &source);
        if (FAILED(hr)) return ctx.FailOpen(table, hr, Want::Table);
        hr = remap->LoadFromTable(source.Get());
        if (FAILED(hr)) return ctx.Fail("cannot read the remap table '" + table + "'", hr);
    }
    PrintWarnings(ctx);
    PrintRemap(remap.Get());

    for (const std::string& key : ctx.Values("--lookup")) {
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
        // "50x" reads as 50 but stops short of the end, so it is reported as not a number. The
        // loop then goes on, so one bad key does not cost the other lookups.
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

    if (!stagedTable.empty()) {
        hr = remap->SaveAs(BString(String816Helper::convert(stagedTable).c_str()));
        if (FAILED(hr)) return ctx.Fail("cannot save the remap table '" + saved + "'", hr);
        ComPtr<ITable> written;
        // The table is opened again from its file and loaded into a fresh remap, so the comparison
        // covers what was really stored and not what remap still holds in memory.
        hr = dalk::host::table::OpenTableFile(stagedTable, &written);
        if (FAILED(hr)) return ctx.Fail("cannot open the saved table '" + saved + "'", hr);
        ComPtr<IRemap> again;
        hr = CreateLibraryObject(ctx.lib, clsid, again);
        if (SUCCEEDED(hr)) hr = again->LoadFromTable(written.Get());
        if (FAILED(hr)) return ctx.Fail("cannot read the saved table '" + saved + "' back", hr);
        ComPtr<IClone> mine, theirs;
        remap.As(mine);
        again.As(theirs);
        VARIANT_BOOL equal = VARIANT_FALSE;
        // equal starts as false, so a comparison that fails without setting it counts as a
        // difference.
        mine->IsEqual(theirs.Get(), &equal);
        LONG count = 0;
        again->get_Count(&count);
        std::printf("saved %s: %d entries read back, equal to the remap: %s\n", saved.c_str(), count,
                    equal ? "yes" : "no");
        // A table that does not read back as the remap is not committed.
        if (!equal) return ctx.Fail("the table saved for '" + saved + "' does not read back as the remap");
    }
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(RemapCommand, RunRemap);
