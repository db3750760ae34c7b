// The statement runner's projection rule: every input of a statement (and the mask) must
// be in one spatial reference, and the output gets it. The engine reprojects nothing, so a
// statement over datasets in different spatial references fails before any output
// exists. With the library loaded the check goes through its grid-engine callbacks
// (GRIDENG_Call 51 to reset, 52 per dataset, 53 on the output); without them the runner
// compares the spatial references itself at the base library's comparison level.
// Called by runner.cpp.
#pragma once

#include "platform/legacy/dravis/direct_layer.h"

#include <string>
#include <vector>

namespace dalk::eval {

// A failure whose message the routine that found it has already sent.
struct ReportedFailure {};

// A dataset of the statement as the check sees it: the name the engine opens it by (a
// symbol's dataset, not the symbol) and its spatial reference (empty when it has none).
struct ProjectedDataset {
    std::string name;
    std::string wkt;
    int32_t kind = 3;   // the legacy dataset kind: 3 a grid, 1 a feature dataset
};

// Checks the datasets in statement order (each once); throws EngineError or
// ReportedFailure on a mismatch. Answers the spatial reference the output gets (the
// first one known), empty when none has one.
std::string CheckInputProjections(const std::vector<ProjectedDataset>& datasets);

// After the output is in place: the callbacks copy the reference's projection to it.
// True when done or nothing was to do; false when the copy failed.
bool CopyProjectionToOutput(const std::string& target, bool haveInputs);

}  // namespace dalk::eval
