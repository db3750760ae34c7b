// The neighbourhood of a focal function, read from the neighbourhood text of the
// statement and turned into the cells it covers around the processing cell.
//
// Texts (the neighbourhood object's legacy texts, keywords without regard to case),
// optionally followed by a units word, CELL (the default) or MAP:
//   Rectangle <columns> <rows> | Circle <r> | Annulus <inner> <outer>
//   Wedge <r> <start> <end>    (degrees counter-clockwise from east; end < start wraps)
//   Irregular <kernel file> | Irregular <columns> <rows> v v v;v v v   (non-zero = member)
//   (a kernel file is the rest of the text, in double quotes when it holds a blank)
//   Weight <kernel file>    | Weight <columns> <rows> v v v;v v v      (value = weight)
//   LowPass | HighPass      (3 x 3 weight kernels)
// Sizes in map units are divided by the cell size; sizes are then rounded to cells the
// way the neighbourhood object counts its cells (a radius becomes the integer whose
// square lies closest to r squared), so the engine and the object agree on a shape.
// Kernel sizes are always in cells. A kernel file is "<columns> <rows>" on its first
// line and then the rows top to bottom. An even side puts the processing cell just above
// or left of the middle. Used by focal.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dalk::eval::functions {

enum class NeighbourhoodShape { Rectangle, Circle, Annulus, Wedge, Irregular, Weight, LowPass, HighPass };

struct NeighbourCell {
    int32_t row;       // offset from the processing cell, + downwards
    int32_t column;    // + to the right
    double weight;     // 1 unless the shape is a weight kernel; never 0
};

struct Neighbourhood {
    NeighbourhoodShape shape = NeighbourhoodShape::Rectangle;
    int32_t up = 0, down = 0, left = 0, right = 0;   // reach of the bounding box
    bool weighted = false;                           // Weight, LowPass, HighPass
    std::vector<NeighbourCell> cells;                // members, row by row, left to right
};

// Why a text was refused; the focal node maps it onto the legacy message.
enum class NeighbourhoodError {
    None,
    UnknownShape,     // no such shape word, or a stray word
    BadSize,          // a missing, non-numeric, negative or too large size
    BadIrregular,     // an Irregular kernel that is malformed or has no member
    BadWeight,        // a Weight kernel that is malformed or has no member
    KernelFile,       // the kernel file cannot be opened
};

struct ParsedNeighbourhood {
    Neighbourhood neighbourhood;
    NeighbourhoodError error = NeighbourhoodError::None;
    std::string detail;   // what was wrong: the stray word, the kernel file, or why a kernel is refused
};

// cellSize is the analysis grid's; it matters only for MAP units. resolvePath turns a
// kernel file's name into the path to open (the engine takes relative names against its
// workspace); by default the name is opened as it is.
using KernelPathResolver = std::function<std::string(const std::string&)>;
ParsedNeighbourhood ParseNeighbourhood(std::string_view text, double cellSize, const KernelPathResolver& resolvePath = {});

// The rounding rules, shared with the tests' membership reference.
int32_t RectangleCells(double size);
int32_t RadiusCells(double radius);
void AnnulusCells(double inner, double outer, int32_t& innerCells, int32_t& outerCells);

// The largest reach from the processing cell that a text may ask for, so that a typo
// cannot ask for billions of cells.
constexpr int32_t kMaxNeighbourhoodReach = 1024;

}  // namespace dalk::eval::functions
