#include "platform/tolvek/conversion_log.h"

#include "platform/win/debug_output.h"

#include <string>

namespace {
void Report(const wchar_t* what, int64_t value) noexcept {
    try {
        std::wstring text = std::wstring(what) + std::to_wstring(value) + L" does not fit in 32 bits\n";
        OutputDebugStringW(text.c_str());
    } catch (...) {
        // a report that cannot be built is dropped; the caller still fails
    }
}
}  // namespace

void LogCountConversionError(int64_t count) noexcept { Report(L"Count conversion error: ", count); }
void LogOIDConversionError(int64_t objectId) noexcept { Report(L"Object id conversion error: ", objectId); }
