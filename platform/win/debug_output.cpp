/*
 * Sends debug text to an installed capture function or, as UTF-8, to stderr. The narrow entry
 * point widens its text and calls the wide one, so both end in the same place. One mutex guards
 * the capture and is held during delivery, which keeps texts from different threads whole.
 */
#include "platform/win/debug_output.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace {
std::mutex s_lock;
std::function<void(const std::wstring&)> s_capture;

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) { out.push_back(static_cast<char>(c)); continue; }
        if (c < 0x800) { out.push_back(static_cast<char>(0xC0 | (c >> 6))); }
        else if (c < 0x10000) { out.push_back(static_cast<char>(0xE0 | (c >> 12))); out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F))); }
        else { out.push_back(static_cast<char>(0xF0 | (c >> 18))); out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F))); out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F))); }
        // The final byte is the same for every multi-byte length: U+20AC gives E2 82 above and AC
        // here.
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}
}  // namespace

void OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    std::wstring copy(text);
    // Held through the callback and not recursive, so a capture must not write debug text or
    // replace the capture itself.
    std::lock_guard guard(s_lock);
    if (s_capture) {
        s_capture(copy);
        return;
    }
    std::string narrow = Narrow(copy);
    std::fwrite(narrow.data(), 1, narrow.size(), stderr);
    std::fflush(stderr);
}

void OutputDebugStringA(const char* text) {
    if (!text) return;
    std::wstring wide;
    for (const char* p = text; *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    OutputDebugStringW(wide.c_str());
}

namespace dalk::win {

void SetDebugOutputCapture(std::function<void(const std::wstring&)> capture) {
    std::lock_guard guard(s_lock);
    s_capture = std::move(capture);
}

struct DebugOutputCapture::Shared {
    std::mutex lock;
    std::wstring text;
};

DebugOutputCapture::DebugOutputCapture() : m_shared(new Shared) {
    Shared* shared = m_shared;
    SetDebugOutputCapture([shared](const std::wstring& text) {
        std::lock_guard guard(shared->lock);
        shared->text += text;
    });
}

DebugOutputCapture::~DebugOutputCapture() {
    // Uninstalling takes the lock held during a delivery, so no callback can still be using the
    // shared state when it is deleted.
    SetDebugOutputCapture(nullptr);
    delete m_shared;
}

std::wstring DebugOutputCapture::Text() const {
    std::lock_guard guard(m_shared->lock);
    return m_shared->text;
}

}  // namespace dalk::win
