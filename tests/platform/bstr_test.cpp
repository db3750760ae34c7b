/*
 * Checks the COM text helpers against values worked out by hand: counted strings, UTF-8 and UTF-16
 * conversion, GUID text and ProgID lookup. The expected sizes rest on a wide character holding a
 * whole code point, so one wide character can stand for two UTF-16 units. Strings and buffers that
 * the calls allocate are freed by the test that asked for them. The ProgID test also writes to the
 * shared classes root, so it first expects the class to be absent and deletes its key at the end.
 */
#include "platform/com/bstr.h"
#include "platform/com/guid_text.h"
#include "platform/com/memory.h"
#include "platform/com/progid.h"
#include "platform/com/stream.h"
#include "platform/com/utf16.h"
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

TEST(Bstr, LengthsCountWideCharactersAndUtf16Bytes) {
    // U+1F600 needs a surrogate pair in UTF-16: 4 bytes, where 'a' and 'b' need 2 each.
    const wchar_t text[] = L"a\U0001F600b";
    BSTR b = SysAllocString(text);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    // Three wide characters give 8 bytes here, because the byte length is that of the UTF-16 form,
    // not the length times sizeof(wchar_t).
    EXPECT_EQ(SysStringByteLen(b), 2u + 4u + 2u);
    EXPECT_EQ(b[3], L'\0');
    SysFreeString(b);

    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(Bstr, EmbeddedNulsAndReallocation) {
    const wchar_t parts[] = {L'x', L'\0', L'y'};
    BSTR b = SysAllocStringLen(parts, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    // Reading past the embedded NUL shows that the copy went by the given count and did not stop
    // at index 1.
    EXPECT_EQ(b[2], L'y');
    // Reallocating from the string's own tail must copy before freeing.
    ASSERT_TRUE(SysReAllocString(&b, b + 2));
    EXPECT_EQ(std::wstring(b), L"y");
    // With a null source there is nothing to copy, so only the length is set and the first
    // character is expected to be zero.
    ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 2));
    EXPECT_EQ(SysStringLen(b), 2u);
    EXPECT_EQ(b[0], L'\0');
    SysFreeString(b);
}

TEST(Utf16, ConversionsRoundTripAndReplaceMalformedInput) {
    const std::wstring wide = L"Zone \u00E9\u4E2D\U0001F600";
    std::u16string utf16 = dalk::WideToUtf16(wide);
    ASSERT_EQ(utf16.size(), dalk::Utf16Length(wide));
    EXPECT_EQ(utf16.size(), 5u + 1 + 1 + 2);
    // The surrogate pair of U+1F600 by the UTF-16 formula.
    char32_t offset = 0x1F600 - 0x10000;
    // The offset is 0xF600: its upper bits 0x3D give 0xD83D, and its low ten bits 0x200 give
    // 0xDE00 on the next line.
    EXPECT_EQ(utf16[7], static_cast<char16_t>(0xD800 + (offset >> 10)));
    EXPECT_EQ(utf16[8], static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    EXPECT_EQ(dalk::Utf16ToWide(utf16), wide);

    std::string utf8 = dalk::WideToUtf8(wide);
    EXPECT_EQ(utf8.size(), dalk::Utf8ByteLength(wide));
    EXPECT_EQ(utf8.size(), 5u + 2 + 3 + 4);
    EXPECT_EQ(dalk::Utf8ToWide(utf8), wide);

    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(dalk::Utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(dalk::Utf8ToWide("\xC3"), L"\uFFFD");           // cut off
    EXPECT_EQ(dalk::Utf8ToWide("\xC0\xAF"), L"\uFFFD");       // overlong
    EXPECT_EQ(dalk::Utf16ToWide(u"\xD800x"), L"\uFFFDx");     // lone surrogate
}

TEST(GuidText, FormatsUpperCaseAndParsesEitherCase) {
    wchar_t buffer[39];
    ASSERT_EQ(StringFromGUID2(uuidof<IStream>(), buffer, 39), 39);
    EXPECT_STREQ(buffer, L"{0000000C-0000-0000-C000-000000000046}");
    // The text takes 38 characters plus a NUL, so 38 slots are one too few and the result is 0.
    EXPECT_EQ(StringFromGUID2(uuidof<IStream>(), buffer, 38), 0);

    CLSID parsed{};
    ASSERT_EQ(CLSIDFromString(L"{df0b3d60-548f-101b-8e65-08002b2bd119}", &parsed), S_OK);
    EXPECT_EQ(parsed, dalk::ParseGuid("{DF0B3D60-548F-101B-8E65-08002B2BD119}"));
    // One digit short here, a non-hex digit on the next line; both must be refused, not partly
    // parsed.
    EXPECT_EQ(CLSIDFromString(L"{DF0B3D60-548F-101B-8E65-08002B2BD11}", &parsed), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromString(L"{DF0B3D60-548F-101B-8E65-08002B2BD11G}", &parsed), CO_E_CLASSSTRING);
    IID iid{};
    EXPECT_EQ(IIDFromString(L"{DF0B3D60_548F-101B-8E65-08002B2BD119}", &iid), E_INVALIDARG);

    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(parsed, &allocated), S_OK);
    EXPECT_EQ(dalk::GuidToString(parsed), allocated);
    CoTaskMemFree(allocated);
}

TEST(ProgId, ReadsTheClassesRoot) {
    const CLSID clsid = dalk::ParseGuid("{6A1E0F3B-1C2D-4E5F-8091-A2B3C4D5E6F7}");
    const std::wstring key = L"CLSID\\" + dalk::GuidToString(clsid) + L"\\ProgID";
    LPOLESTR progId = nullptr;
    EXPECT_EQ(ProgIDFromCLSID(clsid, &progId), REGDB_E_CLASSNOTREG);

    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
              ERROR_SUCCESS);
    const wchar_t name[] = L"Dalk.TestClass.1";
    // The null name selects the key's default value, and sizeof counts bytes including the
    // terminating NUL.
    ASSERT_EQ(RegSetValueExW(created, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name), ERROR_SUCCESS);
    RegCloseKey(created);

    ASSERT_EQ(ProgIDFromCLSID(clsid, &progId), S_OK);
    EXPECT_STREQ(progId, name);
    CoTaskMemFree(progId);

    // No "<ProgID>\CLSID" key was written: the lookup falls back to the class entries.
    CLSID found{};
    ASSERT_EQ(CLSIDFromProgID(L"dalk.testclass.1", &found), S_OK);
    EXPECT_EQ(found, clsid);
    // CLSIDFromString takes a ProgID as well as the braced form.
    ASSERT_EQ(CLSIDFromString(L"Dalk.TestClass.1", &found), S_OK);
    EXPECT_EQ(found, clsid);
    EXPECT_EQ(CLSIDFromProgID(L"Dalk.Nothing", &found), CO_E_CLASSSTRING);

    RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
}

}  // namespace
