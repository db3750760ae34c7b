// The example host's progress and cancel: a step progressor that draws GDAL's terminal
// progress ("0...10...20...30...40...50...60...70...80...90...100 - done.") on stderr from
// what the library's drivers tell it, and the track cancel that answers "stop" once the
// user pressed Ctrl-C (or the process got SIGTERM). The command layer (cli.h) makes both
// and hands the tracker to the thread's VUProgressor, which is where the library's drivers
// look for it.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/progress.h"

#include <cstdio>

namespace dalkhost::cli {

// Draws on `out` when `enabled`; silent otherwise (it still accepts every call).
ComPtr<IStepProgressor> CreateTerminalProgress(std::FILE* out, bool enabled);
// Ends the line that is open, if any: to "100 - done." after a run that succeeded, with a
// bare line break after one that did not.
void FinishTerminalProgress(IStepProgressor* progressor, bool succeeded);

// A tracker whose Continue answers false once an interrupt was requested, carrying
// `progressor` for the drivers.
ComPtr<ITrackCancel> CreateInterruptTracker(IStepProgressor* progressor);

}  // namespace dalkhost::cli
