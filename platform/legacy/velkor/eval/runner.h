// The statement runner behind GridEval: the per-thread engine settings that the set-up
// commands change (cell size, window, mask, verify), the analysis grid they settle into,
// and the run of one assignment strip by strip into its output. Reports every failure
// once: through the grid I/O message hooks, or an I/O sentence on the pending-message
// list. Called by GridEval (velkor.cpp); tests reach the settings through CurrentSettings.
#pragma once

#include "platform/legacy/velkor/eval/node.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dalk::eval {

struct EngineSettings {
    enum class Rule { Unset, MaxOf, MinOf, Explicit };
    Rule cellRule = Rule::Unset;
    double cellSize = 0;
    Rule windowRule = Rule::Unset;
    double window[4] = {0, 0, 0, 0};   // xmin, ymin, xmax, ymax
    std::string mask;                   // empty: no mask
    enum class Verify { Off, On, Error } verify = Verify::Off;
};

// The calling thread's settings.
EngineSettings& CurrentSettings();

// Runs one statement; 0 on success, -1 after reporting the failure.
int32_t RunStatement(const char* text);

// Runs body as a statement runs: 0, or -1 after reporting its failure through the hooks
// (text names the routine in a report that needs a subject).
int32_t RunReported(const std::string& text, const std::function<void()>& body);
// Reports a plain warning sentence as statements do.
void ReportWarning(const std::string& text);

// Reads the named grids (paths, in-memory names, symbols) onto the analysis grid that the
// thread's settings settle with them, the mask applied to each, in strips of whole rows
// (about stripCells cells) in row order, with progress under the title and the break flag
// checked per strip: visit gets the grid and one strip per name. For routines that read
// grids outside a statement. Throws EngineError.
using StripVisitor = std::function<void(const AnalysisGrid&, const std::vector<Strip>&)>;
void ReadGridStrips(const std::string& title, const std::vector<std::string>& names, int64_t stripCells,
                    const StripVisitor& visit);

// Cells per strip the runner asks for (whole rows; at least one row): small enough that a
// tree's strips stay in the cache.
constexpr int64_t kStripCells = 16384;
// Cells per strip for a tree whose nodes read a halo, about a row of 256-row tiles at 8000
// columns (rounded down to whole chunks where that leaves any).
constexpr int64_t kHaloStripCells = int64_t(1) << 21;
// Worker threads that evaluate a statement of local and halo nodes side by side.
constexpr int32_t kMaxWorkers = 8;
// Cells of the symbol inputs that the statement's thread reads ahead at once for the workers
// (shared by the inputs).
constexpr int64_t kStageCells = int64_t(1) << 23;

}  // namespace dalk::eval
