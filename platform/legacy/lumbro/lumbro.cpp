/*
 * Keeps the engine's message list, highest severity and workspace in one process-wide object
 * behind one mutex, and the break request in a separate atomic flag that can be polled without
 * that lock. Library start fills the projection call table, whose slots are then read and replaced
 * through bounds-checked accessors. Messages gather through AppendPendingMessage until mesclrC
 * empties the list, and a break request stays set until ClearBreakFlag. The name search and the
 * blank-padded text conversion at the end use none of this state.
 */
#include "platform/legacy/lumbro/lumbro.h"

#include "platform/legacy/legacy_log.h"
#include "platform/legacy/lumbro/lumbro_projection.h"
#include "platform/legacy/lumbro/lumbro_state.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::legacy {
void BreakSignal();

namespace {

struct BaseState {
    std::mutex lock;
    std::vector<std::string> messages;
    int32_t severity = 0;
    std::string workspace;
};

BaseState& State() {
    static BaseState* state = new BaseState;   // legacy calls may come during static destruction
    return *state;
}

std::atomic<bool> s_breakRequested{false};

}  // namespace

// A milder message after an error does not lower the severity: 2 followed by 0 stays 2 until
// mesclrC or messetC changes it.
void AppendPendingMessage(int32_t severity, const std::string& text) {
    BaseState& s = State();
    std::lock_guard guard(s.lock);
    s.messages.push_back(text);
    s.severity = std::max(s.severity, severity);
}

bool BreakRequested() { return s_breakRequested.load(std::memory_order_acquire); }
void ClearBreakFlag() { s_breakRequested.store(false, std::memory_order_release); }

std::string EngineWorkspace() {
    BaseState& s = State();
    std::lock_guard guard(s.lock);
    return s.workspace;
}

}  // namespace dalk::legacy

extern "C" {

CALL_Function CALL_GetCall(CALL_Table* table, int32_t index) {
    if (!table || index < 0 || index >= CALL_TableSize) return nullptr;
    return table->slots[index].load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in CALL_GetCall, so a thread that sees the new
// pointer also sees what was written before it was installed.
int32_t CALL_SetCall(CALL_Table* table, int32_t index, CALL_Function function) {
    if (!table || index < 0 || index >= CALL_TableSize) return -1;
    table->slots[index].store(function, std::memory_order_release);
    return 0;
}

CALL_Table* PROJECT_Call() {
    static CALL_Table table{"PROJECT_Call", {}};
    return &table;
}

int32_t baseinitNoExceptionC() {
    dalk::legacy::FillProjectionTable();
    return dalk::legacy::StartResult("baseinitNoExceptionC");
}
void baseendC() { dalk::legacy::Record("baseendC"); }

void brksigC() {
    // The flag is set first, so whatever BreakSignal runs already finds BreakRequested true.
    dalk::legacy::s_breakRequested.store(true, std::memory_order_release);
    dalk::legacy::BreakSignal();
}

void mesclrC() {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    s.messages.clear();
    s.severity = 0;
}

void messetC(int32_t severity) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    s.severity = severity;
}

void meslstC(char* buffer) {
    if (!buffer) return;
    constexpr size_t kBufferSize = 1024;
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    std::string text;
    for (const std::string& message : s.messages) {
        if (!text.empty()) text += '\n';
        text += message;
    }
    // One byte is kept for the terminator, so at most 1023 characters of the joined text are
    // copied; an empty list gives an empty string.
    const size_t length = std::min(text.size(), kBufferSize - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

int32_t messevC() {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    return s.severity;
}

void dsetC(const char* workspace) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    s.workspace = workspace ? workspace : "";
}

int32_t dgetC(char* buffer, int32_t size) {
    auto& s = dalk::legacy::State();
    std::lock_guard guard(s.lock);
    if (buffer && size > 0) {
        // size is above zero here, so the subtraction cannot wrap. A size of 4 with the workspace
        // "/data" copies "/da" and still answers 5, which tells the caller that the text was cut.
        const size_t length = std::min(s.workspace.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, s.workspace.data(), length);
        buffer[length] = '\0';
    }
    return static_cast<int32_t>(s.workspace.size());
}

int32_t gennamC(const char* folder, const char* stem, char* name, int32_t first) {
    if (!name) return -1;
    namespace fs = std::filesystem;
    const fs::path dir = folder && *folder ? fs::path(folder) : fs::current_path();
    std::string prefix = stem ? stem : "";
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (prefix.find('/') != std::string::npos) return -1;   // a stem is a name, not a path
    std::error_code ec;
    // The 64-bit counter can pass 2147483647 and end the loop, where a 32-bit one would overflow.
    // A negative first starts the search at 0.
    for (int64_t number = std::max(first, 0); number < int64_t{1} << 31; ++number) {
        const std::string candidate = prefix + std::to_string(number);
        // 259 characters and the terminator fill the 260-byte buffer; later numbers are never
        // shorter, so the search ends here.
        if (candidate.size() > 259) return -1;
        // A name counts as used when any file of the dataset family carries it.
        bool used = false;
        for (const char* suffix : {"", ".tif", ".aux.xml", ".vat.dbf", ".dbf", ".stk.dbf"})
            if (fs::exists(dir / (candidate + suffix), ec)) used = true;
        if (!used) {
            std::memcpy(name, candidate.c_str(), candidate.size() + 1);
            return 0;
        }
    }
    return -1;
}

void f772c(char* buffer, const char* text, int32_t length) {
    if (!buffer) return;
    int32_t n = text && length > 0 ? length : 0;
    while (n > 0 && text[n - 1] == ' ') --n;
    for (int32_t i = 0; i < n; ++i) buffer[i] = text[i];
    buffer[n] = 0;
}

}  // extern "C"
