/*
 * Builds the text of one call by appending to the String base, with m_needsComma carrying the
 * separator state from one builder to the next. Begin and AddOperator clear that flag; each
 * argument passes through AppendArgument, which writes ", " if the flag is set and then sets it.
 * Begin(L"F"), AddArg(L"g"), AddDefault(), Close() thus gives "F(g, #)". Begin comes first, and
 * End or Close last.
 */
#include "engine/grid_exp.h"

#include "platform/host/environment.h"
#include "platform/win/locale_text.h"

#include <charconv>

namespace dalk {

namespace {
constexpr int32_t kSettingAsSpecified = 3;
}

std::wstring StatementNumber(double value) {
    // to_chars with a precision is printf's %g in the "C" locale, so the process-wide
    // locale is never switched to get "." (other threads may be formatting meanwhile).
    char buffer[64];
    // Seventeen significant digits bring a double back exactly when read again; 0.1 becomes
    // "0.10000000000000001". No terminator is written, so the end comes from result.ptr.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::wstring(buffer, result.ptr);
}

std::wstring RemoveFrontComma(const wchar_t* text) {
    std::wstring rest = text ? text : L"";
    size_t at = rest.find_first_not_of(L' ');
    // " , 5, 6" gives "5, 6". Text without a leading comma keeps its blanks.
    if (at != std::wstring::npos && rest[at] == L',') {
        at = rest.find_first_not_of(L' ', at + 1);
        return at == std::wstring::npos ? std::wstring() : rest.substr(at);
    }
    return rest;
}

void GridExp::AppendArgument(const wchar_t* text) {
    if (m_needsComma == 1) Append(L", ");
    Append(text);
    m_needsComma = 1;
}

GridExp& GridExp::Begin(const wchar_t* functionName) {
    // A null name keeps the text so far, so after AddOperator it opens a bracketed group: "a + (".
    if (functionName) static_cast<String&>(*this) = String(functionName);
    Append(L"(");
    m_needsComma = 0;
    return *this;
}

GridExp& GridExp::AddArg(const String& argument) {
    AppendArgument(argument.c_str());
    return *this;
}

GridExp& GridExp::AddArg(const wchar_t* argument) {
    AppendArgument(argument && argument[0] ? argument : L"#");
    return *this;
}

GridExp& GridExp::AddOperator(const wchar_t* op) {
    Append(L" ");
    Append(op);
    Append(L" ");
    m_needsComma = 0;
    return *this;
}

GridExp& GridExp::AddDefault() {
    AppendArgument(L"#");
    return *this;
}

GridExp& GridExp::AddDouble(const double* value) {
    if (!value) return AddDefault();
    AppendArgument(StatementNumber(*value).c_str());
    return *this;
}

GridExp& GridExp::AddEnvCellSize(IRasterAnalysisEnvironmentBase* environment) {
    LONG kind = 0;
    double size = 0.0;
    if (environment && SUCCEEDED(environment->GetCellSize(&kind, &size, nullptr)) && kind == kSettingAsSpecified)
        return AddDouble(&size);
    return AddDefault();
}

GridExp& GridExp::AddEmptyExtent() {
    // Fills four argument positions but takes one separator, as a single append.
    AppendArgument(L"#, #, #, #");
    return *this;
}

GridExp& GridExp::AddField(const wchar_t* fieldName) {
    if (!fieldName || !fieldName[0] || _wcsicmp(fieldName, L"FID") == 0) return AddDefault();
    return AddArg(fieldName);
}

GridExp& GridExp::End(const wchar_t* trailing) {
    if (trailing && trailing[0]) {
        // AppendArgument writes its own separator, so the caller's comma would otherwise appear
        // twice.
        std::wstring rest = RemoveFrontComma(trailing);
        AppendArgument(rest.c_str());
    }
    Append(L")");
    return *this;
}

GridExp& GridExp::Close() {
    Append(L")");
    return *this;
}

}  // namespace dalk
