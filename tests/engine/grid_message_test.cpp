/*
 * Sends messages to the calling thread's collector, either through the legacy call-table slots or
 * through its COM methods, and reads back the joined text, the highest severity and the syntax and
 * memory flags. Arguments are queued first and used by the next message that is accepted, so the
 * order of calls matters. The collector is shared by all tests on a thread, which is why the
 * fixture clears it before and after each one. Further tests cover legacy text still pending
 * outside the collector, one collector per thread, and symbol names shown as dataset names.
 */
#include "engine/grid_message.h"

#include "engine/vu_symbol_table.h"
#include "tests/support/host_rasters.h"
#include "platform/tolvek/string816.h"

#include "platform/host/message_channel.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/lumbro/lumbro_state.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "server/module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace dravis_slots;
using dalk::host::MessageText;

// The first class request fills the hook slots, as in a host.
void StartLibrary() {
    IClassFactory* factory = nullptr;
    // The factory itself is not needed; it is requested for its side effect and released at once.
    ASSERT_EQ(S_OK, DllGetClassObject(dalk::kClsidGridMessage, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory)));
    factory->Release();
}

ComPtr<IGridMessage2> Collector() {
    ComPtr<IGridMessage2> collector;
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and a null
    // pointer goes back; SetUp stops the test on it.
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidGridMessage, nullptr, 23, uuidof<IGridMessage2>(), collector.AsVoid()));
    return collector;
}

std::wstring Replace(std::wstring text, const std::wstring& from, const std::wstring& to) {
    // Only the first occurrence is replaced, and a text without the searched part comes back
    // unchanged.
    size_t at = text.find(from);
    if (at != std::wstring::npos) text.replace(at, from.size(), to);
    return text;
}

// The severity and the syntax flag start at -1, which no test expects of them, so an output that
// was never written shows up as a mismatch.
struct Collected {
    std::wstring text;
    LONG highest = -1;
    SHORT syntax = -1;
    SHORT memory = -1;
};

// A minimum of 0 takes in information, warnings and errors alike. The memory flag is not part of
// GetMessages and is read afterwards through its own getter.
Collected Read(IGridMessage* collector, LONG minimum = 0) {
    Collected c;
    BString text;
    EXPECT_EQ(S_OK, collector->GetMessages(minimum, &c.highest, &c.syntax, &text));
    EXPECT_EQ(S_OK, collector->get_OutOfMemory(&c.memory));
    c.text = text.c_str();
    return c;
}

class GridMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The slots have to be filled before a test calls through them, so the class request comes
        // first.
        StartLibrary();
        collector = Collector();
        ASSERT_TRUE(collector);
        // Drops messages, flags and arguments that earlier work on this thread left behind.
        collector->Clear();
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, and the collector may be null then.
        if (collector) collector->Clear();
    }
    ComPtr<IGridMessage2> collector;
};

struct HookCase {
    const char* name;
    std::function<void()> calls;  // what the engine sends, through the call-table slots
    std::wstring text;
    // 2 is an error, 1 a warning and 0 information; the slot that was called decides it, not the
    // keyword.
    LONG severity;
    SHORT syntax;
    SHORT memory;
};

// A legacy keyword is exchanged for a numbered host text only on an exact match: "open grid" gives
// message 10160, while "Open grid" passes through as plain text. The same keyword can arrive by
// two slots with different severities, as "copy projection" does. Texts about memory also raise
// the memory flag.
TEST_F(GridMessageTest, HooksThroughTheCallTable) {
    char small[64];
    // A float argument is widened to double and shown with 15 digits, so 0.3f reads
    // 0.300000011920929 and not 0.3. The double 0.1 in the same case still reads 0.1.
    std::snprintf(small, sizeof small, "%.15g", static_cast<double>(0.3f));
    const std::wstring floatText = String(small).str();
    const std::wstring longGap = L"while reading statement file number 12 line 40: ";
    const HookCase cases[] = {
        {"argument keyword", [] { GridIoSlot<kMsgArgumentError>()("open grid"); }, MessageText(10160), 2, 0, 0},
        {"unknown keyword is plain text", [] { GridIoSlot<kMsgArgumentError>()("Open grid"); }, L"Open grid", 2, 0, 0},
        {"memory keyword", [] { GridIoSlot<kMsgArgumentError>()("memory"); }, MessageText(10005), 2, 0, 1},
        {"command keyword", [] { GridIoSlot<kMsgCommandError>()("float grid only"); }, MessageText(10063), 2, 0, 0},
        {"warning keyword", [] { GridIoSlot<kMsgWarning>()("copy projection"); }, MessageText(10336), 1, 0, 0},
        {"warning text", [] { GridIoSlot<kMsgWarning>()("odd thing"); }, L"odd thing", 1, 0, 0},
        {"informative keyword", [] { GridIoSlot<kMsgInfo>()("copy projection"); }, MessageText(10336), 0, 0, 0},
        {"plain error", [] { GridIoSlot<kMsgErrorText>()("boom"); }, L"boom", 2, 0, 0},
        {"plain warning", [] { GridIoSlot<kMsgWarningText>()("careful"); }, L"careful", 1, 0, 0},
        {"plain information", [] { GridIoSlot<kMsgInfoText>()("note"); }, L"note", 0, 0, 0},
        {"arguments in order",
         [] {
             // The four setters only queue their values; the error text that follows places them
             // by position, whatever their types.
             GridIoSlot<kMsgArgInt>()(7);
             GridIoSlot<kMsgArgFloat>()(0.3f);
             GridIoSlot<kMsgArgDouble>()(0.1);
             GridIoSlot<kMsgArgString>()("dem");
             GridIoSlot<kMsgErrorText>()("v %1 %2 %3 %4");
         },
         L"v 7 " + floatText + L" 0.1 dem", 2, 0, 0},
        {"io sentence with prefix and argument",
         [] {
             // Argument and prefix have to be in place before the sentence is sent. "%1%" becomes
             // "dem1" plus a blank, which leaves two blanks before "does"; the prefixed sentence
             // then fills the %1 of message 10429.
             GridIoSlot<kMsgArgString>()("dem1");
             GridIoSlot<kMsgSetPrefix>()("SLOPE");
             GridIoSlot<kMsgIoError>()("Grid %1% does not exist");
         },
         Replace(MessageText(10429), L"%1", L"SLOPE: Grid dem1  does not exist"), 2, 0, 0},
        {"io out of memory", [] { GridIoSlot<kMsgIoError>()("out of memory"); },
         Replace(MessageText(10005), L"%1", L"out of memory"), 2, 0, 1},
        {"io text outside the table", [] { GridIoSlot<kMsgIoError>()("disk on fire"); }, L"disk on fire", 2, 0, 0},
        {"syntax error", [] { GridIoSlot<kMsgSyntaxError>()("Syntax error at or near symbol x"); }, MessageText(10328), 2, 1, 0},
        {"parser phrase and the rest", [] { GridIoSlot<kMsgSyntaxError>()("Incorrect # of arguments in SLOPE"); },
         MessageText(10299) + L" in SLOPE", 2, 0, 0},
        {"special phrase", [] { GridIoSlot<kMsgSyntaxError>()("Grid/Scalar name conflict: a"); },
         MessageText(10328) + L" Grid/Scalar name conflict: a", 2, 0, 0},
        // The legacy words before a phrase are kept whole, however long.
        {"long text before a phrase",
         [&] { GridIoSlot<kMsgSyntaxError>()(String(longGap + L"Unknown keyword FOO").ToUtf8().c_str()); },
         longGap + L"\n" + MessageText(10332) + L" FOO", 2, 0, 0},
        {"parser memory", [] { GridIoSlot<kMsgSyntaxError>()("Unable to allocate memory"); }, MessageText(10298), 2, 0, 1},
    };
    for (const HookCase& c : cases) {
        // Without this, flags and texts of the previous case would show in the next one.
        collector->Clear();
        c.calls();
        Collected got = Read(collector.Get());
        ASSERT_FALSE(c.text.empty()) << c.name;  // a number without a host text would prove nothing
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(got.highest, c.severity) << c.name;
        EXPECT_EQ(got.syntax, c.syntax) << c.name;
        EXPECT_EQ(got.memory, c.memory) << c.name;
    }
}

TEST_F(GridMessageTest, TemplatesTakeThePendingArguments) {
    BString value(L"Value %1 out of %2");
    // Arguments fill %1 and %2 in the order they were added, and an accepted message uses them up,
    // which is why the next one finds none.
    collector->AddArgLong(5);
    collector->AddArgLong(10);
    ASSERT_EQ(S_OK, collector->AddMessage(2, value));
    BString lone(L"%1");
    ASSERT_EQ(S_OK, collector->AddMessage(1, lone));  // no argument left: stays as written
    BString surplus(L"a %1 b %3");
    collector->AddArgLong(1);
    ASSERT_EQ(S_OK, collector->AddMessage(1, surplus));  // an insert beyond the arguments stays too
    EXPECT_EQ(Read(collector.Get()).text, L"Value 5 out of 10\n%1\na 1 b %3");

    collector->Clear();
    // Eleven pending arguments are too many, so the message is refused. The severity of 0 read
    // afterwards shows that neither attempt stored its error.
    for (int i = 0; i < 11; ++i) collector->AddArgLong(i);
    BString any(L"x %1");
    EXPECT_EQ(E_FAIL, collector->AddMessage(2, any));
    EXPECT_EQ(E_FAIL, collector->AddMessage(2, any));  // the arguments were kept
    LONG highest = -1;
    EXPECT_EQ(S_OK, collector->GetMaxSeverity(&highest));
    EXPECT_EQ(highest, 0);
}

TEST_F(GridMessageTest, MinimumSeverityLeavesWarningsOut) {
    BString warning(L"w"), error(L"e");
    collector->AddMessage(1, warning);
    collector->AddMessage(2, error);
    collector->AddMessage(1, warning);
    // The minimum applies to the text and to the severity that GetMessages reports. When nothing
    // reaches it, the text is empty and the severity 0, although GetMaxSeverity still answers 1
    // for the stored warning.
    Collected errors = Read(collector.Get(), 2);
    EXPECT_EQ(errors.text, L"e");
    EXPECT_EQ(errors.highest, 2);

    collector->Clear();
    collector->AddMessage(1, warning);
    errors = Read(collector.Get(), 2);
    EXPECT_EQ(errors.text, L"");
    EXPECT_EQ(errors.highest, 0);
    LONG highest = -1;
    collector->GetMaxSeverity(&highest);
    EXPECT_EQ(highest, 1);
}

TEST_F(GridMessageTest, PendingLegacyTextIsNumberedAndAppended) {
    // Fetches the legacy text that is still pending, to serve as the tail of the expected string.
    // It is called before Read, so the expectation is fixed before the collector gathers the same
    // text.
    auto pendingText = [] {
        char buffer[1024] = {};
        meslstC(buffer);
        return String(buffer).str();
    };
    BString error(L"e");
    collector->AddMessage(2, error);
    dalk::legacy::AppendPendingMessage(2, "SLOPE: out of memory reading dem");
    std::wstring pending = pendingText();
    Collected got = Read(collector.Get());
    // The pending text comes after the collected messages on a line of its own, led by the
    // numbered text that its words select: "out of memory" gives 10005 and the VAT note 10366.
    EXPECT_EQ(got.text, L"e\n" + MessageText(10005) + L" " + pending);
    // On this path the flag reads -1, whereas the hook cases above expect 1, so callers should
    // test for nonzero.
    EXPECT_EQ(got.memory, -1);
    EXPECT_EQ(got.highest, 2);

    collector->Clear();
    dalk::legacy::AppendPendingMessage(0, "zones: VAT will not be built");
    pending = pendingText();
    got = Read(collector.Get());
    EXPECT_EQ(got.highest, 1);  // a VAT note is at least a warning
    EXPECT_EQ(got.text, MessageText(10366) + L" " + pending);
}

TEST_F(GridMessageTest, NullOutPointers) {
    LONG l = 0;
    SHORT s = 0;
    BSTR b = nullptr;
    EXPECT_EQ(E_POINTER, collector->get_SyntaxError(nullptr));
    EXPECT_EQ(E_POINTER, collector->get_OutOfMemory(nullptr));
    EXPECT_EQ(E_POINTER, collector->GetMaxSeverity(nullptr));
    // One pointer is null at a time and the others are valid, so the refusal can only come from
    // that one.
    EXPECT_EQ(E_POINTER, collector->GetMessages(0, nullptr, &s, &b));
    EXPECT_EQ(E_POINTER, collector->GetMessages(0, &l, nullptr, &b));
    EXPECT_EQ(E_POINTER, collector->GetMessages(0, &l, &s, nullptr));
}

TEST_F(GridMessageTest, OneCollectorPerThreadAnsweringBothInterfaces) {
    ComPtr<IGridMessage> first;
    ASSERT_EQ(S_OK, collector.As(first));
    // Both sides are brought to IGridMessage before the comparison, since pointers to different
    // interfaces of one object need not be equal.
    EXPECT_EQ(static_cast<void*>(first.Get()), static_cast<void*>(static_cast<IGridMessage*>(collector.Get())));
    ComPtr<IGridMessage2> again = Collector();
    EXPECT_EQ(again.Get(), collector.Get());
    void* other = nullptr;
    // The main thread's collector stays alive throughout, so the other thread's object cannot be
    // given the same address. The pointer kept in other serves for comparison only, as its object
    // may be gone after the join.
    std::thread([&] {
        ComPtr<IGridMessage2> there = Collector();
        other = there.Get();
    }).join();
    EXPECT_NE(other, static_cast<void*>(collector.Get()));
}

}  // namespace

namespace {

// A symbol name the engine passes as a message argument shows as its dataset's name; a name of
// the same form that the thread's table does not hold stays as written.
TEST_F(GridMessageTest, SymbolArgumentsShowTheirDatasetName) {
    const std::string path = dalk::test::TempFolder() + "/elevation_named.tif";
    auto grid = dalk::test::MakeGeoTiff(path, PT_FLOAT, 2, 2, {1, 2, 3, 4});
    ASSERT_TRUE(grid.raster);
    // The lookup uses the table of the current thread, so the symbol has to be registered on the
    // thread that sends the message.
    ComPtr<IVUSymbolTable> symbols = dalk::ThreadSymbolTable();
    ComPtr<IVURasterSymbolTable> rasters = symbols.As<IVURasterSymbolTable>();
    ASSERT_TRUE(rasters);
    BString symbol;
    ASSERT_EQ(S_OK, rasters->AddRasterSymbol(grid.raster.Get(), 0, grid.dataset.Get(), nullptr, nullptr, &symbol));
    const std::string narrow = String816Helper::convert(symbol.c_str());
    // Fixes the form of a symbol name, which the made-up "__1999999" below shares without being in
    // the table.
    ASSERT_EQ(narrow.rfind("__", 0), 0u) << narrow;

    auto argString = GridIoSlot<kMsgArgString>();
    ASSERT_NE(argString, nullptr);
    argString(narrow.c_str());
    BString found(L"Grid %1 not found");
    ASSERT_EQ(S_OK, collector->AddMessage(2, found));
    argString("__1999999");
    ASSERT_EQ(S_OK, collector->AddMessage(2, found));
    const std::wstring text = Read(collector.Get()).text;
    // The known symbol has to show its dataset name and its own name must be gone, while the
    // unknown one is still inserted literally.
    EXPECT_NE(text.find(L"elevation_named"), std::wstring::npos) << text;
    EXPECT_EQ(text.find(symbol.c_str()), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"Grid __1999999 not found"), std::wstring::npos) << text;
    LONG kind = 0, index = -1;
    // The symbol would stay in the thread's table after this test, so it is removed; Find supplies
    // the kind that Remove asks for.
    ASSERT_EQ(S_OK, symbols->Find(symbol, &kind, &index));
    symbols->Remove(symbol, kind, nullptr);
}

}  // namespace
