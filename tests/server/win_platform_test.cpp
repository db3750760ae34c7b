// The Windows stand-ins the server frame stands on: registry, one-time initialisation,
// process heap, module names and debugger output.
#include "platform/win/debug_output.h"
#include "platform/win/heap.h"
#include "platform/win/initonce.h"
#include "platform/win/module.h"
#include "platform/win/registry.h"
#include "server/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <thread>

namespace {

// Opens or creates a key that the caller must close. It uses EXPECT because the ASSERT macros
// return without a value and so need a void function; after a failure the test goes on with the
// key as it stands.
HKEY Create(HKEY parent, const wchar_t* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, disposition), ERROR_SUCCESS);
    return key;
}

// Writes a string value, with the size in bytes and the terminator counted: "text" takes 5 times
// sizeof(wchar_t). A null name sets the default value.
LONG SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

class RegistryTest : public ::testing::Test {
protected:
    // Keys outlive a single test, so the registry is emptied on both sides of each one.
    void SetUp() override { dalk::win::RegistryClear(); }
    void TearDown() override { dalk::win::RegistryClear(); }
};

TEST_F(RegistryTest, KeysAreCaseInsensitiveAndEnumeratedInOrder) {
    DWORD disposition = 0;
    HKEY key = Create(HKEY_CURRENT_USER, L"Software\\DALK\\Beta", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(key);
    // The same path in another case must open the existing key, not add a second one.
    key = Create(HKEY_CURRENT_USER, L"SOFTWARE\\dalk\\beta", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
    RegCloseKey(Create(HKEY_CURRENT_USER, L"Software\\DALK\\alpha"));

    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\DALK", 0, KEY_READ, &parent), ERROR_SUCCESS);
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[261];
        // Must be set again on every turn. The call replaces the buffer size with the name's
        // length, so after "alpha" it would offer room for 5 characters instead of 261.
        DWORD chars = 261;
        LONG result = RegEnumKeyExW(parent, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(chars, std::wcslen(name));
        names.emplace_back(name);
    }
    // The order ignores case: alpha was created last yet comes first, while by plain character
    // codes "B" (66) would sort before "a" (97).
    EXPECT_EQ(names, (std::vector<std::wstring>{L"alpha", L"Beta"}));  // names as first written
    wchar_t tiny[3];
    DWORD tinyChars = 3;
    // "alpha" needs 6 characters with its terminator, and the buffer has 3.
    EXPECT_EQ(RegEnumKeyExW(parent, 0, tiny, &tinyChars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\DALK"), ERROR_ACCESS_DENIED);  // has subkeys
    EXPECT_EQ(RegDeleteKeyW(parent, L"Beta"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(parent, L"Beta"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(parent);
    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\DALK\\Beta", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ValuesReadBackAndDeletedKeysRefuseWrites) {
    HKEY key = Create(HKEY_LOCAL_MACHINE, L"A\\B");
    ASSERT_EQ(SetText(key, nullptr, L"default"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"Name", L"text"), ERROR_SUCCESS);
    DWORD number = 42;
    ASSERT_EQ(RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    // Without a data buffer the call reports just the type and the size. The name is given in
    // another case than it was written.
    ASSERT_EQ(RegQueryValueExW(key, L"name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 5 * sizeof(wchar_t));
    wchar_t small[2];
    DWORD smallSize = sizeof small;
    // Room for 2 characters is too little for 5. The call fails but still reports the full size,
    // so a caller can allocate and try again.
    EXPECT_EQ(RegQueryValueExW(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(small), &smallSize), ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, size);

    // Key A was never created by name; it came into being as the parent of B. The default value is
    // printed first as @, then the names in order, although Name was written before Count.
    EXPECT_EQ(dalk::win::RegistryDump(HKEY_LOCAL_MACHINE, L"a"),
              "HKEY_LOCAL_MACHINE\\A\n"
              "HKEY_LOCAL_MACHINE\\A\\B\n"
              "  @ = \"default\"\n"
              "  \"Count\" = dword:42\n"
              "  \"Name\" = \"text\"\n");

    EXPECT_EQ(GetRegInt(HKEY_LOCAL_MACHINE, L"A\\B", L"Count", -1), 42);
    ASSERT_EQ(SetText(key, L"Text", L"17"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, L"Bad", L"17x"), ERROR_SUCCESS);
    EXPECT_EQ(GetRegInt(HKEY_LOCAL_MACHINE, L"A\\B", L"Text", -1), 17);
    // Text must be a number to its end: "17" gives 17, but "17x" gives the default and not 17.
    EXPECT_EQ(GetRegInt(HKEY_LOCAL_MACHINE, L"A\\B", L"Bad", -1), -1);
    EXPECT_EQ(GetRegInt(HKEY_LOCAL_MACHINE, L"A\\B", L"Missing", -1), -1);
    EXPECT_EQ(GetRegInt(HKEY_LOCAL_MACHINE, L"A\\Nowhere", L"Count", 3), 3);

    // The key is deleted while its handle is still open; the handle must then refuse writes and
    // still be closed.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, L"Name", L"late"), ERROR_INVALID_HANDLE);  // the handle outlives the key safely
    RegCloseKey(key);
}

TEST(InitOnceTest, OneCallerRunsItOthersWait) {
    INIT_ONCE once;
    std::atomic<int> runs{0};
    std::atomic<int> sawComplete{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < 4; ++index) {
        threads.emplace_back([&] {
            BOOL pending = FALSE;
            ASSERT_TRUE(InitOnceBeginInitialize(&once, 0, &pending, nullptr));
            // Pending is set for the one caller that has to do the work. The others are held in
            // the begin call until it completes.
            if (pending) {
                // Gives the other threads time to arrive while the work is unfinished.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++runs;
                ASSERT_TRUE(InitOnceComplete(&once, 0, nullptr));
            }
            // The counter is raised before the completion call, so a thread let through too early
            // would find 0 here and be missing from the total of 4.
            if (runs.load() == 1) ++sawComplete;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawComplete, 4);  // nobody returned before the initialisation was done

    INIT_ONCE retried;
    BOOL pending = FALSE;
    ASSERT_TRUE(InitOnceBeginInitialize(&retried, 0, &pending, nullptr));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(InitOnceComplete(&retried, INIT_ONCE_INIT_FAILED, nullptr));
    ASSERT_TRUE(InitOnceBeginInitialize(&retried, 0, &pending, nullptr));
    EXPECT_TRUE(pending);  // a failed attempt lets the next caller run it
    EXPECT_TRUE(InitOnceComplete(&retried, 0, nullptr));
    EXPECT_FALSE(InitOnceComplete(&retried, 0, nullptr));  // not in progress any more

    dalk::win::SetInitOnceFailure(true, false);
    // The initialisation is already complete at this point, and the injected failure still comes
    // first.
    EXPECT_FALSE(InitOnceBeginInitialize(&retried, 0, &pending, nullptr));
    EXPECT_TRUE(InitOnceBeginInitialize(&retried, 0, &pending, nullptr));  // one failure only
}

TEST(HeapTest, InjectedFailuresHitOnlyTheCallingThread) {
    HANDLE heap = GetProcessHeap();
    const int64_t live = dalk::win::HeapLiveBlocks();
    {
        // Lets two allocations on this thread succeed and fails the ones after them, resizing
        // included.
        dalk::win::HeapFailureScope afterTwo(2);
        void* a = HeapAlloc(heap, HEAP_ZERO_MEMORY, 16);
        void* b = HeapAlloc(heap, 0, 16);
        EXPECT_NE(a, nullptr);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(HeapAlloc(heap, 0, 16), nullptr);
        EXPECT_EQ(HeapReAlloc(heap, 0, a, 64), nullptr);  // a stays valid
        void* other = nullptr;
        // Another thread allocates while this one is out of allowance, and must succeed.
        std::thread([&] { other = HeapAlloc(heap, 0, 16); }).join();
        EXPECT_NE(other, nullptr);
        // The last of the 16 bytes asked for as zeroed, read after the failed resize to show that
        // the block is intact.
        EXPECT_EQ(static_cast<unsigned char*>(a)[15], 0);
        HeapFree(heap, 0, a);
        HeapFree(heap, 0, b);
        HeapFree(heap, 0, other);
    }
    // The first 8 bytes are allocated without clearing, so their content is unknown. Byte 31 lies
    // in the added part, which the zero flag must clear.
    void* grown = HeapReAlloc(heap, HEAP_ZERO_MEMORY, HeapAlloc(heap, 0, 8), 32);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, grown), 32u);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[31], 0);
    HeapFree(heap, 0, grown);
    // Holds only if every block above was freed, the one from the other thread too.
    EXPECT_EQ(dalk::win::HeapLiveBlocks(), live);
    int notAHeap = 0;
    EXPECT_EQ(HeapAlloc(&notAHeap, 0, 8), nullptr);
}

TEST(ModuleNameTest, LibraryPathComesFromTheLoader) {
    // The address of an exported function tells which loaded module contains it.
    HMODULE module = dalk::win::ModuleFromAddress(reinterpret_cast<const void*>(&DllGetClassObject));
    ASSERT_NE(module, nullptr);
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring text(path, length);
    char library[PATH_MAX];
    // Resolves links and relative parts, so that the build's path can be compared with the
    // loader's.
    ASSERT_NE(realpath(DALK_LIBRARY_PATH, library), nullptr);
    EXPECT_EQ(text, std::wstring(library, library + std::strlen(library)));
    EXPECT_EQ(GetModuleHandleW(L"libdalkOstrelin.so"), module);

    wchar_t cut[8];
    // A path that does not fit is cut: the result equals the buffer size, 8, and the buffer holds
    // 7 characters and the terminator.
    EXPECT_EQ(GetModuleFileNameW(module, cut, 8), 8u);
    EXPECT_EQ(std::wstring(cut), text.substr(0, 7));

    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    // A null module stands for the running executable.
    length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    EXPECT_EQ(std::wstring(path, length), std::wstring(self, self + std::strlen(self)));
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x10), path, MAX_PATH), 0u);
}

TEST(DebugOutputTest, CaptureCollectsTheTexts) {
    dalk::win::DebugOutputCapture capture;
    OutputDebugStringW(L"first\n");
    OutputDebugStringA("second");
    // A null text must be accepted and add nothing to the capture.
    OutputDebugStringW(nullptr);
    EXPECT_EQ(capture.Text(), L"first\nsecond");
}

}  // namespace
