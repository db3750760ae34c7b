// The utility library's wide-text runtime error, thrown by the exported helper classes of
// the library (cell paths among them) for conditions their callers must not reach.
#pragma once

#include <stdexcept>
#include <string>

namespace Vu {

class wruntime_error : public std::runtime_error {
public:
    explicit wruntime_error(const std::wstring& message)
        : std::runtime_error(Narrow(message)), m_message(message) {}
    const std::wstring& wwhat() const noexcept { return m_message; }

private:
    static std::string Narrow(const std::wstring& text) {
        std::string out;
        out.reserve(text.size());
        for (wchar_t c : text) out += (c >= 0 && c < 0x80) ? static_cast<char>(c) : '?';
        return out;
    }
    std::wstring m_message;
};

}  // namespace Vu
