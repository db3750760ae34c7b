// Feature symbols over shapefiles made in the test, as a statement's caller registers
// them, and the calling thread's callback manager with its feature interface.
#pragma once

#include "callbacks/vu_callback_manager.h"
#include "engine/symbol_names.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <string>

namespace dalk::test {

struct FeatureSymbol {
    BString name;
    // Stays -1 when registration stops early or the name does not parse.
    LONG id = -1;
    ComPtr<IFeatureClass> featureClass;
};

// Opens the shapefile, adds its class to the calling thread's symbol table and reads the number
// back out of the new name. Failures are recorded without ending the test, so a caller can receive
// a record with an empty name and id -1. The returned record holds a reference to the class.
inline FeatureSymbol RegisterFeatureFile(const std::string& path, const wchar_t* valueField, bool update = false) {
    FeatureSymbol symbol;
    EXPECT_EQ(S_OK, host::table::OpenFeatureClassFile(path, &symbol.featureClass, update)) << path;
    auto features = Thread<IVUFeatureSymbolTable>(kClsidVUSymbolTable);
    if (!symbol.featureClass || !features) return symbol;
    EXPECT_EQ(S_OK, features->AddFeatureClass(symbol.featureClass.Get(), symbol.featureClass.Get(),
                                              BString(valueField), &symbol.name));
    EXPECT_TRUE(ParseSymbolName(symbol.name.c_str(), &symbol.id));
    return symbol;
}

// The cast is unchecked and holds only for a manager that really is a VUCallbackManager. No
// reference is added, so the result lives no longer than the caller's manager.
inline IVUFeatureIOCallbacks* FeatureIO(IVUCallbackManager* manager) {
    return static_cast<VUCallbackManager*>(manager);
}
inline FeatureReaderState& ReaderOf(IVUCallbackManager* manager) {
    return static_cast<VUCallbackManager*>(manager)->ReaderState();
}

// An empty argument matches on the number alone. Otherwise the message's first argument must be
// equal, and a message without arguments does not match.
inline bool Posted(LONG number, const std::wstring& argument = {}) {
    for (const auto& message : host::TakeThreadMessages())
        if (message.number == number && (argument.empty() || (!message.args.empty() && message.args[0] == argument)))
            return true;
    return false;
}

// One folder for the process's feature files.
inline std::string FeaturePath(const std::string& name) {
    // Made on the first call and shared afterwards, so tests that use the same file name reach the
    // same file.
    static const std::string folder = TempFolder();
    return folder + "/" + name;
}

}  // namespace dalk::test
