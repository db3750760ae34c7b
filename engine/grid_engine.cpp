/*
 * Runs map algebra statements in the legacy grid engine, one at a time for the whole process.
 * SetAnalysisEnvironment turns an environment into four setup commands and sends each through
 * ExecuteCommand, the same path a caller's statement takes. RunStatement takes the process-wide
 * busy flag, rewrites decimal separators, evaluates the text, and then passes the collected
 * messages to the error manager. Exceptions end as HRESULTs in the COM methods, so none reaches
 * the caller.
 */
#include "engine/grid_engine.h"

#include "engine/grid_exp.h"
#include "engine/grid_message.h"
#include "platform/host/clsids.h"
#include "platform/host/dataset.h"
#include "platform/host/raster.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <atomic>
#include <cfenv>
#include <clocale>
#include <new>

namespace dalk {

DALK_CLASS_FACTORY(kClsidGridEngine, SingletonClassFactory<GridEngine>);

namespace {

constexpr DWORD kClassContext = 23;
// Setting types of the environment's queries.
constexpr LONG kMaxOf = 1;
constexpr LONG kMinOf = 2;
constexpr LONG kAsSpecified = 3;

// 1 while a statement is inside the legacy engine. Taken with one compare-and-exchange, so
// two threads can never both get in.
std::atomic<int32_t> g_busy{0};

// Tries once to take g_busy and never waits, so the owner must check Held before it goes on. A
// second statement, even one nested on the same thread, finds the flag taken.
class BusyFlag {
public:
    BusyFlag() noexcept {
        int32_t expected = 0;
        m_held = g_busy.compare_exchange_strong(expected, 1);
    }
    ~BusyFlag() { Release(); }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    bool Held() const noexcept { return m_held; }
    void Release() noexcept {
        if (m_held) g_busy.store(0);
        // Makes a second Release harmless: after an early release, the destructor must not clear a
        // flag that another thread has taken since.
        m_held = false;
    }

private:
    bool m_held = false;
};

// Picks a word by setting type 1, 2 or 3; another value, such as the 0 set after a failed query,
// gives an empty string. The verify setting uses the same numbers for its own three words.
std::wstring Word(LONG type, const wchar_t* one, const wchar_t* two, const wchar_t* three) {
    return type == kMaxOf ? one : type == kMinOf ? two : type == kAsSpecified ? three : L"";
}

// Gives the path of the mask's dataset, going through the first band when the mask is a band
// collection. An empty result means no mask or a failed step, and BuildSetupCommands writes "Off"
// for it.
std::wstring MaskPath(IRasterAnalysisEnvironmentBase* environment) {
    ComPtr<IGeoDataset> mask;
    if (FAILED(environment->get_Mask(&mask)) || !mask) return {};
    ComPtr<IRasterBand> band;
    if (FAILED(mask.As(band)) || !band) {
        ComPtr<IRasterBandCollection> bands;
        if (FAILED(mask.As(bands)) || !bands || FAILED(bands->Item(0, &band)) || !band) return {};
    }
    ComPtr<IDataset> dataset;
    if (FAILED(band.As(dataset)) || !dataset) {
        // Bands of this host are no datasets themselves: take the band's raster dataset,
        // so that a mask is never dropped silently.
        ComPtr<IRasterDataset> raster;
        if (FAILED(band->get_RasterDataset(&raster)) || !raster || FAILED(raster.As(dataset)) || !dataset) return {};
    }
    std::wstring path;
    if (FAILED(GEOUTIL_GetDatasetFullPathShort(dataset.Get(), path))) return {};
    return path;
}

bool IsDigit(wchar_t ch) { return ch >= L'0' && ch <= L'9'; }

// A number starts a token: the engine's operators stand between blanks, so digits follow
// a blank, "(", "," or a sign that itself starts a token. Digits inside a path or name
// ("/data/2020,5", "x1,5") do not.
bool Separates(const std::wstring& text, size_t at) {
    if (at == 0) return true;
    wchar_t ch = text[at - 1];
    return ch == L' ' || ch == L'\t' || ch == L'(' || ch == L',';
}

// Reading at - 1 is in range here, because Separates has already answered true for position 0. In
// "(-2" the digit counts, since "(" stands before the sign; in "a-2" it does not.
bool StartsNumber(const std::wstring& text, size_t at) {
    if (Separates(text, at)) return true;
    return (text[at - 1] == L'-' || text[at - 1] == L'+') && Separates(text, at - 1);
}

// Reads the C runtime's current locale at each call, so a locale change takes effect with the next
// statement.
std::wstring RuntimeDecimalPoint() {
    const lconv* conventions = std::localeconv();
    return conventions && conventions->decimal_point ? String816Helper::convert(conventions->decimal_point).str()
                                                     : std::wstring(L".");
}

}  // namespace

// Rewrites the locale's decimal separator to a point. With "," as separator, "[a] * 2,5" becomes
// "[a] * 2.5", while "x1,5" stays because its 1 follows a letter.
std::wstring WithDecimalPoint(const std::wstring& statement, const std::wstring& decimalPoint) {
    if (decimalPoint.empty() || decimalPoint == L".") return statement;
    // Only a decimal point inside a number changes: digits that start a token, the point,
    // and a digit after it. A comma in a path, a name or a quoted text stays.
    std::wstring out;
    out.reserve(statement.size());
    bool quoted = false;
    size_t i = 0;
    while (i < statement.size()) {
        wchar_t ch = statement[i];
        if (ch == L'\'') quoted = !quoted;
        if (!quoted && IsDigit(ch) && StartsNumber(statement, i)) {
            size_t end = i;
            while (end < statement.size() && IsDigit(statement[end])) ++end;
            out.append(statement, i, end - i);
            i = end;
            // A digit must follow the separator: in "f(1, 2)" a blank comes after the comma, so it
            // stays an argument separator.
            if (statement.compare(i, decimalPoint.size(), decimalPoint) == 0 && i + decimalPoint.size() < statement.size() &&
                IsDigit(statement[i + decimalPoint.size()])) {
                out += L'.';
                i += decimalPoint.size();
            }
            // No step forward is needed, since i already stands past at least one digit.
            continue;
        }
        out += ch;
        ++i;
    }
    return out;
}

// Fills the commands in the order cell size, window, mask, verify. A failed query does not fail
// the call: its type becomes 0 and the command goes out without an argument. Type 2 for the cell
// size gives "SetCell MinOf", and type 3 appends the number itself.
HRESULT BuildSetupCommands(IRasterAnalysisEnvironmentBase* environment, std::wstring commands[4]) {
    if (!environment) return E_POINTER;
    LONG cellType = 0;
    double cellSize = 0.0;
    if (FAILED(environment->GetCellSize(&cellType, &cellSize, nullptr))) cellType = 0;
    commands[0] = L"SetCell " + Word(cellType, L"MaxOf", L"MinOf", L"");
    if (cellType == kAsSpecified) commands[0] += StatementNumber(cellSize);

    LONG extentType = 0;
    ComPtr<IEnvelope> extent;
    if (FAILED(environment->GetExtent(&extentType, &extent))) extentType = 0;
    commands[1] = L"SetWindow " + Word(extentType, L"MaxOf", L"MinOf", L"");
    if (extentType == kAsSpecified && extent) {
        double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
        extent->QueryCoords(&xMin, &yMin, &xMax, &yMax);
        commands[1] += StatementNumber(xMin) + L" " + StatementNumber(yMin) + L" " + StatementNumber(xMax) + L" " +
                       StatementNumber(yMax);
    }

    std::wstring mask = MaskPath(environment);
    commands[2] = L"SetMask " + (mask.empty() ? std::wstring(L"Off") : mask);

    LONG verify = 0;
    if (FAILED(environment->get_VerifyType(&verify))) verify = 0;
    commands[3] = L"Verify " + Word(verify, L"Off", L"On", L"Error");
    return S_OK;
}

HRESULT GridEngine::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IGridEngine>()) return AnswerInterface(static_cast<IGridEngine*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT GridEngine::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidGridEngine); }

// Only a snapshot: another thread may take or release the flag right after the load.
bool GridEngine::Busy() noexcept { return g_busy.load() != 0; }

HRESULT GridEngine::SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase* environment) {
    try {
        if (environment) {
            m_environment = ComPtr<IRasterAnalysisEnvironmentBase>(environment);
        } else {
            // A null environment stands for a newly created one, whose own settings then become
            // the setup commands.
            HRESULT hr = YbCreateInstance(host::CLSID_RasterAnalysisEnvironment2, nullptr, kClassContext,
                                          uuidof<IRasterAnalysisEnvironmentBase>(), m_environment.AsVoid());
            if (FAILED(hr) || !m_environment) {
                m_environment.Reset();
                return FAILED(hr) ? hr : E_FAIL;
            }
        }
        std::wstring commands[4];
        HRESULT hr = BuildSetupCommands(m_environment.Get(), commands);
        // The commands are plain text by now, so the environment is let go before the engine runs.
        m_environment.Reset();
        if (FAILED(hr)) return hr;
        // Stops at the first failure; commands that ran before it are not undone.
        for (const std::wstring& command : commands) {
            BString text(command.c_str());
            if (!text.Get()) return E_OUTOFMEMORY;
            if (FAILED(hr = ExecuteCommand(text))) return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        m_environment.Reset();
        return E_OUTOFMEMORY;
    } catch (...) {
        m_environment.Reset();
        return E_FAIL;
    }
}

HRESULT GridEngine::ExecuteCommand(BSTR statement) {
    if (!statement) return E_FAIL;
    try {
        // Takes the length from the BSTR, not from the first NUL, so that RunStatement can see an
        // embedded NUL and refuse the statement.
        return RunStatement(std::wstring(statement, SysStringLen(statement)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT GridEngine::RunStatement(const std::wstring& statement) {
    BusyFlag busy;
    // Fails at once instead of queueing; a caller that wants the statement run must try again.
    if (!busy.Held()) return E_FAIL;

    const std::wstring text = WithDecimalPoint(statement, RuntimeDecimalPoint());

    ComPtr<IGridMessage> messages;
    // Messages are optional: without the object the statement still runs, and only success or
    // failure is reported.
    if (FAILED(YbCreateInstance(kClsidGridMessage, nullptr, kClassContext, uuidof<IGridMessage>(), messages.AsVoid())))
        messages.Reset();
    if (messages) {
        // Only the factory and this call hold it: nobody keeps earlier messages for later.
        ULONG holders = messages->AddRef();
        // The count of 3 is the factory's reference, the one in messages and the AddRef just made.
        // A higher count means somebody else holds the object, so its earlier messages are kept.
        if (holders <= 3) messages->Clear();
        messages->Release();
    }

    bool succeeded = false;
    try {
        if (text.find(L'\0') != std::wstring::npos) {
            // The engine reads its text up to the first NUL, so such a statement would run as
            // the part before it: refused as the engine refuses a stray symbol.
            GridMsgHookArgString("NUL");
            GridMsgHookSyntaxError("Syntax error at or near symbol NUL");
        } else {
            std::string narrow = String816Helper::convert(text.c_str());
            succeeded = GridEval(narrow.c_str(), 0, 0) >= 0;
        }
    } catch (...) {
        // An exception can leave the engine's floating-point settings in force, so the default
        // environment is restored for the code that follows.
        std::fesetenv(FE_DFL_ENV);
        succeeded = false;
    }
    // Frees the engine before the reporting; the destructor's later Release then does nothing.
    busy.Release();

    HRESULT result = succeeded ? S_OK : E_FAIL;
    if (messages) {
        LONG highest = 0;
        SHORT syntax = 0;
        BString collected;
        if (succeeded) {
            // Messages of a successful statement are passed on only when highest is above 0, and
            // the SetMessage result is ignored, so the answer stays S_OK.
            if (SUCCEEDED(messages->GetMessages(1, &highest, &syntax, &collected)) && highest > 0)
                VUErrorMgr::SetMessage(1, kClsidGridMessageSource, collected.c_str(), syntax != 0);
        } else if (SUCCEEDED(messages->GetMessages(2, &highest, &syntax, &collected))) {
            result = VUErrorMgr::SetMessage(E_FAIL, kClsidGridMessageSource, collected.c_str(), syntax != 0);
        }
        // Clears whatever the holder count is, so the next statement does not report these
        // messages again.
        messages->Clear();
    }
    // A failed statement is never answered as a success, whatever the reporting gave.
    if (!succeeded && SUCCEEDED(result)) result = E_FAIL;
    return result;
}

}  // namespace dalk
