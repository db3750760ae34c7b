// Record of the calls the system makes into the legacy engine family, and the switches
// with which a test makes a start function fail. The start and end functions of every
// legacy library report here, so a test can check which ran and in what order.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dalk::legacy {

// Every start, end and break-signal call in order, e.g. "gridenginitC(5)".
std::vector<std::string> CallLog();
void ClearCallLog();

// Makes the named start function ("featinitC", ...) answer 0 (failure) until reset.
void SetStartFails(const std::string& function, bool fails);

// Runs inside every start function before it answers; lets a test slow a start down.
void SetStartObserver(std::function<void(const std::string&)> observer);

// Number of break signals since the last ClearBreakSignal.
int BreakSignalCount();
void ClearBreakSignal();

// Clears the log, the failure switches, the observer, the break signal and every slot of
// the five call tables.
void ResetForTests();

// Used by the libraries' own functions.
void Record(const std::string& call);
int StartResult(const std::string& function);  // records the call, runs the observer, 1 or 0

}  // namespace dalk::legacy
