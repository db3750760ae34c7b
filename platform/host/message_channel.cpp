// The per-thread message channel and our short message texts.
#include "platform/host/message_channel.h"

#include <map>

namespace dalk::host {

namespace {
thread_local std::vector<PostedMessage> t_messages;

}  // namespace

std::wstring MessageText(int32_t number) {
    const auto& texts = StandardMessageTexts();
    auto it = texts.find(number);
    return it == texts.end() ? std::wstring() : it->second;
}

std::wstring FormatMessageText(int32_t number, const std::vector<std::wstring>& args) {
    std::wstring pattern = MessageText(number);
    if (pattern.empty()) {
        pattern = L"Message " + std::to_wstring(number);
        for (size_t i = 0; i < args.size() && i < 9; ++i) pattern += L" %" + std::to_wstring(i + 1);
    }
    std::wstring out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == L'%' && i + 1 < pattern.size() && pattern[i + 1] >= L'1' && pattern[i + 1] <= L'9') {
            size_t arg = size_t(pattern[i + 1] - L'1');
            if (arg < args.size()) out += args[arg];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    // A message posted without its subject ends at its text, not at a dangling ": ".
    while (!out.empty() && (out.back() == L' ' || out.back() == L':')) out.pop_back();
    return out;
}

void PostNumberedMessage(HRESULT hr, int32_t number, const GUID& source, std::vector<std::wstring> args) {
    try {
        PostedMessage m;
        m.hr = hr;
        m.number = number;
        m.source = source;
        m.text = FormatMessageText(number, args);
        m.args = std::move(args);
        t_messages.push_back(std::move(m));
    } catch (...) {
        // Out of memory while reporting: the message is lost, the caller's HRESULT is not.
    }
}

void PostTextMessage(HRESULT hr, const GUID& source, const std::wstring& text) {
    try {
        PostedMessage m;
        m.hr = hr;
        m.source = source;
        m.args = {text};
        m.text = text;
        t_messages.push_back(std::move(m));
    } catch (...) {
        // As above: the text is lost, the caller's HRESULT is not.
    }
}

std::vector<PostedMessage> ThreadMessages() { return t_messages; }

std::vector<PostedMessage> TakeThreadMessages() {
    std::vector<PostedMessage> out;
    out.swap(t_messages);
    return out;
}

void ClearThreadMessages() { t_messages.clear(); }

}  // namespace dalk::host
