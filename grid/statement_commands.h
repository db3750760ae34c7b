// Texts a grid or band runs as they are, beside its own statement: a command, the statements
// of a statement file, a VAT merge. They run under the object's process lock with slot 32 as
// the object's statements have it, and no output is named for them (a command or a file of
// statements that assign is never prefixed with the object's output path).
#pragma once

#include "grid/statement_core.h"

#include <functional>
#include <string>

namespace dalk::analysis {

inline constexpr LONG kMsgCannotOpenScript = 10318;
inline constexpr LONG kMsgCannotReadFile = 10324;

// Runs `text` through the engine, after the analysis settings when `withSettings`.
template <class Owner, class Traits>
HRESULT RunText(StatementCore<Owner, Traits>& core, const std::wstring& text, bool withSettings) {
    return core.ExecuteText(text, withSettings);
}

// A failure of reading a statement file, with its message (0 for none).
struct FileFailure {
    LONG message = 0;
    std::wstring argument;
};

// Calls `run` with each statement of the file: lines without their line end (LF, CR-LF or
// CR), a statement ends with the line whose last character (blanks after it aside) is ";",
// which is cut off; the lines of one statement are joined by a blank and tabs become blanks.
// Lines of any length. The first failure of `run` ends the reading with its result. E_FAIL
// for a file that cannot be opened, one without a statement, a statement beyond 1 MiB of
// text and text after the last ";" (each with its message in `failure`).
HRESULT ForEachStatement(const std::string& path, const std::function<HRESULT(const std::wstring&)>& run,
                         FileFailure& failure);

// Runs the statement file the engine last named (its StatementFile command): the state is
// Complete with the temporary flag before each statement and after each success.
template <class Owner, class Traits>
HRESULT RunStatementFileOf(StatementCore<Owner, Traits>& core, const std::string& path) {
    return host::detail::Guard([&]() -> HRESULT {
        auto reset = [&] {
            static_cast<String&>(core.m_expression).Empty();
            core.m_state = operand::kStateComplete;
            core.m_isTemporary = VARIANT_TRUE;
        };
        reset();
        FileFailure failure;
        const HRESULT hr = ForEachStatement(
            path,
            [&](const std::wstring& statement) {
                static_cast<String&>(core.m_expression) = String(statement);
                core.m_isTemporary = VARIANT_FALSE;
                const HRESULT ran = RunText(core, statement, true);
                if (FAILED(ran)) {
                    core.m_state = operand::kStateFailed;
                    return ran;
                }
                reset();
                return ran;
            },
            failure);
        if (failure.message)
            return VUErrorMgr::SetGpmMessageString(hr, failure.message, Traits::kClsid, failure.argument);
        return hr;
    });
}

}  // namespace dalk::analysis
