// Class files and VALUE/LABEL tables as class information: each kind read back through the
// class-information interfaces, every broken file refused with its reason, and no text at
// all that crashes the reader.
#include "platform/host/class_info.h"

#include "platform/com/bstr.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using dalk::host::ClassInfoData;

// True only when the query both succeeds and hands out a pointer, so an object that reports
// success with null counts as not answering. The ComPtr drops the reference again on return,
// leaving the object's count as it was.
template <class I>
bool Answers(IUnknown* object) {
    ComPtr<I> found;
    return SUCCEEDED(object->QueryInterface(uuidof<I>(), found.AsVoid())) && found;
}

// What the interfaces tell of a class information: per class its values and label.
struct Seen {
    std::wstring field;
    bool hasValues = false;
    std::vector<std::vector<double>> values;
    std::vector<std::wstring> labels, texts;
};

// Reads a class information through its interfaces alone, the way a client would. The checks are
// EXPECTs, so a failing call is reported and the walk goes on with the defaults, and several
// faults can show in one run.
Seen Look(IRasterColorizerClassInfo* info) {
    Seen seen;
    BString field;
    EXPECT_EQ(S_OK, info->get_ValueField(&field));
    seen.field = field.c_str();
    VARIANT_BOOL has = VARIANT_FALSE;
    EXPECT_EQ(S_OK, info->get_HasValues(&has));
    seen.hasValues = has == VARIANT_TRUE;
    LONG count = 0;
    EXPECT_EQ(S_OK, info->get_ClassCount(&count));
    ComPtr<ILabelledUniqueValues> unique;
    ComPtr<ILabelledClasses> classes;
    // Neither result is checked here: a pointer left null is how the loop below tells which kind
    // of label the object offers.
    info->QueryInterface(uuidof<ILabelledUniqueValues>(), unique.AsVoid());
    info->QueryInterface(uuidof<ILabelledClasses>(), classes.AsVoid());
    for (LONG i = 0; i < count; ++i) {
        LONG n = 0;
        EXPECT_EQ(S_OK, info->get_ValueCount(i, &n));
        // The entry gets its full size first, so get_Value can write straight into its slot. A
        // class with no values still adds an empty entry, which keeps values, labels and texts
        // parallel by class index.
        seen.values.emplace_back(size_t(n));
        for (LONG k = 0; k < n; ++k) EXPECT_EQ(S_OK, info->get_Value(i, k, &seen.values.back()[size_t(k)]));
        BString label, text;
        if (unique) {
            // Labels of unique values are addressed by heading and then by class; the classes are
            // all read under heading 0.
            EXPECT_EQ(S_OK, unique->get_HeadingLabel(0, i, &label));
        } else if (classes) {
            EXPECT_EQ(S_OK, classes->get_ClassLabel(i, &label));
        }
        // Asked of each class whatever the kind, so numeric classes and breaks must answer with
        // S_OK too.
        EXPECT_EQ(S_OK, info->get_TextValue(i, &text));
        seen.labels.emplace_back(label.c_str());
        seen.texts.emplace_back(text.c_str());
    }
    double ignored = 0;
    // count is one past the last class, so each object that comes through here is also checked for
    // refusing an index out of range. With no classes at all this asks for class 0.
    EXPECT_EQ(E_INVALIDARG, info->get_Value(count, 0, &ignored));
    return seen;
}

// For texts that are meant to be valid. A refusal is reported with the parser's reason but does
// not stop the test, which then goes on with whatever data holds.
ComPtr<IRasterColorizerClassInfo> Parse(const std::string& text) {
    ClassInfoData data;
    std::string error;
    EXPECT_EQ(S_OK, dalk::host::ParseClassFile(text, data, error)) << error;
    return dalk::host::CreateClassInfo(std::move(data));
}

TEST(ClassFile, EachKindReadsBackThroughItsInterfaces) {
    {
        // One text covers the loose parts of the format: a comment and a blank line before the
        // kind, a lower-case keyword, mixed line ends and spaces around a row. The label "oak
        // wood" keeps its inner space and loses the trailing one, and -2, which has no label, is
        // labelled by its own value.
        auto info = Parse("# landcover\r\n\r\nunique CODE\r\n 7   oak wood \r\n-2\n3.5 wet\n");
        EXPECT_TRUE(Answers<IUniqueValueClassInfo>(info.Get()));
        EXPECT_TRUE(Answers<ILabelledUniqueValues>(info.Get()));
        EXPECT_FALSE(Answers<IClassifiedClassInfo>(info.Get()));
        EXPECT_FALSE(Answers<IValueModeClassInfo>(info.Get()));
        const Seen seen = Look(info.Get());
        EXPECT_EQ(L"CODE", seen.field);
        EXPECT_TRUE(seen.hasValues);
        EXPECT_EQ((std::vector<std::vector<double>>{{7}, {-2}, {3.5}}), seen.values);
        EXPECT_EQ((std::vector<std::wstring>{L"oak wood", L"-2", L"wet"}), seen.labels);
    }
    {
        // Rows that start with no number make text classes: the first word is the value and the
        // rest the label, so "Oak broad leaf" splits into "Oak" and "broad leaf". "Pine" alone
        // serves as both.
        const Seen seen = Look(Parse("UNIQUE\nOak broad leaf\nPine\n").Get());
        EXPECT_FALSE(seen.hasValues);
        EXPECT_EQ((std::vector<std::wstring>{L"Oak", L"Pine"}), seen.texts);
        EXPECT_EQ((std::vector<std::wstring>{L"broad leaf", L"Pine"}), seen.labels);
    }
    {
        // The two breaks share the edge 10, which is no overlap. Each class reads back as two
        // values, low and then high, and the break without a label gets one made from them, "10 -
        // 25.5".
        auto info = Parse("CLASSIFIED\n0 10 low\n10 25.5\n");
        EXPECT_TRUE(Answers<IClassifiedClassInfo>(info.Get()));
        EXPECT_TRUE(Answers<ILabelledClasses>(info.Get()));
        EXPECT_FALSE(Answers<IUniqueValueClassInfo>(info.Get()));
        const Seen seen = Look(info.Get());
        EXPECT_TRUE(seen.hasValues);
        EXPECT_EQ((std::vector<std::vector<double>>{{0, 10}, {10, 25.5}}), seen.values);
        EXPECT_EQ((std::vector<std::wstring>{L"low", L"10 - 25.5"}), seen.labels);
    }
    {
        // The kind alone, in mixed case and without a line end, is a complete file. It has no
        // classes, so the loop in Look never runs.
        auto info = Parse("Stretched");
        EXPECT_TRUE(Answers<IValueModeClassInfo>(info.Get()));
        EXPECT_FALSE(Answers<IUniqueValueClassInfo>(info.Get()));
        EXPECT_FALSE(Answers<IClassifiedClassInfo>(info.Get()));
        EXPECT_TRUE(Look(info.Get()).values.empty());
    }
}

TEST(ClassFile, BrokenFilesAreRefusedWithTheirReason) {
    std::string manyClasses = "UNIQUE\n";
    // The bound is inclusive, which makes one class more than the limit. The numbers all differ,
    // so the duplicate check cannot refuse the text before the limit does.
    for (size_t i = 0; i <= dalk::host::kClassFileMaxClasses; ++i) manyClasses += std::to_string(i) + "\n";
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "names no kind"},
        {"# only a comment\n\n", "names no kind"},
        {"RAMP\n1 a\n", "line 1: the first line names the kind"},
        {"UNIQUE A B\n1 a\n", "line 1: a kind takes at most a field name"},
        {"STRETCHED F\n", "STRETCHED takes no field"},
        {"STRETCHED\n1 2\n", "line 2: STRETCHED holds no classes"},
        {"UNIQUE\n", "holds no classes"},
        {"UNIQUE\n1 a\n1.0 b\n", "line 3: the value is listed twice"},
        {"UNIQUE\noak\nOAK\n", "line 3: the value is listed twice"},
        {"UNIQUE\n1 a\noak\n", "line 3: unique values are all numbers or all texts"},
        {"UNIQUE\n3e9\n", "line 2: the value is past 32 bits"},
        {"CLASSIFIED\n0 10\n20 10\n", "line 3: the break's low is above its high"},
        {"CLASSIFIED\n0 10\n5 20\n", "line 3: the breaks overlap or are out of order"},
        {"CLASSIFIED\n0 x\n", "line 2: a break is LOW HIGH"},
        {"CLASSIFIED\nnan 1\n", "line 2: a break is LOW HIGH"},
        {"CLASSIFIED\n0 inf\n", "line 2: a break is LOW HIGH"},
        {"CLASSIFIED\n0\n", "line 2: a break is LOW HIGH"},
        {"CLASSIFIED\n0 1e10\n", "line 2: the break is past 32 bits"},
        {"UNIQUE\n1 " + std::string(dalk::host::kClassFileMaxLine, 'a') + "\n", "line 2: the line is longer than"},
        {std::string("UNIQUE\n1 a\0b\n", 13), "the file is no text"},
        {manyClasses, "more than 65536 classes"},
        {std::string(dalk::host::kClassFileMaxBytes + 1, ' '), "the file is larger than"},
    };
    for (const auto& c : cases) {
        ClassInfoData data;
        std::string error;
        EXPECT_EQ(E_INVALIDARG, dalk::host::ParseClassFile(c.text, data, error)) << c.reason;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
        EXPECT_TRUE(data.classes.empty());
    }
    ComPtr<IRasterColorizerClassInfo> info;
    std::string error;
    // A file that cannot be opened gives E_FAIL, which a caller can tell from the E_INVALIDARG of
    // bad content.
    EXPECT_EQ(E_FAIL, dalk::host::ReadClassFile("/nonexistent/classes.txt", info, error));
    EXPECT_FALSE(info);
    EXPECT_NE(std::string::npos, error.find("cannot open"));
}

// Texts of the file's own words and bytes in any order: each is read or refused, never more.
TEST(ClassFile, NoTextCrashesTheReader) {
    // The byte 0xff never occurs in UTF-8 and 0xc3 needs a following byte, so both can make the
    // text malformed. The zero byte is built by count, since the literal "\0" would convert to an
    // empty string.
    const std::vector<std::string> words = {"UNIQUE", "CLASSIFIED", "STRETCHED", "1", "-2.5", "1e308", "nan", "x",
                                            " ", "\t", "\n", "\r\n", "#", "\xff", "\xc3", std::string(1, '\0')};
    // The fixed seed gives the same sequence on each run, so a failing text can be produced again.
    std::mt19937 random(12345);
    for (int run = 0; run < 3000; ++run) {
        std::string text;
        // Gives 0 to 39 pieces, so the empty text can come up as well.
        const int pieces = int(random() % 40);
        for (int p = 0; p < pieces; ++p) text += words[random() % words.size()];
        ClassInfoData data;
        std::string error;
        const HRESULT hr = dalk::host::ParseClassFile(text, data, error);
        ASSERT_TRUE(hr == S_OK || hr == E_INVALIDARG) << text;
        if (hr == S_OK) {
            // Comparing two truths for difference: a stretched result must have no classes, and a
            // result of another kind must have at least one.
            EXPECT_NE(ClassInfoData::Kind::Stretched == data.kind, !data.classes.empty()) << text;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// A VALUE/LABEL table: unique classes in value order, the first row of a value kept; a
// VALUE that is no whole number or a table without LABEL is refused.
TEST(ClassFile, AValueLabelTableIsUniqueClassInformation) {
    ComPtr<IRasterColorizerClassInfo> info;
    std::string error;
    // The rows are out of order on purpose. The one with a null VALUE gives no class and no error,
    // and the second 9 is dropped with its label "again", so four rows leave two classes.
    auto table = dalk::test::MakeTable("VALUE:int, LABEL:text(8)\n9, nine\n2, two\nnull, none\n9, again");
    ASSERT_EQ(S_OK, dalk::host::ClassInfoFromTable(table.Get(), info, error)) << error;
    EXPECT_TRUE(Answers<IUniqueValueClassInfo>(info.Get()));
    const Seen seen = Look(info.Get());
    EXPECT_EQ((std::vector<std::vector<double>>{{2}, {9}}), seen.values);
    EXPECT_EQ((std::vector<std::wstring>{L"two", L"nine"}), seen.labels);
    // The last literal has both columns but no rows, and that is refused too.
    for (const char* literal : {"VALUE:double, LABEL:text(8)\n2.5, a", "VALUE:int, NAME:text(8)\n1, a",
                                "VALUE:int, LABEL:text(8)"}) {
        EXPECT_EQ(E_INVALIDARG, dalk::host::ClassInfoFromTable(dalk::test::MakeTable(literal).Get(), info, error))
            << literal;
        // On the first pass info still holds the object of the good table, so this also shows that
        // a refusal clears what the caller passed in.
        EXPECT_FALSE(info);
    }
}

}  // namespace
