/*
 * Collects what the legacy engine reports on a thread and turns it into one text with a severity.
 * The extern "C" hooks receive the engine's 8-bit strings, fetch the calling thread's collector
 * and pass the message on, by number where a table knows the wording and as plain text otherwise.
 * Arguments and a prefix arrive ahead of their message and wait in the collector until the next
 * stored message clears them. GetMessages joins the stored texts with the text still pending in
 * the legacy library. Stored messages and flags last until Clear, so it has to run between
 * statements.
 */
#include "engine/grid_message.h"

#include "engine/message_tables.h"
#include "engine/vu_symbol_table.h"
#include "platform/host/clsids.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <span>

namespace dalk {

// The hooks ask for this class by CLSID on each call and depend on the singleton factory to return
// the thread's existing object. With an ordinary factory each hook would fill a new collector that
// nobody reads.
DALK_CLASS_FACTORY(kClsidGridMessage, SingletonClassFactory<GridMessage>);

namespace {

constexpr DWORD kClassContext = 23;
constexpr int kMaxArguments = 10;
constexpr size_t kLegacyListBytes = 1024;

// The length comes from the BSTR itself, so embedded null characters survive; a null BSTR counts
// as empty.
std::wstring TextOf(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

std::wstring Widen(const char* text) { return String816Helper::convert(text).str(); }

std::wstring NumberText(double value, int precision) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    return std::wstring(buffer, result.ptr);
}

// The legacy library's pending message text, always terminated within its buffer.
std::string PendingLegacyText() {
    char buffer[kLegacyListBytes] = {};
    meslstC(buffer);
    buffer[kLegacyListBytes - 1] = '\0';
    return buffer;
}

// Runs a method's body; running out of memory is E_OUTOFMEMORY, never an exception.
template <class Fn>
HRESULT Guarded(Fn&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Empty text still gives a non-null, zero-length BSTR, so a null result means only that the
// allocation failed. The caller frees the string.
HRESULT ReturnText(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// A severity outside the enum gets 0, the same lookup type as information.
int32_t LookupTypeOfSeverity(int32_t severity) {
    return severity == kSeverityWarning ? 50 : severity == kSeverityError ? 100 : 0;
}

HRESULT FormatWithArguments(const std::wstring& templ, const StringArray& arguments, std::wstring& result) {
    const int count = arguments.GetCount();
    // Without arguments the template is not parsed at all, so a lone '%' in plain engine text such
    // as "50% done" comes through unchanged.
    if (count == 0) {
        result = templ;
        return S_OK;
    }
    if (count > kMaxArguments) return E_FAIL;
    // An insert beyond the arguments is given its own text back, so that a template that
    // asks for more than the engine passed keeps "%3" instead of failing or reading past.
    std::vector<std::wstring> texts;
    for (const String& argument : arguments) texts.push_back(argument.str());
    // This pass only finds the highest insert number and pads texts up to it; the formatting
    // itself happens below. A '%' as the last character has nothing after it and is not examined.
    for (size_t i = 0; i + 1 < templ.size(); ++i) {
        if (templ[i] != L'%') continue;
        // Skips both signs of an escaped "%%", so that "%%1" is not taken for insert 1.
        if (templ[i + 1] == L'%') { ++i; continue; }
        size_t digits = 0;
        int number = 0;
        // Reads at most two digits. With one argument "a" and the template "%1 %3", number reaches
        // 3 and texts grows to "a", "%2", "%3", so the result reads "a %3".
        while (digits < 2 && i + 1 + digits < templ.size() && templ[i + 1 + digits] >= L'0' &&
               templ[i + 1 + digits] <= L'9') {
            number = number * 10 + (templ[i + 1 + digits] - L'0');
            ++digits;
        }
        while (number > 0 && static_cast<size_t>(number) > texts.size()) texts.push_back(L"%" + std::to_wstring(texts.size() + 1));
        // Moves to the last digit; the loop's own increment then steps past the insert.
        i += digits;
    }
    // The pointers are taken only once texts has stopped growing, because a push_back that
    // reallocates would leave earlier c_str() pointers dangling.
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& t : texts) pointers.push_back(t.c_str());
    String formatted;
    if (!formatted.FormatMessageW(templ.c_str(), pointers.data(), static_cast<int>(pointers.size()))) return E_FAIL;
    result = formatted.str();
    return S_OK;
}

// Legacy texts close an insert with a second '%', which the message formatter does not expect.
// Putting a blank there instead of deleting it keeps "%1%5" from becoming insert 15. An unpaired
// last '%' stays.
std::wstring ConvertLegacyPlaceholders(const std::wstring& legacyText) {
    std::wstring out = legacyText;
    bool open = false;
    for (wchar_t& ch : out) {
        if (ch != L'%') continue;
        if (open) ch = L' ';
        open = !open;
    }
    return out;
}

GridMessage::GridMessage(IUnknown* outer) : Unknown(outer) {
    mesclrC();
    // The collector also works without the lookup service: plain texts are still stored, while
    // Lookup returns E_FAIL and leaves its text empty.
    if (FAILED(YbCreateInstance(host::CLSID_MessageLookup, nullptr, kClassContext, uuidof<IMessageLookup>(),
                                m_lookup.AsVoid())))
        m_lookup.Reset();
}

GridMessage::~GridMessage() {
    mesclrC();
    messetC(0);
}

HRESULT GridMessage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IGridMessage2 derives from IGridMessage, so one pointer answers for both interfaces.
    if (riid == uuidof<IGridMessage>() || riid == uuidof<IGridMessage2>())
        return AnswerInterface(static_cast<IGridMessage2*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT GridMessage::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidGridMessage); }

// The text is emptied first, so a caller that ignores the result, as AddMessageCode does, gets an
// empty template on failure. S_FALSE from the host is passed on and also means no text, so test
// for S_OK rather than with SUCCEEDED.
HRESULT GridMessage::Lookup(LONG type, LONG number, std::wstring& text) {
    text.clear();
    if (!m_lookup) return E_FAIL;
    BString found;
    HRESULT hr = m_lookup->LookupMessage(type, number, &found);
    if (hr != S_OK) return hr == S_FALSE ? S_FALSE : hr;
    text = found.c_str();
    return S_OK;
}

// Arguments and prefix belong to one message; left in place, they would fill the inserts of the
// next one.
void GridMessage::ResetPending() {
    m_arguments.RemoveAll();
    m_prefix = L"";
}

// Resets the legacy library's message state together with the collector's own, since GetMessages
// and GetMaxSeverity combine the two.
HRESULT GridMessage::Clear() {
    mesclrC();
    messetC(0);
    m_arguments.RemoveAll();
    m_messages.RemoveAll();
    // The swap also releases the vector's memory, which clear() would keep. It must go with the
    // RemoveAll above, because the two lists are read by the same index.
    std::vector<int32_t>().swap(m_severities);
    m_prefix = L"";
    m_syntaxError = 0;
    m_outOfMemory = 0;
    return S_OK;
}

HRESULT GridMessage::AddArgumentText(std::wstring text) {
    m_arguments.Add(String(std::move(text)));
    return S_OK;
}

namespace {

// Messages name datasets, not the engine's symbol names: "__<id>" of a symbol the calling
// thread's table holds becomes that dataset's name.
std::wstring DatasetNameOf(const std::wstring& text) {
    if (text.empty()) return text;
    ComPtr<IVUSymbolTable> symbols = ThreadSymbolTable();
    if (!symbols) return text;
    // The symbol test reads the 8-bit form, as the engine wrote it.
    const std::string narrow = String816Helper::convert(text.c_str());
    BString name(String816Helper::convert(narrow).c_str());
    VARIANT_BOOL is = VARIANT_FALSE;
    // Every way out without a dataset name returns the engine's own text, so the argument is kept
    // and the numbering of later inserts does not shift.
    if (FAILED(symbols->IsSymbolIdName(name, 0, &is)) || !is) return text;
    BString dataset;
    if (FAILED(symbols->GetDatasetName(name, 0, &dataset, vtMissing, vtMissing, vtMissing)) || !dataset.c_str() ||
        !*dataset.c_str())
        return text;
    return dataset.c_str();
}

}  // namespace

HRESULT GridMessage::AddArgString(BSTR text) {
    // Only string arguments go through the dataset lookup; numbers are stored as formatted.
    return Guarded([&] { return AddArgumentText(DatasetNameOf(TextOf(text))); });
}

HRESULT GridMessage::AddArgLong(LONG value) {
    return Guarded([&] { return AddArgumentText(std::to_wstring(value)); });
}

HRESULT GridMessage::AddArgFloat(float value) { return AddArgDouble(static_cast<double>(value)); }

HRESULT GridMessage::AddArgDouble(double value) {
    // Fifteen digits hide binary rounding from the reader: 0.1 shows as "0.1", where
    // StatementNumber would write "0.10000000000000001".
    return Guarded([&] { return AddArgumentText(NumberText(value, 15)); });
}

HRESULT GridMessage::AddErrorCode(LONG number) { return AddMessageCode(kSeverityError, number); }
HRESULT GridMessage::AddWarningCode(LONG number) { return AddMessageCode(kSeverityWarning, number); }
HRESULT GridMessage::AddInfoCode(LONG number) { return AddMessageCode(kSeverityInfo, number); }

// The one place where messages enter the lists. Entry i of m_messages and entry i of m_severities
// describe the same message.
HRESULT GridMessage::StoreMessage(int32_t severity, const std::wstring& templ) {
    // A number without host text ends here: nothing is stored, but its arguments and prefix are
    // still dropped so that they cannot reach the next message.
    if (templ.empty()) {
        ResetPending();
        return S_OK;
    }
    std::wstring text;
    if (HRESULT hr = FormatWithArguments(templ, m_arguments, text); FAILED(hr)) return hr;
    // Room first, so that texts and severities never go out of step.
    if (m_severities.size() == m_severities.capacity()) m_severities.reserve(std::max<size_t>(16, 2 * m_severities.capacity()));
    m_messages.Add(String(std::move(text)));
    // The room reserved above means this cannot throw once the text is in. If Add throws, no
    // severity has been added yet.
    m_severities.push_back(severity);
    ResetPending();
    return S_OK;
}

HRESULT GridMessage::AddMessage(LONG severity, BSTR templ) {
    return Guarded([&]() -> HRESULT {
        // Plain text is a template too: with "g1" pending, "No %1" is stored as "No g1".
        return StoreMessage(severity, TextOf(templ));
    });
}

HRESULT GridMessage::AddMessageCode(LONG severity, LONG number) {
    return Guarded([&]() -> HRESULT {
        std::wstring templ;
        Lookup(LookupTypeOfSeverity(severity), number, templ);  // no text: an empty template
        return StoreMessage(severity, templ);
    });
}

HRESULT GridMessage::put_SyntaxError(SHORT flag) {
    m_syntaxError = flag;
    return S_OK;
}

HRESULT GridMessage::get_SyntaxError(SHORT* flag) {
    if (!flag) return E_POINTER;
    *flag = m_syntaxError;
    return S_OK;
}

HRESULT GridMessage::put_OutOfMemory(SHORT flag) {
    m_outOfMemory = flag;
    return S_OK;
}

HRESULT GridMessage::get_OutOfMemory(SHORT* flag) {
    if (!flag) return E_POINTER;
    *flag = m_outOfMemory;
    return S_OK;
}

// Takes the highest of the library's own severity and those of all stored messages. GetMessages,
// by contrast, leaves out the stored ones below its minimum.
HRESULT GridMessage::GetMaxSeverity(LONG* severity) {
    if (!severity) return E_POINTER;
    PendingLegacyText();
    LONG highest = messevC();
    for (int32_t s : m_severities) highest = std::max<LONG>(highest, s);
    *severity = highest;
    return S_OK;
}

// Reading does not remove the stored messages, so they can be fetched again with another minimum.
// The minimum applies to stored messages only; pending library text is added in any case.
HRESULT GridMessage::GetMessages(LONG minimumSeverity, LONG* maxSeverity, SHORT* syntaxError, BSTR* text) {
    if (!maxSeverity || !syntaxError || !text) return E_POINTER;
    *text = nullptr;
    return Guarded([&]() -> HRESULT {
        const std::string pending = PendingLegacyText();
        LONG highest = messevC();
        std::wstring out;
        for (int i = 0; i < m_messages.GetCount(); ++i) {
            if (m_severities[static_cast<size_t>(i)] < minimumSeverity) continue;
            if (!out.empty()) out += L'\n';
            out += m_messages[i].str();
            highest = std::max<LONG>(highest, m_severities[static_cast<size_t>(i)]);
        }
        if (!pending.empty()) {
            // The I/O table is tried first and the second table only if that finds nothing, so a
            // text matching both counts as an I/O error.
            int32_t number = messages::FindSubstring(messages::IoErrors(), pending);
            // The hooks set this flag to 1 and this line to -1, so readers should test for
            // non-zero.
            if (number == messages::kOutOfMemoryNumber) m_outOfMemory = -1;
            if (number == 0) {
                number = messages::FindSubstring(messages::VatNotes(), pending);
                // Raises the result to at least a warning. If it was 0, the lookup below then uses
                // type 50 instead of being skipped.
                if (number != 0) highest = std::max<LONG>(highest, kSeverityWarning);
            }
            std::wstring looked;
            // The lookup type follows the highest severity so far, including that of stored
            // messages, not one belonging to the pending text alone.
            if (number != 0 && highest > 0 && Lookup(LookupTypeOfSeverity(highest), number, looked) == S_OK) {
                if (!out.empty()) out += L'\n';
                out += looked;
            }
            // The raw text follows its numbered text on the same line: stored "A", looked-up "L"
            // and pending "p" give "A", a line break, then "L p".
            if (!out.empty()) out += L' ';
            out += Widen(pending.c_str());
        }
        *maxSeverity = highest;
        *syntaxError = m_syntaxError;
        return ReturnText(out, text);
    });
}

HRESULT GridMessage::put_Prefix(BSTR prefix) {
    m_prefix = prefix ? prefix : L"";
    return S_OK;
}

// Works in two stages. The prefix and the legacy text are filled with the pending arguments to
// make one sentence, which then becomes the only argument of the numbered message. Prefix "P",
// text "Grid %1% missing" and argument "g1" make "P: Grid g1  missing".
HRESULT GridMessage::AddLegacyMessage(LONG number, BSTR legacyText) {
    return Guarded([&]() -> HRESULT {
        std::wstring templ = TextOf(m_prefix.Get());
        if (!templ.empty()) templ += L": ";
        templ += ConvertLegacyPlaceholders(TextOf(legacyText));
        std::wstring sentence;
        // With more than ten arguments the sentence is left empty, and the numbered message is
        // still stored.
        if (FAILED(FormatWithArguments(templ, m_arguments, sentence))) sentence.clear();
        std::wstring numbered;
        Lookup(100, number, numbered);
        // Has to stand between the formatting above, which uses the old arguments and prefix, and
        // AddArgString below; otherwise the sentence would land behind the old arguments instead
        // of in %1.
        ResetPending();
        BString argument(sentence.c_str());
        AddArgString(argument);
        return StoreMessage(kSeverityError, numbered);
    });
}

}  // namespace dalk

// ---- the legacy hooks ---------------------------------------------------------------------

namespace {

namespace messages = dalk::messages;

// Runs fn on the calling thread's collector; nothing when there is none. No exception
// leaves a hook: the legacy engine cannot take one.
template <class Itf, class Fn>
void WithCollector(Fn&& fn) noexcept {
    try {
        ComPtr<Itf> collector;
        if (FAILED(YbCreateInstance(dalk::kClsidGridMessage, nullptr, 23, uuidof<Itf>(), collector.AsVoid())) ||
            !collector)
            return;
        fn(collector.Get());
    } catch (...) {
    }
}

bool Contains(const char* text, const char* word) { return text && std::strstr(text, word) != nullptr; }

// Shared by the argument and command hooks, which differ only in their table. A text that equals a
// whole table entry is stored by number, any other as it came; pending arguments fill either form.
void KeywordError(const char* text, std::span<const messages::MessageRow> table) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) {
        // The word is searched anywhere in the text and sets the flag whether or not the text has
        // a number.
        if (Contains(text, "memory")) collector->put_OutOfMemory(1);
        const char* safe = text ? text : "";
        if (int32_t number = messages::FindWholeText(table, safe)) {
            collector->AddErrorCode(number);
        } else {
            BString message(safe);
            collector->AddMessage(dalk::kSeverityError, message);
        }
    });
}

// For texts that need no table search; a null text becomes empty, so it stores nothing but still
// clears pending arguments.
void PlainText(const char* text, LONG severity) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) {
        BString message(text ? text : "");
        collector->AddMessage(severity, message);
    });
}

// The host's text for a number, or empty.
std::wstring LookupText(IMessageLookup* lookup, LONG type, LONG number) {
    BString found;
    if (!lookup || lookup->LookupMessage(type, number, &found) != S_OK) return {};
    return found.c_str();
}

// The parser's sentence as numbered messages: a special phrase stands for the syntax error
// with the whole sentence; otherwise each parser phrase found becomes its numbered text,
// with the legacy words between phrases kept in full (they name what was wrong).
std::wstring ParserMessage(IMessageLookup* lookup, const std::string& text, bool syntax) {
    std::wstring wide = String816Helper::convert(text.c_str()).str();
    // Checked before the table, so such a sentence is kept whole and not split, even if it also
    // holds parser phrases.
    if (messages::HasSpecialPhrase(wide)) {
        std::wstring result = LookupText(lookup, 100, messages::kSyntaxErrorNumber);
        if (!result.empty()) result += L' ';
        return result + wide;
    }
    std::wstring result;
    size_t position = 0;
    // Rows are tried in table order, and each search starts behind the last phrase found. A phrase
    // standing earlier in the sentence is therefore kept as plain words, and the order of the
    // table affects the result.
    for (const messages::MessageRow& row : messages::ParserErrors()) {
        size_t at = text.find(row.text, position);
        if (at == std::string::npos) continue;
        // For "in x BAD: y" with a row "BAD" looked up as "T", this adds "in x ", then come a line
        // break and "T", and the tail after the loop adds ": y".
        if (!syntax && at > position) result += String816Helper::convert(text.substr(position, at - position)).str();
        if (!result.empty()) result += L'\n';
        std::wstring looked = LookupText(lookup, 100, row.number);
        // For a syntax error the first phrase found gives the whole message; the surrounding words
        // are dropped.
        if (syntax) return looked;
        result += looked;
        position = at + std::strlen(row.text);
    }
    if (!syntax && position < text.size()) result += String816Helper::convert(text.substr(position)).str();
    return result;
}

}  // namespace

extern "C" {

void GridMsgHookArgString(const char* text) {
    // The argument waits in the collector for the message that follows, so the order of hook calls
    // decides which insert it fills.
    WithCollector<IGridMessage>([&](IGridMessage* collector) {
        BString argument(text ? text : "");
        collector->AddArgString(argument);
    });
}

void GridMsgHookArgInt(int32_t value) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) { collector->AddArgLong(value); });
}

void GridMsgHookArgFloat(float value) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) { collector->AddArgFloat(value); });
}

void GridMsgHookArgDouble(double value) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) { collector->AddArgDouble(value); });
}

void GridMsgHookArgumentError(const char* text) { KeywordError(text, messages::ArgumentErrors()); }
void GridMsgHookCommandError(const char* text) { KeywordError(text, messages::CommandErrors()); }

void GridMsgHookWarning(const char* text) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) {
        const char* safe = text ? text : "";
        if (int32_t number = messages::FindWholeText(messages::Warnings(), safe)) {
            collector->AddWarningCode(number);
        } else {
            BString message(safe);
            collector->AddMessage(dalk::kSeverityWarning, message);
        }
    });
}

void GridMsgHookInfo(const char* text) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) {
        const char* safe = text ? text : "";
        // The one information text with a number; the comparison is exact, including case.
        if (std::strcmp(safe, "copy projection") == 0) {
            collector->AddInfoCode(messages::kCopyProjectionNumber);
        } else {
            BString message(safe);
            collector->AddMessage(dalk::kSeverityInfo, message);
        }
    });
}

void GridMsgHookSyntaxError(const char* text) {
    WithCollector<IGridMessage>([&](IGridMessage* collector) {
        const std::string legacy = text ? text : "";
        // This phrase alone decides whether the text counts as a syntax error, which sets the flag
        // and makes ParserMessage return a single numbered text.
        const bool syntax = legacy.find("at or near symbol") != std::string::npos;
        const bool memory = legacy.find("memory") != std::string::npos;
        ComPtr<IMessageLookup> lookup;
        // The collector's interface does not offer its Lookup, so the hook gets a lookup object of
        // its own. If that fails, the pointer stays null and LookupText returns empty text.
        YbCreateInstance(dalk::host::CLSID_MessageLookup, nullptr, 23, uuidof<IMessageLookup>(), lookup.AsVoid());
        std::wstring result = ParserMessage(lookup.Get(), legacy, syntax);
        // Both flags are set apart from the message, so they hold even if AddMessage stores
        // nothing.
        if (syntax) collector->put_SyntaxError(1);
        if (memory) collector->put_OutOfMemory(1);
        BString message(result.c_str());
        collector->AddMessage(dalk::kSeverityError, message);
    });
}

void GridMsgHookErrorText(const char* text) { PlainText(text, dalk::kSeverityError); }
void GridMsgHookWarningText(const char* text) { PlainText(text, dalk::kSeverityWarning); }
void GridMsgHookInfoText(const char* text) { PlainText(text, dalk::kSeverityInfo); }

void GridMsgHookIoError(const char* text) {
    WithCollector<IGridMessage2>([&](IGridMessage2* collector) {
        const char* safe = text ? text : "";
        if (Contains(safe, "memory")) collector->put_OutOfMemory(1);
        BString message(safe);
        if (int32_t number = messages::FindWholeText(messages::IoErrors(), safe)) {
            // Only a text known to the table takes this path, where the prefix is put in front and
            // the "%1%" inserts are converted. It needs IGridMessage2, unlike the other message
            // hooks.
            collector->AddLegacyMessage(number, message);
        } else {
            collector->AddMessage(dalk::kSeverityError, message);
        }
    });
}

// The prefix serves the next numbered I/O error, but any message stored before that clears it. A
// null text sets an empty prefix.
void GridMsgHookSetPrefix(const char* text) {
    WithCollector<IGridMessage2>([&](IGridMessage2* collector) {
        BString prefix(text ? text : "");
        collector->put_Prefix(prefix);
    });
}

}  // extern "C"
