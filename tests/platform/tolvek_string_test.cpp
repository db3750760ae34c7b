/*
 * Checks the text classes and their neighbours: String, BString, Variant, the list types and the
 * string resources. Most checks compare exact text or positions, which count UTF-16 units, while
 * the 8-bit forms are UTF-8 unless a code page says otherwise. Much of the rest concerns odd
 * input: out-of-range indexes, failed conversions and buffers that are too small yield a defined
 * result that the tests pin down.
 */
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/delimited_list.h"
#include "platform/tolvek/resources.h"
#include "platform/tolvek/string.h"
#include "platform/tolvek/string816.h"
#include "platform/tolvek/string_array.h"
#include "platform/tolvek/variant.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TolvekString, SearchCaseAndTrim) {
    String s(L"  Path/To/Raster.TIF \t");
    s.Trim();
    EXPECT_EQ(s, L"Path/To/Raster.TIF");
    // Positions count from the trimmed text: "Path/" fills 0 to 4, so "To" starts at 5 and
    // "Raster" at 8.
    EXPECT_EQ(s.Find(L"To"), 5);
    EXPECT_EQ(s.Find(L"to"), String::npos);
    EXPECT_EQ(s.FindNoCase(L"raster.tif"), 8);
    EXPECT_EQ(s.FindNoCase(L"HTTP://"), String::npos);
    EXPECT_EQ(s.ReverseFind(L'/'), 7);
    EXPECT_EQ(s.Right(3), L"TIF");
    EXPECT_EQ(s.Left(4), L"Path");
    EXPECT_EQ(s.Mid(5, 2), L"To");
    // Asking for more characters than there are returns the whole text.
    EXPECT_EQ(s.Right(99), s);
    EXPECT_EQ(String(L"Größe Ärger").Upper(), L"GRÖßE ÄRGER");  // ß has no one-letter capital
    EXPECT_EQ(String(L"ÉTÉ").Lower(), L"été");
    EXPECT_EQ(String(L"abc").CompareNoCase(L"ABD"), -1);
    EXPECT_TRUE(String(L"Value").EqualsNoCase(L"VALUE"));
    String path(L"a\\b\\c");
    // Replace works in place and returns the number of characters replaced.
    EXPECT_EQ(path.Replace(L'\\', L'/'), 2);
    EXPECT_EQ(path, L"a/b/c");
}

TEST(TolvekString, FormatAndMessages) {
    String s;
    ASSERT_TRUE(s.Format(L"%ls_%d (%.2f)", L"zone", 7, 1.5));
    EXPECT_EQ(s, L"zone_7 (1.50)");
    String big;
    ASSERT_TRUE(big.Format(L"%ls", std::wstring(5000, L'x').c_str()));
    EXPECT_EQ(big.GetLength(), 5000);

    String message;
    // An insert may be used more than once, "!s!" spells out its format and "%%" yields a single
    // percent sign.
    ASSERT_TRUE(message.FormatMessageW(L"Dataset %1 has %2 bands; %1!s! again, 100%%", {L"dem", L"3"}));
    EXPECT_EQ(message, L"Dataset dem has 3 bands; dem again, 100%");
    // The text refers to a third argument but only two are given, so the call fails.
    EXPECT_FALSE(message.FormatMessageW(L"needs %3", {L"a", L"b"}));
}

TEST(TolvekString, NumbersAreLocaleIndependent) {
    // TryAsLong accepts only a plain integer in range, while AsLong is more lenient: "2.75" is cut
    // to 2 and "1e3" gives 1000. "3000000000" exceeds 2147483647 and gives 0. A comma is no
    // decimal sign, so "2,5" fails as a whole and is not read as 2.
    struct Case {
        const wchar_t* text;
        bool isLong;
        int32_t asLong;
        bool isDouble;
        double asDouble;
    } cases[] = {
        {L"42", true, 42, true, 42.0},
        {L" -17 ", true, -17, true, -17.0},
        {L"2.75", false, 2, true, 2.75},
        {L"1e3", false, 1000, true, 1000.0},
        {L"2,5", false, 0, false, 0.0},
        {L"3000000000", false, 0, true, 3e9},
        {L"", false, 0, false, 0.0},
    };
    for (const auto& c : cases) {
        String s(c.text);
        int32_t l = 0;
        double d = 0;
        EXPECT_EQ(s.TryAsLong(&l), c.isLong) << s.ToUtf8();
        EXPECT_EQ(s.AsLong(), c.asLong) << s.ToUtf8();
        EXPECT_EQ(s.TryAsDouble(&d), c.isDouble) << s.ToUtf8();
        EXPECT_EQ(s.AsDouble(), c.asDouble) << s.ToUtf8();
    }
    EXPECT_EQ(String::FromDouble(0.1), L"0.1");
    EXPECT_EQ(String::FromLong(-5), L"-5");
}

TEST(TolvekString, ByteLengthsAndAnsiTruncation) {
    String s(L"a\u00E9\U0001F600");
    EXPECT_EQ(s.GetLength(), 3);
    // The 8-bit form needs 1 + 2 + 4 bytes: cutting at 6 must not split the emoji, and a
    // field as wide as the byte length keeps the whole text.
    EXPECT_EQ(s.GetByteLength(), 1 + 2 + 4);
    String cut = s;
    // The first two characters take 3 bytes and the emoji would end at byte 7, so it is dropped
    // whole and 3 bytes remain.
    cut.AnsiTruncate(6);
    EXPECT_EQ(cut, L"a\u00E9");
    cut = s;
    cut.AnsiTruncate(s.GetByteLength());
    EXPECT_EQ(cut, s);
    EXPECT_EQ(String816Helper::convert(s.c_str()), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(String816Helper::convert("a\xC3\xA9"), L"a\u00E9");
    String816 narrow(L"d\u00E9m");
    EXPECT_STREQ(narrow.c_str(), "d\xC3\xA9m");
}

TEST(BString, OwnsAndHandsOver) {
    // The second argument selects the code page: 0 reads the bytes as UTF-8, so 7 bytes become 6
    // characters, while 1252 reads the single byte E9 below as the same accented letter.
    BString fromNarrow("r\xC3\xA9seau", 0);
    EXPECT_EQ(fromNarrow.Length(), 6u);
    EXPECT_TRUE(fromNarrow == L"r\u00E9seau");
    BString latin1("\xE9", 1252);
    EXPECT_TRUE(latin1 == L"\u00E9");

    BString copy = fromNarrow;
    EXPECT_NE(copy.Get(), fromNarrow.Get());
    // Detach passes ownership to the caller without copying, and Attach takes the same pointer
    // back, so the string is freed only once.
    BSTR taken = copy.Detach();
    EXPECT_EQ(copy.Get(), nullptr);
    copy.Attach(taken);
    EXPECT_EQ(copy.Get(), taken);

    // Address-of frees what is held and lets a callee fill the slot.
    BSTR* slot = &copy;
    EXPECT_EQ(*slot, nullptr);
    *slot = SysAllocString(L"out");
    EXPECT_TRUE(copy == L"out");
    EXPECT_TRUE(copy.Append(L"put"));
    EXPECT_TRUE(copy == L"output");
    // An empty BString holds a null pointer, yet c_str still gives a readable empty string.
    EXPECT_STREQ(BString().c_str(), L"");
}

TEST(TolvekVariant, TypedAccessAndTryChangeType) {
    Variant v(L"2.5");
    EXPECT_EQ(v.AsLong(), 2);
    EXPECT_EQ(v.AsDouble(), 2.5);
    EXPECT_EQ(v.vt, VT_BSTR);  // reads do not change the content
    EXPECT_EQ(v.TryChangeType(VT_R4), S_OK);
    EXPECT_EQ(v.vt, VT_R4);
    EXPECT_EQ(v.fltVal, 2.5f);
    Variant words(L"many");
    // A failed change leaves type and content as they were, so the text can still be read below.
    EXPECT_EQ(words.TryChangeType(VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(words.AsString(), L"many");
    // The argument is the fallback returned when the content cannot be converted.
    EXPECT_EQ(words.AsLong(-9), -9);
    EXPECT_TRUE(Variant(vtMissing).IsMissing());
    EXPECT_TRUE(Variant().IsNullOrEmpty());
    Variant copy = v;
    EXPECT_EQ(copy.fltVal, 2.5f);
}

TEST(TolvekLists, DelimitedListAndStringArray) {
    // Any character of the second argument separates entries. Runs of them count as one and those
    // at either end add nothing, so no empty entries appear.
    DelimitedList list(L"\t VALUE : COUNT\t\tAREA  ", L"\t: ");
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list[0], L"VALUE");
    EXPECT_EQ(list[1], L"COUNT");
    EXPECT_EQ(list[2], L"AREA");
    // An index past the end gives an empty string and no error.
    EXPECT_TRUE(list[3].IsEmpty());
    EXPECT_EQ(DelimitedList(L"::", L":").GetCount(), 0);

    StringArray array{L"one", L"Two"};
    array.Add(L"three");
    EXPECT_EQ(array.GetCount(), 3);
    // The search is case-sensitive unless the second argument is true.
    EXPECT_EQ(array.Find(L"two"), -1);
    EXPECT_EQ(array.Find(L"two", true), 1);
    EXPECT_TRUE(array.RemoveAt(0));
    EXPECT_EQ(array[0], L"Two");
    EXPECT_TRUE(array[5].IsEmpty());
}

TEST(StringResources, KnownIdsAndTruncation) {
    struct Case {
        UINT id;
        const wchar_t* text;
    } cases[] = {{201, L"Do you want to delete the output dataset?"},
                 {202, L"Computing zonal statistics..."},
                 {203, L"Writing zonal statistics raster..."},
                 {204, L"Building zone map from raster..."}};
    HINSTANCE module = DALKLocale::LoadLocalizedRes(nullptr);
    EXPECT_EQ(module, nullptr);
    for (const auto& c : cases) {
        wchar_t buffer[260];
        int n = dalk::LoadStringW(module, c.id, buffer, 260);
        // The returned length leaves out the terminating null.
        EXPECT_EQ(n, static_cast<int>(std::wcslen(c.text)));
        EXPECT_STREQ(buffer, c.text);
    }
    wchar_t small[10];
    // Ten characters hold nine letters and the terminator, so the text is cut after "Computing".
    EXPECT_EQ(dalk::LoadStringW(nullptr, 202, small, 10), 9);
    EXPECT_STREQ(small, L"Computing");
    // An unknown id returns 0 and also empties the buffer, which still held "Computing".
    EXPECT_EQ(dalk::LoadStringW(nullptr, 999, small, 10), 0);
    EXPECT_STREQ(small, L"");
}

}  // namespace

namespace {
TEST(TolvekString, WindowsFormatReadsLongAs32Bits) {
    String s;
    int32_t band = 3;
    // In Windows wide formats %s takes a wide string and %ld a 32-bit value. Standard wprintf
    // reads %s as narrow text and, where long has 64 bits, %ld as 64 bits, so these arguments
    // would not match it.
    ASSERT_TRUE(s.FormatWindows(L"%s%sBand_%ld)", L"c:/ws/", L"dem(", band));
    EXPECT_EQ(s, L"c:/ws/dem(Band_3)");
}
}  // namespace
