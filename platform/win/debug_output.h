// OutputDebugStringW: the debugger text of Windows goes to stderr here. A test can capture
// it instead, to check the texts the library writes.
#pragma once

#include "platform/com/types.h"

#include <functional>
#include <string>

void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(const char* text);

namespace dalk::win {
// While set, every text goes to the capture and not to stderr; null restores stderr.
void SetDebugOutputCapture(std::function<void(const std::wstring&)> capture);

// Captures for the life of the scope, collecting the texts in order.
class DebugOutputCapture {
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;
    std::wstring Text() const;  // everything written so far, concatenated

private:
    struct Shared;
    Shared* m_shared;
};
}  // namespace dalk::win
