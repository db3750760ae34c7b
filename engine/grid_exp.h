// GridExp: the text of one legacy map-algebra call under construction, "NAME(arg, arg)".
// The legacy grid object and the analysis band each keep one, build a call argument by
// argument with the chained builders, and hand the finished text to
// IGridEngine::ExecuteCommand as the right-hand side of a statement. The builders decide
// the separators (", ") and the marker of a defaulted argument ("#").
#pragma once

#include "platform/tolvek/string.h"

#include <cstdint>
#include <string>

struct IRasterAnalysisEnvironmentBase;

namespace dalk {

// A number as statement text: "%.17g" with "." as the decimal point, whatever the locale.
std::wstring StatementNumber(double value);

// Removes a leading comma (and the blanks around it) from trailing argument text.
std::wstring RemoveFrontComma(const wchar_t* text);

class GridExp : public String {
public:
    GridExp() = default;
    virtual ~GridExp() = default;

    // A non-null name replaces the whole text; then "(" opens the argument list.
    GridExp& Begin(const wchar_t* functionName);
    // The text as given, also when empty.
    GridExp& AddArg(const String& argument);
    // Null or empty gives "#".
    GridExp& AddArg(const wchar_t* argument);
    // " op "; the next argument follows without a separator.
    GridExp& AddOperator(const wchar_t* op);
    GridExp& AddDefault();
    // Null gives "#".
    GridExp& AddDouble(const double* value);
    // The environment's cell size when it is given as a value (setting type 3), else "#".
    GridExp& AddEnvCellSize(IRasterAnalysisEnvironmentBase* environment);
    GridExp& AddEmptyExtent();
    // Null, empty or "FID" (any case) gives "#".
    GridExp& AddField(const wchar_t* fieldName);
    // Appends the caller's trailing arguments (their leading comma removed), then ")".
    GridExp& End(const wchar_t* trailing);
    GridExp& Close();

    bool NeedsComma() const noexcept { return m_needsComma != 0; }

private:
    void AppendArgument(const wchar_t* text);

    int32_t m_needsComma = 0;
};

}  // namespace dalk
