// A statement fixture with the thread's symbol table and callback manager and the legacy
// call tables installed, so that the engine reaches "__<id>" names through the callbacks;
// helpers register inputs and outputs as symbols. Used by the statement tests on symbols.
#pragma once

#include "callbacks/symtbl_callbacks.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/legacy/engine_fixture.h"

#include <string>

class SymbolStatementTest : public dalk::enginetest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        dalk::InstallLegacyEngineHooks();
        symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        manager = Thread<IVUCallbackManager>(dalk::kClsidVUCallbackManager);
        ASSERT_TRUE(symbols && rasters && manager);
    }
    void TearDown() override {
        if (symbols) symbols->Clear();
        manager = nullptr;
        rasters = nullptr;
        symbols = nullptr;
        EngineTest::TearDown();
        RestoreLibraryHooks();
    }
    // Registers the raster dataset at path as a symbol; returns "__<id>".
    std::string AddInput(const std::string& path) {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &dataset));
        if (!dataset) return {};
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        BString name;
        EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), nullptr, nullptr, &name));
        return String816Helper::convert(name.c_str());
    }
    std::string AddOutput(IWorkspace* workspace, const std::string& name) {
        BString symbol;
        dalk::VariantHolder none;
        EXPECT_EQ(S_OK, rasters->AddRaster(workspace, BString(name.c_str()), 1, -1, none, &symbol));
        return String816Helper::convert(symbol.c_str());
    }
    // The dataset that a statement made for an output symbol (null when none).
    ComPtr<IUnknown> OutputObject(const std::string& symbol) {
        LONG kind = dalk::kSymbolRaster, index = -1;
        ComPtr<IUnknown> object;
        EXPECT_EQ(S_OK, symbols->Find(BString(symbol.c_str()), &kind, &index));
        if (index >= 0) symbols->GetObjectAt(index, dalk::kSymbolRaster, &object);
        return object;
    }
    ComPtr<IVUSymbolTable> symbols;
    ComPtr<IVURasterSymbolTable> rasters;
    ComPtr<IVUCallbackManager> manager;
};
