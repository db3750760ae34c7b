#include "engine/info_name.h"

#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "server/class_map.h"
#include "server/module.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(GenerateInfoName, NamesInTheWorkspaceOfTheStatementThroughSlotZero) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK, DllGetClassObject(dalk::kClsidGridEngine, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory)));
    factory->Release();
    auto hook = GridIoSlot<dravis_slots::kGenerateInfoName>();
    ASSERT_TRUE(hook);

    const std::string busy = dalk::test::TempFolder(), empty = dalk::test::TempFolder();
    for (int taken = 0; taken < 3; ++taken) {
        char name[260] = {};
        ASSERT_EQ(0, gennamC(busy.c_str(), "zt", name, 1));
        std::ofstream(std::filesystem::path(busy) / std::filesystem::path(name).filename()) << "x";
    }
    std::string names[2];
    int n = 0;
    for (const std::string& folder : {busy, empty}) {
        dalk::SetInfoNameWorkspace(folder.c_str());
        EXPECT_EQ(folder, dalk::InfoNameWorkspace());
        char got[260] = {}, expected[260] = {};
        EXPECT_EQ(0, hook("zt", got));
        ASSERT_EQ(0, gennamC(folder.c_str(), "zt", expected, 1));
        EXPECT_STREQ(got, expected) << folder;
        names[n++] = got;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / std::filesystem::path(got).filename())) << got;
    }
    EXPECT_NE(names[0], names[1]);  // the hook read the workspace set at the time of the call
    // No name can be made: the failure shows, and no stale text is left for a name.
    char refused[260] = "stale";
    EXPECT_EQ(-1, hook("a/b", refused));
    EXPECT_STREQ(refused, "");
    // A directory that does not fit is refused, not cut into another directory's name.
    const std::string kept = dalk::InfoNameWorkspace();
    for (size_t size : {size_t(260), size_t(400)}) {
        EXPECT_FALSE(dalk::SetInfoNameWorkspace(std::string(size, 'd').c_str())) << size;
        EXPECT_EQ(kept, dalk::CopyInfoNameWorkspace());
    }
    EXPECT_TRUE(dalk::SetInfoNameWorkspace(std::string(259, 'd').c_str()));
    EXPECT_EQ(std::string(259, 'd'), dalk::CopyInfoNameWorkspace());
    dalk::SetInfoNameWorkspace(nullptr);
    EXPECT_STREQ(dalk::InfoNameWorkspace(), "");
}

}  // namespace
