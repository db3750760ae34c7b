// The callback manager's symbol methods: deletion, dataset paths and dataset facts.
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/create_instance.h"
#include "tests/callbacks/thread_objects.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {


bool Posted(LONG number) {
    for (const auto& m : dalk::host::TakeThreadMessages())
        if (m.number == number) return true;
    return false;
}

TEST(CallbackManagerSymbols, DeleteAndDatasetInfo) {
    std::thread([] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        auto manager = dalk::ThreadCallbackManager();
        ASSERT_TRUE(symbols && rasters && manager);
        dalk::host::TakeThreadMessages();

        // A name that is no symbol: 10411 and the reported code; for the dataset facts the
        // name is the legacy engine's own path.
        EXPECT_EQ(static_cast<HRESULT>(0x80041098), manager->DeleteDataset(BString(L"__1000777"), 1));
        EXPECT_TRUE(Posted(10411));
        BString path;
        VARIANT_BOOL flag = VARIANT_FALSE;
        ComPtr<IUnknown> dataset;
        EXPECT_EQ(S_OK, manager->GetDatasetInfo(BString(L"/data/grid1"), &path, &flag, &dataset));
        EXPECT_STREQ(L"/data/grid1", path.c_str());
        EXPECT_EQ(VARIANT_TRUE, flag);
        EXPECT_FALSE(dataset);

        // A raster symbol over a GeoTIFF: its dataset is handed out, then deleted.
        const std::string file = dalk::test::TempFolder() + "/deleted.tif";
        {
            auto raster = dalk::test::MakeGeoTiff(file, PT_LONG, 3, 2, {1, 2, 3, 4, 5, 6});
            BString name;
            ASSERT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr, &name));
            ASSERT_EQ(S_OK, manager->GetDatasetInfo(name, &path, &flag, &dataset));
            EXPECT_TRUE(dataset);
            dataset = nullptr;
            ASSERT_TRUE(std::filesystem::exists(file));
            symbols->Clear();
            ASSERT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr, &name));
            raster = {};
            EXPECT_EQ(S_OK, manager->DeleteDataset(name, 1));
        }
        EXPECT_FALSE(std::filesystem::exists(file));
        symbols->Clear();
    }).join();
}

}  // namespace
