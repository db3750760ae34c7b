/*
 * Keeps one process-wide record of legacy calls, together with the switches that decide what
 * StartResult answers. The log, the switches and the observer share one mutex; the break count is
 * a separate atomic. Libraries report through Record, StartResult and BreakSignal, and tests read
 * and reset the results.
 */
#include "platform/legacy/legacy_log.h"

#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/velkor.h"

#include <atomic>
#include <mutex>
#include <set>

namespace dalk::legacy {
namespace {
struct State {
    std::mutex lock;
    std::vector<std::string> log;
    std::set<std::string> failing;
    std::function<void(const std::string&)> observer;
};
State& GetState() {
    static State* state = new State;  // lives past static destruction: detach still logs
    return *state;
}
std::atomic<int> s_breakCount{0};
}  // namespace

std::vector<std::string> CallLog() {
    State& s = GetState();
    std::lock_guard guard(s.lock);
    return s.log;
}

void ClearCallLog() {
    State& s = GetState();
    std::lock_guard guard(s.lock);
    s.log.clear();
}

void SetStartFails(const std::string& function, bool fails) {
    State& s = GetState();
    std::lock_guard guard(s.lock);
    if (fails) s.failing.insert(function);
    else s.failing.erase(function);
}

void SetStartObserver(std::function<void(const std::string&)> observer) {
    State& s = GetState();
    std::lock_guard guard(s.lock);
    s.observer = std::move(observer);
}

int BreakSignalCount() { return s_breakCount.load(); }
void ClearBreakSignal() { s_breakCount.store(0); }

// The inner block releases the lock before the call tables are emptied. Afterwards callbacks must
// be registered again before use.
void ResetForTests() {
    {
        State& s = GetState();
        std::lock_guard guard(s.lock);
        s.log.clear();
        s.failing.clear();
        s.observer = nullptr;
    }
    ClearBreakSignal();
    for (CALL_Table* table : {GRIDIO_Call(), SYMTBL_Call(), GRIDENG_Call(), GRIDENG_FEATIO_Call(), PROJECT_Call()})
        for (int32_t index = 0; index < CALL_TableSize; ++index) CALL_SetCall(table, index, nullptr);
}

void Record(const std::string& call) {
    State& s = GetState();
    std::lock_guard guard(s.lock);
    s.log.push_back(call);
}

int StartResult(const std::string& function) {
    std::function<void(const std::string&)> observer;
    bool fails;
    {
        State& s = GetState();
        std::lock_guard guard(s.lock);
        s.log.push_back(function);
        // A switch matches the full call text or just the name before the bracket: "gridenginitC"
        // also fails "gridenginitC(5)". Without a bracket, substr returns the whole text.
        fails = s.failing.count(function) != 0 || s.failing.count(function.substr(0, function.find('('))) != 0;
        observer = s.observer;
    }
    // Runs on a copy with the lock released, so the observer may wait or use this log without a
    // deadlock. The answer is already fixed, so a switch it changes affects only later starts.
    if (observer) observer(function);
    return fails ? 0 : 1;
}

void BreakSignal() { s_breakCount.fetch_add(1); Record("brksigC"); }

}  // namespace dalk::legacy
