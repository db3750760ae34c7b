/*
 * Checks what the server writes to and removes from HKEY_CLASSES_ROOT, along with the helpers for
 * tree deletion, path mapping and CLSID text. Registration walks the class map row by row, and the
 * tests read single values back or compare a dump of the whole tree. The registry content is
 * shared state, so the fixture empties it before and after each test. A forced create failure
 * stays active until it is replaced by null.
 */
#include "platform/tolvek/resources.h"
#include "platform/win/module.h"
#include "platform/win/registry.h"
#include "server/module.h"
#include "server/registration.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

// A missing value gives a marker text, so it cannot be mistaken for one that exists and is empty.
std::wstring Read(const std::wstring& path, const std::wstring& name = L"") {
    std::wstring value;
    return dalk::win::RegReadString(HKEY_CLASSES_ROOT, path, name, &value) ? value : L"<missing>";
}

bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Widens char by char, which is enough for ASCII paths only.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { dalk::win::RegistryClear(); }
    void TearDown() override {
        // Removed here as well, so that a test which stops early cannot leave the failure switched
        // on for the next one.
        dalk::win::SetRegistryCreateFailure(nullptr);
        dalk::win::RegistryClear();
    }
};

TEST_F(RegistrationTest, RegistersTheClassKeysProgIdsAndCategory) {
    ASSERT_EQ(dalkDllRegisterServer(), S_OK);
    const std::wstring clsidKey = L"CLSID\\{2AC2D4F1-3473-11D1-9528-080009EE9609}";
    EXPECT_EQ(Read(clsidKey), L"dalkOstrelin.GridEngine");
    char library[PATH_MAX];
    // The registered path is compared in its resolved form: absolute and with links followed.
    // realpath needs a buffer of PATH_MAX for this.
    ASSERT_NE(realpath(DALK_LIBRARY_PATH, library), nullptr);
    EXPECT_EQ(Read(clsidKey + L"\\InprocServer32"), Widen(library));
    EXPECT_EQ(Read(clsidKey + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
    EXPECT_EQ(Read(clsidKey + L"\\ProgID"), L"dalkOstrelin.GridEngine.1");
    EXPECT_EQ(Read(clsidKey + L"\\VersionIndependentProgID"), L"dalkOstrelin.GridEngine");
    EXPECT_EQ(Read(clsidKey + L"\\TypeLib"), L"{6EF6AFBE-B700-4107-90AC-E7822046D052}");
    EXPECT_TRUE(KeyExists(clsidKey + L"\\Implemented Categories\\{40FC6ED5-2438-11CF-A3DB-080036F12502}"));
    EXPECT_FALSE(KeyExists(clsidKey + L"\\ExtendedErrors"));
    EXPECT_EQ(Read(L"dalkOstrelin.GridEngine"), L"dalkOstrelin.GridEngine");
    EXPECT_EQ(Read(L"dalkOstrelin.GridEngine\\CLSID"), L"{2AC2D4F1-3473-11D1-9528-080009EE9609}");
    EXPECT_EQ(Read(L"dalkOstrelin.GridEngine\\CurVer"), L"dalkOstrelin.GridEngine.1");
    EXPECT_EQ(Read(L"dalkOstrelin.GridEngine.1"), L"dalkOstrelin.GridEngine");
    EXPECT_EQ(Read(L"dalkOstrelin.GridEngine.1\\CLSID"), L"{2AC2D4F1-3473-11D1-9528-080009EE9609}");

    // Every row is written, with its own name.
    for (const dalk::ClassObjectMapEntry* row = dalk::ClassObjectMap(); row->className; ++row) {
        // The text takes 38 characters and a terminator, so 40 is enough.
        wchar_t text[40];
        ASSERT_GT(dalk::server::FormatClsidText(*row->pclsid, text, 40), 0);
        EXPECT_EQ(Read(std::wstring(L"CLSID\\") + text), std::wstring(L"dalkOstrelin.") + row->className);
    }
}

TEST_F(RegistrationTest, RegisteringTwiceGivesTheSameTreeAndUnregisterRemovesIt) {
    ASSERT_EQ(dalkDllRegisterServer(), S_OK);
    // The dump covers the whole tree, so a key or value added by the second registration would
    // show up.
    const std::string once = dalk::win::RegistryDump(HKEY_CLASSES_ROOT);
    ASSERT_EQ(dalkDllRegisterServer(), S_OK);
    EXPECT_EQ(dalk::win::RegistryDump(HKEY_CLASSES_ROOT), once);

    ASSERT_EQ(dalkDllUnregisterServer(), S_OK);
    EXPECT_FALSE(KeyExists(L"CLSID\\{2AC2D4F1-3473-11D1-9528-080009EE9609}"));
    EXPECT_FALSE(KeyExists(L"dalkOstrelin.GridEngine"));
    EXPECT_FALSE(KeyExists(L"dalkOstrelin.GridEngine.1"));
    // Only the emptied parents remain.
    EXPECT_EQ(dalk::win::RegistryDump(HKEY_CLASSES_ROOT), "HKEY_CLASSES_ROOT\nHKEY_CLASSES_ROOT\\CLSID\n");
    // Keys that are already gone do not count as a failure.
    EXPECT_EQ(dalkDllUnregisterServer(), S_OK);  // nothing registered any more
}

TEST_F(RegistrationTest, FailureStopsAtTheFailingClass) {
    // The ProgID key of the eighth row (RasterSub) cannot be created.
    dalk::win::SetRegistryCreateFailure(
        [](const std::wstring& path) { return path == L"HKEY_CLASSES_ROOT\\dalkOstrelin.RasterSub"; });
    EXPECT_EQ(dalkDllRegisterServer(), dalk::server::SELFREG_E_CLASS);
    dalk::win::SetRegistryCreateFailure(nullptr);
    const dalk::ClassObjectMapEntry* map = dalk::ClassObjectMap();
    // Rows 0 to 6 are complete and stay, as nothing is rolled back. Row 7 has its CLSID key but no
    // ProgID keys, and from row 8 on nothing was written.
    for (int row = 0; row < 18; ++row) {
        wchar_t text[40];
        dalk::server::FormatClsidText(*map[row].pclsid, text, 40);
        std::wstring progId = std::wstring(L"dalkOstrelin.") + map[row].className;
        EXPECT_EQ(KeyExists(progId + L".1"), row < 7) << row;
        EXPECT_EQ(KeyExists(std::wstring(L"CLSID\\") + text), row <= 7) << row;  // its CLSID key came first
    }
}

TEST_F(RegistrationTest, StandardEntryPointsDoNothing) {
    // These two report success without touching the registry; the dalk-prefixed entry points do
    // the actual work.
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(dalk::win::RegistryDump(HKEY_CLASSES_ROOT), "HKEY_CLASSES_ROOT\n");
}

TEST_F(RegistrationTest, DeleteRegistryTreeRemovesEveryLevel) {
    HKEY key = nullptr;
    // Keys in between are created along the way, so these paths give a tree four levels deep with
    // several branches.
    for (const wchar_t* path : {L"Top\\A\\B\\C", L"Top\\A\\D", L"Top\\E"}) {
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // A neighbour whose name merely begins with "Top" would be lost if keys were matched by prefix
    // and not by whole name.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Topper", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(dalk::server::DeleteRegistryTree(HKEY_CLASSES_ROOT, L"Top"));
    EXPECT_EQ(dalk::win::RegistryDump(HKEY_CLASSES_ROOT), "HKEY_CLASSES_ROOT\nHKEY_CLASSES_ROOT\\Topper\n");
    // A key that no longer exists gives false, unlike unregistering twice, which still succeeds.
    EXPECT_FALSE(dalk::server::DeleteRegistryTree(HKEY_CLASSES_ROOT, L"Top"));
}

TEST_F(RegistrationTest, PathMappingOnlyTouchesTheInstallationPrefix) {
    wchar_t out[512];
    // False means that nothing was mapped, yet the buffer still receives the unchanged path.
    EXPECT_FALSE(dalk::server::MapDalkRegistryPath(L"CLSID\\{X}", out, 512));
    EXPECT_STREQ(out, L"CLSID\\{X}");
    ASSERT_TRUE(dalk::server::MapDalkRegistryPath(L"software\\dalk\\Settings", out, 512));
    String product, version, folder;
    ASSERT_EQ(DALKSxS::GetCurrentInstallation(&product, &version, &folder), S_OK);
    // Product and version are joined without a separator and inserted after the prefix. With
    // product "P" and version "1", the result would be software\dalk\P1\Settings.
    EXPECT_EQ(std::wstring(out), std::wstring(L"software\\dalk\\") + product.c_str() + version.c_str() + L"\\Settings");
    // The prefix matches in either case and with a leading backslash, and the caller's spelling is
    // kept. A path that ends at the prefix gets the extra part appended.
    ASSERT_TRUE(dalk::server::MapDalkRegistryPath(L"\\SOFTWARE\\DALK", out, 512));
    EXPECT_EQ(std::wstring(out), std::wstring(L"\\SOFTWARE\\DALK\\") + product.c_str() + version.c_str());
}

TEST_F(RegistrationTest, ClsidTextIsUpperCaseWithBraces) {
    wchar_t out[40];
    const CLSID clsid = dalk::ParseGuid("{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}");
    // 32 hex digits, 4 hyphens and 2 braces make 38; the terminator is not counted.
    EXPECT_EQ(dalk::server::FormatClsidText(clsid, out, 40), 38);
    EXPECT_STREQ(out, L"{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}");
    // A buffer of 38 has no room for the terminator, so the call answers 0 instead of a shortened
    // text.
    EXPECT_EQ(dalk::server::FormatClsidText(clsid, out, 38), 0);
}

}  // namespace
