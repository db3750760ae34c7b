/*
 * Turns a neighbourhood text into cell offsets and weights around a processing cell, or into an
 * error code with a detail string. The text is split into views of itself, a trailing units word
 * is taken off, and the first word picks the branch that fills the cells. Plain shapes round their
 * sizes to whole cells first and then test each cell of the bounding box, while kernels, inline or
 * from a file, meet in one reader. Oversized or non-numeric sizes are turned away before a loop or
 * an allocation depends on them. The functions share no mutable state.
 */
#include "platform/legacy/velkor/functions/neighbourhood.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>

namespace dalk::eval::functions {
namespace {

// Lowers only A to Z, so keyword matching does not depend on the locale.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The tokens are views into text, which must outlive them. Runs of separators yield no empty
// tokens, so the callers can count tokens as values.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && separators.find(text[pos]) != std::string_view::npos) ++pos;
        const size_t start = pos;
        while (pos < text.size() && separators.find(text[pos]) == std::string_view::npos) ++pos;
        if (pos > start) tokens.push_back(text.substr(start, pos - start));
    }
    return tokens;
}

// Accepts a token only when all of it is one finite number: "3x" leaves characters over, and "inf"
// or "nan" parse but fail the finite test.
std::optional<double> Number(std::string_view token) {
    // from_chars takes no leading plus, so it is dropped here; a lone "+" stays and fails to
    // parse.
    if (token.size() > 1 && token[0] == '+') token.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The neighbourhood in the result stays at its defaults, with no cells.
ParsedNeighbourhood Fail(NeighbourhoodError error, std::string detail) {
    ParsedNeighbourhood parsed;
    parsed.error = error;
    parsed.detail = std::move(detail);
    return parsed;
}

// The lower bound also refuses the -1 that CellCount gives for a size it cannot hold.
bool WithinReach(int32_t reach) { return reach >= 0 && reach <= kMaxNeighbourhoodReach; }

// A side of n cells reaches (n - 1) / 2 cells before the processing cell and n / 2 after.
void SetBox(Neighbourhood& nbr, int32_t rows, int32_t columns) {
    // With 4 rows, up is 1 and down is 2; together with the processing cell's own row that is 4
    // again.
    nbr.up = (rows - 1) / 2;
    nbr.down = rows / 2;
    nbr.left = (columns - 1) / 2;
    nbr.right = columns / 2;
}

// Tests whether the direction to a cell lies in the sweep from start to end, both limits included.
// For 315 to 45, end becomes 405; the cell due east has angle 0, whose turn at 360 lies inside,
// while north at 90 has no turn that does.
bool InWedge(int32_t dRow, int32_t dColumn, double start, double end) {
    // Equal angles also gain a turn, so they cover the full circle.
    if (start >= end) end += 360.0;
    double angle;
    // The processing cell has no direction, so it takes the start angle.
    if (dRow == 0 && dColumn == 0) angle = start;
    else if (dColumn == 0) angle = dRow < 0 ? 90.0 : 270.0;
    else angle = std::fmod(std::atan2(static_cast<double>(-dRow), static_cast<double>(dColumn)) * 180.0 / std::numbers::pi + 360.0, 360.0);
    // The extra turns match limits outside 0 to 360: for -45 to 45, a cell at 315 is found as -45.
    for (const double a : {angle, angle + 360.0, angle - 360.0})
        if (a >= start && a <= end) return true;
    return false;
}

// Reads the kernel numbers of "<columns> <rows> v v ...", from a file's text or inline.
ParsedNeighbourhood Kernel(NeighbourhoodShape shape, const std::vector<std::string_view>& numbers) {
    const bool weight = shape != NeighbourhoodShape::Irregular;
    const NeighbourhoodError bad = weight ? NeighbourhoodError::BadWeight : NeighbourhoodError::BadIrregular;
    if (numbers.size() < 2) return Fail(bad, "the kernel has no columns and rows");
    const std::optional<double> columnsValue = Number(numbers[0]), rowsValue = Number(numbers[1]);
    // The range is checked while the values are still doubles, so the casts below cannot overflow
    // and the cell product stays small.
    if (!columnsValue || !rowsValue || *columnsValue != std::trunc(*columnsValue) || *rowsValue != std::trunc(*rowsValue) ||
        *columnsValue < 1 || *rowsValue < 1 || *columnsValue > 2.0 * kMaxNeighbourhoodReach + 1 ||
        *rowsValue > 2.0 * kMaxNeighbourhoodReach + 1)
        return Fail(bad, "the kernel's columns and rows must be whole numbers from 1 to " +
                             std::to_string(2 * kMaxNeighbourhoodReach + 1));
    const auto columns = static_cast<int32_t>(*columnsValue), rows = static_cast<int32_t>(*rowsValue);
    const size_t expected = static_cast<size_t>(columns) * static_cast<size_t>(rows);
    // The count must match exactly, which also keeps the indexing below within numbers.
    if (numbers.size() - 2 != expected)
        return Fail(bad, "the kernel has " + std::to_string(numbers.size() - 2) + " values for " +
                             std::to_string(columns) + " x " + std::to_string(rows) + " cells");
    ParsedNeighbourhood parsed;
    Neighbourhood& nbr = parsed.neighbourhood;
    nbr.shape = shape;
    nbr.weighted = weight;
    SetBox(nbr, rows, columns);
    for (int32_t row = 0; row < rows; ++row)
        for (int32_t column = 0; column < columns; ++column) {
            // Values are row by row after the two sizes: with 3 columns, row 1, column 2 is
            // numbers[7].
            const std::optional<double> value = Number(numbers[2 + static_cast<size_t>(row) * columns + column]);
            if (!value) return Fail(bad, "'" + std::string(numbers[2 + static_cast<size_t>(row) * columns + column]) +
                                             "' is not a number");
            // Zeros are dropped, but the box keeps the kernel's full size. An irregular kernel's
            // other values all become weight 1, negative ones included.
            if (*value != 0.0) nbr.cells.push_back({row - nbr.up, column - nbr.left, weight ? *value : 1.0});
        }
    if (nbr.cells.empty()) return Fail(bad, "the kernel covers no cell");
    return parsed;
}

// A whole number of cells as int32; anything beyond any neighbourhood's reach (or not a
// number) becomes -1, which every size check refuses, instead of an undefined cast.
int32_t CellCount(double cells) {
    // NaN fails the comparison and so gives -1 too. The limit of 4096 lies above the largest side
    // of 2049, so sizes slightly too large come through unchanged for the caller to refuse.
    return std::fabs(cells) <= 4.0 * kMaxNeighbourhoodReach ? static_cast<int32_t>(cells) : -1;
}

}  // namespace

// Rounds halves up: 2.5 gives 3, and 0.4 gives 0, which the caller refuses.
int32_t RectangleCells(double size) {
    return CellCount(size > 0 ? std::trunc(size + 0.5) : std::trunc(size));
}

int32_t RadiusCells(double r) {
    const double t0 = std::trunc(r), t1 = std::trunc(r + 0.5);
    return CellCount(r * r - t0 * t0 <= std::fabs(r * r - t1 * t1) ? t0 : t1);
}

// Picks the pair of rounded radii whose difference of squares is closest to the requested one. For
// 1.5 and 2.5 the target is 4; the pairs (1, 2) and (2, 3) give 3 and 5, equally far off, and the
// strict comparison keeps the earlier, 1 and 2.
void AnnulusCells(double inner, double outer, int32_t& innerCells, int32_t& outerCells) {
    const double i0 = std::trunc(inner), i1 = inner > 0 ? std::trunc(inner + 0.5) : i0;
    const double o0 = std::trunc(outer), o1 = outer > 0 ? std::trunc(outer + 0.5) : o0;
    const double ring = outer * outer - inner * inner;
    const double candidates[4][2] = {{i0, o0}, {i1, o0}, {i0, o1}, {i1, o1}};
    size_t best = 0;
    for (size_t c = 1; c < 4; ++c)
        if (std::fabs(candidates[c][1] * candidates[c][1] - candidates[c][0] * candidates[c][0] - ring) <
            std::fabs(candidates[best][1] * candidates[best][1] - candidates[best][0] * candidates[best][0] - ring))
            best = c;
    double in = candidates[best][0], out = candidates[best][1];
    // Equal radii are pulled apart by one cell, moving the radius that rounding shifted more. 1.2
    // and 1.4 both become 1, and the outer one goes to 2; on a tie the inner one shrinks, except
    // at 0, where the outer grows so that the inner cannot go negative.
    if (in == out) {
        if (out == 0) out += 1;
        else if (std::fabs(outer - out) > std::fabs(inner - in)) out += 1;
        else in -= 1;
    }
    innerCells = CellCount(in);
    outerCells = CellCount(out);
}

ParsedNeighbourhood ParseNeighbourhood(std::string_view text, double cellSize, const KernelPathResolver& resolvePath) {
    std::vector<std::string_view> words = Split(text, " \t\r\n");
    if (words.empty()) return Fail(NeighbourhoodError::UnknownShape, "(an empty neighbourhood)");
    bool mapUnits = false;
    const std::string unitsWord = Lower(words.back());
    // A lone "map" or "cell" is left as the shape word. A quoted path ending in such a word keeps
    // it, since the token then ends in the quote.
    if (words.size() > 1 && (unitsWord == "cell" || unitsWord == "map")) {
        mapUnits = unitsWord == "map";
        words.pop_back();
    }
    const std::string shapeWord = Lower(words[0]);
    const std::vector<std::string_view> args(words.begin() + 1, words.end());
    // Written as a negation so that a NaN cell size is refused too. This comes before the shape
    // word is looked at.
    if (mapUnits && !(cellSize > 0)) return Fail(NeighbourhoodError::BadSize, "map units need a cell size");

    // Sizes: numbers, not negative, in cells after the units are applied.
    std::vector<double> sizes;
    // Needs exactly count numbers. Only the first convert of them are lengths, which must not be
    // negative and are scaled by the cell size; a wedge passes 1, so its angles stay in degrees
    // and may be negative.
    const auto readSizes = [&](size_t count, size_t convert) -> bool {
        if (args.size() != count) return false;
        for (size_t i = 0; i < count; ++i) {
            const std::optional<double> value = Number(args[i]);
            if (!value || (i < convert && *value < 0)) return false;
            sizes.push_back(i < convert && mapUnits ? *value / cellSize : *value);
        }
        return true;
    };
    const auto badSize = [&]() {
        return Fail(NeighbourhoodError::BadSize, "bad sizes for " + std::string(words[0]) + " in '" + std::string(text) + "'");
    };

    ParsedNeighbourhood parsed;
    Neighbourhood& nbr = parsed.neighbourhood;
    if (shapeWord == "rectangle") {
        if (!readSizes(2, 2)) return badSize();
        const int32_t columns = RectangleCells(sizes[0]), rows = RectangleCells(sizes[1]);
        if (columns < 1 || rows < 1 || columns > 2 * kMaxNeighbourhoodReach + 1 || rows > 2 * kMaxNeighbourhoodReach + 1)
            return badSize();
        nbr.shape = NeighbourhoodShape::Rectangle;
        SetBox(nbr, rows, columns);
        for (int32_t dRow = -nbr.up; dRow <= nbr.down; ++dRow)
            for (int32_t dColumn = -nbr.left; dColumn <= nbr.right; ++dColumn) nbr.cells.push_back({dRow, dColumn, 1.0});
        return parsed;
    }
    if (shapeWord == "circle" || shapeWord == "annulus" || shapeWord == "wedge") {
        int32_t inner = -1, outer = 0;
        double start = 0, end = 0;
        if (shapeWord == "circle") {
            if (!readSizes(1, 1)) return badSize();
            nbr.shape = NeighbourhoodShape::Circle;
            outer = RadiusCells(sizes[0]);
        } else if (shapeWord == "annulus") {
            // The order matters: sizes may be indexed only once readSizes has succeeded.
            if (!readSizes(2, 2) || sizes[1] < sizes[0]) return badSize();
            nbr.shape = NeighbourhoodShape::Annulus;
            AnnulusCells(sizes[0], sizes[1], inner, outer);
        } else {
            if (!readSizes(3, 1)) return badSize();
            nbr.shape = NeighbourhoodShape::Wedge;
            outer = RadiusCells(sizes[0]);
            start = sizes[1];
            end = sizes[2];
        }
        // Must precede the loops, whose work grows with the square of outer.
        if (!WithinReach(outer)) return badSize();
        nbr.up = nbr.down = nbr.left = nbr.right = outer;
        // Circles and wedges leave inner at -1, and no squared distance is below -1, so they have
        // no hole. An annulus from 1 to 2 keeps squared distances 1 to 4, which is 12 cells
        // without the centre.
        const int64_t innerSquared = inner < 0 ? -1 : static_cast<int64_t>(inner) * inner;
        const int64_t outerSquared = static_cast<int64_t>(outer) * outer;
        for (int32_t dRow = -outer; dRow <= outer; ++dRow)
            for (int32_t dColumn = -outer; dColumn <= outer; ++dColumn) {
                const int64_t d2 = static_cast<int64_t>(dRow) * dRow + static_cast<int64_t>(dColumn) * dColumn;
                if (d2 > outerSquared || d2 < innerSquared) continue;
                if (nbr.shape == NeighbourhoodShape::Wedge && !InWedge(dRow, dColumn, start, end)) continue;
                nbr.cells.push_back({dRow, dColumn, 1.0});
            }
        if (nbr.cells.empty()) return badSize();
        return parsed;
    }
    if (shapeWord == "lowpass" || shapeWord == "highpass") {
        // The units word is already gone, so "LowPass MAP" passes while any other extra word is
        // refused.
        if (!args.empty()) return Fail(NeighbourhoodError::UnknownShape, std::string(args[0]));
        nbr.shape = shapeWord == "lowpass" ? NeighbourhoodShape::LowPass : NeighbourhoodShape::HighPass;
        nbr.weighted = true;
        SetBox(nbr, 3, 3);
        // These weights sum to zero: 6.8 less four times 0.7 and four times 1.
        static const double kHighPass[3][3] = {{-0.7, -1, -0.7}, {-1, 6.8, -1}, {-0.7, -1, -0.7}};
        for (int32_t dRow = -1; dRow <= 1; ++dRow)
            for (int32_t dColumn = -1; dColumn <= 1; ++dColumn)
                nbr.cells.push_back({dRow, dColumn, nbr.shape == NeighbourhoodShape::LowPass ? 1.0 : kHighPass[dRow + 1][dColumn + 1]});
        return parsed;
    }
    if (shapeWord == "irregular" || shapeWord == "weight") {
        const NeighbourhoodShape shape = shapeWord == "irregular" ? NeighbourhoodShape::Irregular : NeighbourhoodShape::Weight;
        if (args.empty())
            return Fail(shape == NeighbourhoodShape::Irregular ? NeighbourhoodError::BadIrregular : NeighbourhoodError::BadWeight,
                        "no kernel");
        // A first argument that is wholly a number means inline values; a name such as "3x3.txt"
        // is not one and is read as a file.
        if (Number(args[0])) {   // inline: columns, rows, then the rows split by ';'
            std::vector<std::string_view> numbers;
            // Semicolons only separate values, so "1;0" gives two; where the rows break is decided
            // by the column count, not by them.
            for (const std::string_view arg : args)
                for (const std::string_view piece : Split(arg, ";")) numbers.push_back(piece);
            return Kernel(shape, numbers);
        }
        // A kernel file: the rest of the text is its path.
        const size_t pathStart = static_cast<size_t>(args.front().data() - text.data());
        const size_t pathEnd = static_cast<size_t>(args.back().data() + args.back().size() - text.data());
        std::string name(text.substr(pathStart, pathEnd - pathStart));
        // The neighbourhood object quotes a path that holds a blank.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        const std::string path = resolvePath ? resolvePath(name) : name;
        std::ifstream in(path, std::ios::binary);
        if (!in) return Fail(NeighbourhoodError::KernelFile, path);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return Fail(NeighbourhoodError::KernelFile, path);
        // Line breaks count as blanks here, so rows are told apart by the column count. content
        // must stay alive during the call, since the tokens point into it; the result holds
        // copies.
        ParsedNeighbourhood fromFile = Kernel(shape, Split(content, " \t\r\n"));
        if (fromFile.error != NeighbourhoodError::None) fromFile.detail = path + ": " + fromFile.detail;
        return fromFile;
    }
    return Fail(NeighbourhoodError::UnknownShape, std::string(words[0]));
}

}  // namespace dalk::eval::functions
