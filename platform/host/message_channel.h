// The host's message channel: a per-thread list of numbered messages (HRESULT, number,
// source CLSID, arguments) that VUErrorMgr posts to. The example host prints them; tests
// read and clear them. Texts come from MessageText(number) with the arguments put in for
// "%1".."%9"; numbers without a text of ours read "Message NUMBER".
#pragma once

#include "platform/com/types.h"

#include <map>
#include <string>
#include <vector>

namespace dalk::host {

struct PostedMessage {
    HRESULT hr = S_OK;
    int32_t number = 0;
    GUID source{};
    std::vector<std::wstring> args;
    std::wstring text;  // the formatted text
};

void PostNumberedMessage(HRESULT hr, int32_t number, const GUID& source, std::vector<std::wstring> args = {});
// A text that is already formatted (number 0, the text its own argument).
void PostTextMessage(HRESULT hr, const GUID& source, const std::wstring& text);
// The calling thread's messages, oldest first.
std::vector<PostedMessage> ThreadMessages();
std::vector<PostedMessage> TakeThreadMessages();  // and clears them
void ClearThreadMessages();

// Every number with a text of ours.
const std::map<int32_t, std::wstring>& StandardMessageTexts();
// Our short text for a message number, with %1.. placeholders; empty when we have none.
std::wstring MessageText(int32_t number);
std::wstring FormatMessageText(int32_t number, const std::vector<std::wstring>& args);

}  // namespace dalk::host
