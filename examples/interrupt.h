// Ctrl-C and SIGTERM for the example host. main() calls InstallInterruptHandling() first,
// before any thread exists, so the signals are blocked in every thread and taken by one
// watcher thread instead of killing the process in the middle of a write. The watcher
// raises the interrupt flag (the track cancel of progress.h reads it, so the library stops
// at its next block), gives a run that polls the flag a grace period to end on its own,
// and then removes every staged output (outputs.h) and exits with 128 + the signal.
#pragma once

#include <chrono>

namespace dalkhost::cli {

void InstallInterruptHandling();
bool InterruptRequested();
// The signal that asked (SIGINT, SIGTERM), 0 when none did.
int InterruptSignal();
// A run that polls InterruptRequested() announces how long it may take to stop; by default
// the watcher does not wait at all (subcommands that do not poll the flag).
void SetInterruptGrace(std::chrono::milliseconds grace);

}  // namespace dalkhost::cli
