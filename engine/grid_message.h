// GridMessage: the calling thread's collector of the legacy engine's messages while a
// statement runs (numbered messages and plain texts with a severity, the arguments the
// engine passes ahead of a message, a prefix, a syntax-error flag and an out-of-memory
// flag), and the fourteen legacy message hooks (GRIDIO_Call slots 18-31) that feed it.
// GridEngine, the grid object and the band read the collected text after a statement.
// One instance per thread (singleton factory).
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/services.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string_array.h"
#include "server/unknown.h"

#include <cstdint>
#include <string>
#include <vector>

DALK_INTERFACE_(IGridMessage, IUnknown, "{B6235B5E-0C08-4843-8E1E-FE896FE87FDE}") {
    virtual HRESULT Clear() = 0;
    virtual HRESULT AddArgString(BSTR text) = 0;
    virtual HRESULT AddArgLong(LONG value) = 0;
    virtual HRESULT AddArgFloat(float value) = 0;
    virtual HRESULT AddArgDouble(double value) = 0;
    virtual HRESULT AddErrorCode(LONG number) = 0;
    virtual HRESULT AddWarningCode(LONG number) = 0;
    virtual HRESULT AddInfoCode(LONG number) = 0;
    virtual HRESULT AddMessage(LONG severity, BSTR templ) = 0;
    virtual HRESULT AddMessageCode(LONG severity, LONG number) = 0;
    virtual HRESULT put_SyntaxError(SHORT flag) = 0;
    virtual HRESULT get_SyntaxError(SHORT* flag) = 0;
    virtual HRESULT GetMaxSeverity(LONG* severity) = 0;
    virtual HRESULT GetMessages(LONG minimumSeverity, LONG* maxSeverity, SHORT* syntaxError, BSTR* text) = 0;
    virtual HRESULT put_OutOfMemory(SHORT flag) = 0;
    virtual HRESULT get_OutOfMemory(SHORT* flag) = 0;
};

DALK_INTERFACE_(IGridMessage2, IGridMessage, "{FF3E57DD-25E5-43B4-BC38-EB713C5D08DF}") {
    virtual HRESULT put_Prefix(BSTR prefix) = 0;
    virtual HRESULT AddLegacyMessage(LONG number, BSTR legacyText) = 0;
};

namespace dalk {

// Severities of collected messages, and the lookup types they are looked up with.
enum MessageSeverity : int32_t { kSeverityInfo = 0, kSeverityWarning = 1, kSeverityError = 2 };
int32_t LookupTypeOfSeverity(int32_t severity);  // 1 -> 50, 2 -> 100, else 0

// Formats a message template with its pending arguments: none leaves the template as it
// is; 1 to 10 fill %1..%10; more than 10 fail (E_FAIL). An insert beyond the arguments
// stays in the text as written.
HRESULT FormatWithArguments(const std::wstring& templ, const StringArray& arguments, std::wstring& result);
// "Grid %1% does not exist" -> "Grid %1  does not exist": every second '%' becomes a blank.
std::wstring ConvertLegacyPlaceholders(const std::wstring& legacyText);

class GridMessage : public Unknown, public IGridMessage2 {
public:
    explicit GridMessage(IUnknown* outer);
    ~GridMessage() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"GridMessage"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT Clear() override;
    HRESULT AddArgString(BSTR text) override;
    HRESULT AddArgLong(LONG value) override;
    HRESULT AddArgFloat(float value) override;
    HRESULT AddArgDouble(double value) override;
    HRESULT AddErrorCode(LONG number) override;
    HRESULT AddWarningCode(LONG number) override;
    HRESULT AddInfoCode(LONG number) override;
    HRESULT AddMessage(LONG severity, BSTR templ) override;
    HRESULT AddMessageCode(LONG severity, LONG number) override;
    HRESULT put_SyntaxError(SHORT flag) override;
    HRESULT get_SyntaxError(SHORT* flag) override;
    HRESULT GetMaxSeverity(LONG* severity) override;
    HRESULT GetMessages(LONG minimumSeverity, LONG* maxSeverity, SHORT* syntaxError, BSTR* text) override;
    HRESULT put_OutOfMemory(SHORT flag) override;
    HRESULT get_OutOfMemory(SHORT* flag) override;
    HRESULT put_Prefix(BSTR prefix) override;
    HRESULT AddLegacyMessage(LONG number, BSTR legacyText) override;

    // The host's text for a number with the lookup type; S_OK only when there is one.
    HRESULT Lookup(LONG type, LONG number, std::wstring& text);

private:
    HRESULT StoreMessage(int32_t severity, const std::wstring& templ);
    HRESULT AddArgumentText(std::wstring text);
    void ResetPending();

    BString m_prefix;
    StringArray m_arguments;
    StringArray m_messages;
    std::vector<int32_t> m_severities;
    int16_t m_syntaxError = 0;
    int16_t m_outOfMemory = 0;
    ComPtr<IMessageLookup> m_lookup;
};

}  // namespace dalk

// The legacy message hooks, installed in GRIDIO_Call 18-31 by the first class request.
// Each reaches the calling thread's GridMessage; without one it does nothing.
extern "C" {
void GridMsgHookArgString(const char* text);     // 18
void GridMsgHookArgInt(int32_t value);           // 19
void GridMsgHookArgFloat(float value);           // 20
void GridMsgHookArgDouble(double value);         // 21
void GridMsgHookArgumentError(const char* text); // 22
void GridMsgHookWarning(const char* text);       // 23
void GridMsgHookInfo(const char* text);          // 24
void GridMsgHookSyntaxError(const char* text);   // 25
void GridMsgHookErrorText(const char* text);     // 26
void GridMsgHookWarningText(const char* text);   // 27
void GridMsgHookInfoText(const char* text);      // 28
void GridMsgHookCommandError(const char* text);  // 29
void GridMsgHookIoError(const char* text);       // 30
void GridMsgHookSetPrefix(const char* text);     // 31
}
