// dalkhost classes: asks the library for the class factory of each of its 18 classes and
// tries to create each class, printing what the library answered.
#include "examples/cli.h"
#include "examples/library.h"
#include "platform/com/guid_text.h"
#include "platform/com/unknown.h"
#include "server/class_map.h"

#include <cstdio>

namespace {

// One row of the table that RunClasses walks. The name is only a printed label; the library is
// asked by the CLSID, which is held as a pointer to the constant and not as a copy.
struct KnownClass {
    const char* name;
    const CLSID* clsid;
};

// The classes a host asks this library for.
const KnownClass kClasses[] = {
    {"GridEngine", &dalk::kClsidGridEngine},
    {"GridMessage", &dalk::kClsidGridMessage},
    {"VUProgressor", &dalk::kClsidVUProgressor},
    {"VUSymbolTable", &dalk::kClsidVUSymbolTable},
    {"VUCallbackManager", &dalk::kClsidVUCallbackManager},
    {"DalkGrid", &dalk::kClsidDalkGrid},
    {"VUBand", &dalk::kClsidVUBand},
    {"RasterSub", &dalk::kClsidRasterSub},
    {"StringRemap", &dalk::kClsidStringRemap},
    {"NumberRemap", &dalk::kClsidNumberRemap},
    {"RasterRadius", &dalk::kClsidRasterRadius},
    {"RasterNeighborhood", &dalk::kClsidRasterNeighborhood},
    {"RasterConvertHelper", &dalk::kClsidRasterConvertHelper},
    {"RasterTableFilter", &dalk::kClsidRasterTableFilter},
    {"VUSymbolUtil", &dalk::kClsidVUSymbolUtil},
    {"AnalysisStatsHistogram", &dalk::kClsidAnalysisStatsHistogram},
    {"GeoAnalysisService", &dalk::kClsidGeoAnalysisService},
    {"VuMultiRasterCursorWrapper", &dalk::kClsidVuMultiRasterCursorWrapper},
};

// Converts character by character with no encoding step, so it is right only for text whose
// characters each fit in one char. It is used here for CLSID text alone, which is hex digits and
// punctuation.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

dalkhost::cli::Subcommand ClassesCommand() {
    dalkhost::cli::Subcommand command;
    command.name = "classes";
    command.synopsis = "classes";
    // The count in this text, and in the description below, is typed by hand, so it has to change
    // together with kClasses.
    command.summary = "asks for the factory of each of the 18 classes and tries to create it";
    command.description =
        "Asks DllGetClassObject for the class factory of each of the library's 18 classes, tries CreateInstance\n"
        "on it and prints per class its name, CLSID and both answers, then the answer of DllCanUnloadNow.\n"
        "Exit 1 when a factory is missing.";
    command.example = "dalkhost classes";
    return command;
}

// Only a missing factory counts towards exit code 1. A factory that exists but whose
// CreateInstance fails has its answer printed and leaves the exit code alone.
int RunClasses(dalkhost::cli::Context& ctx) {
    dalkhost::Library& lib = ctx.lib;
    std::printf("%-28s %-40s %-28s %s\n", "class", "CLSID", "DllGetClassObject", "CreateInstance");
    int failures = 0;
    for (const KnownClass& known : kClasses) {
        IClassFactory* factory = nullptr;
        HRESULT got = lib.DllGetClassObject(*known.clsid, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory));
        // The dash stays when there was no factory, which tells a creation that was not tried from
        // one that failed.
        std::string created = "-";
        // A success code with a null pointer is treated as a missing factory too, because the
        // pointer is used right below.
        if (SUCCEEDED(got) && factory) {
            IUnknown* object = nullptr;
            HRESULT hr = factory->CreateInstance(nullptr, uuidof<IUnknown>(), reinterpret_cast<void**>(&object));
            created = dalkhost::ResultText(hr);
            // Both references are given back within the same pass, the object before its factory,
            // so the loop holds none of them when DllCanUnloadNow is asked at the end.
            if (object) object->Release();
            factory->Release();
        } else {
            ++failures;
        }
        std::printf("%-28s %-40s %-28s %s\n", known.name, Narrow(dalk::GuidToString(*known.clsid)).c_str(),
                    dalkhost::ResultText(got).c_str(), created.c_str());
    }
    // Asked after the loop on purpose: the answer then describes the library once the objects
    // created above were released. It is printed only and does not affect the exit code.
    std::printf("DllCanUnloadNow: %s\n", dalkhost::ResultText(lib.DllCanUnloadNow()).c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace

DALKHOST_CLI_COMMAND(ClassesCommand, RunClasses);
