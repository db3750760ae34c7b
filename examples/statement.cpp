/*
 * Splits a statement's text into words outside quotes and builds the other text operations on that
 * split: changing folder separators, replacing names and registering inputs. The word ranges are
 * offsets into the text that was split, so each caller applies them to that same text or to a copy
 * of equal length. Separately, the messages the engine left on the thread are sorted into
 * warnings, notes and one joined error string. When an output comes out empty, the inputs'
 * bounding boxes, read through GDAL, are compared to find a geometric cause.
 */
#include "examples/statement.h"

#include "platform/host/message_channel.h"
#include "platform/tolvek/string.h"

#include <cpl_error.h>
#include <cpl_port.h>
#include <gdal.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace dalkhost::cli {

namespace {

// The quote ends a word too, so quoted text directly after a word is still skipped whole: a'b c'd
// gives the words a and d.
bool EndsWord(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == ',' || c == '\''; }

// The box of a raster GDAL opens, if it does.
bool RasterBox(const std::string& path, double box[4]) {
    // An input that GDAL cannot open is no error here, so its messages are silenced. The handler
    // pushed here must be popped on every path, which is why the function has a single return at
    // its end.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    double t[6] = {};
    // Two x and two y values describe the box only when the rotation terms t[2] and t[4] are zero;
    // a rotated raster counts as having no known box.
    const bool known = dataset && GDALGetGeoTransform(dataset, t) == CE_None && t[2] == 0 && t[4] == 0;
    if (known) {
        const double x[2] = {t[0], t[0] + t[1] * GDALGetRasterXSize(dataset)};
        // The cell height t[5] is usually negative, so the edges are sorted below: origin 100,
        // height -10 and 5 rows give 100 and 50, stored as minimum 50 and maximum 100.
        const double y[2] = {t[3], t[3] + t[5] * GDALGetRasterYSize(dataset)};
        box[0] = std::min(x[0], x[1]);
        box[2] = std::max(x[0], x[1]);
        box[1] = std::min(y[0], y[1]);
        box[3] = std::max(y[0], y[1]);
    }
    if (dataset) GDALClose(dataset);
    CPLErrorReset();
    CPLPopErrorHandler();
    return known;
}

// The comparisons are strict, so boxes that share only an edge do not overlap: for 0..10 and
// 10..20, 10 < 10 is false.
bool Overlap(const double a[4], const double b[4]) { return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]; }

}  // namespace

size_t QuotedEnd(const std::string& text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i)
        if (text[i] == '\'') {
            // A doubled quote is stepped over as a pair: in 'it''s' the quotes at 3 and 4 are
            // skipped and the one at 6 ends the text, giving 7. Unclosed text runs to the end of
            // the string.
            if (i + 1 < text.size() && text[i + 1] == '\'') ++i;
            else return i + 1;
        }
    return text.size();
}

bool StartsInMemory(const std::string& text, size_t at) {
    return text.size() > at + 10 && EQUALN(text.c_str() + at, "in_memory", 9) && (text[at + 9] == '\\' || text[at + 9] == '/');
}

std::vector<std::pair<size_t, size_t>> StatementWords(const std::string& text) {
    std::vector<std::pair<size_t, size_t>> words;
    for (size_t at = 0; at < text.size();) {
        if (text[at] == '\'') {
            at = QuotedEnd(text, at);
            continue;
        }
        if (EndsWord(text[at])) {
            ++at;
            continue;
        }
        // The character at `at` is known not to end a word, so no range is empty and the loop
        // moves forward.
        size_t end = at;
        while (end < text.size() && !EndsWord(text[end])) ++end;
        words.emplace_back(at, end);
        at = end;
    }
    return words;
}

std::string WithForwardSlashes(const std::string& text) {
    std::string out = text;
    // One character replaces one character, so offsets found in `text` stay valid in `out`. Only
    // the separator right after in_memory is kept: in_memory\a\b becomes in_memory\a/b.
    for (const auto& [begin, end] : StatementWords(text))
        for (size_t i = begin; i < end; ++i)
            if (out[i] == '\\' && !(i == begin + 9 && StartsInMemory(text, begin))) out[i] = '/';
    return out;
}

std::string ReplaceNames(const std::string& text, const std::vector<std::pair<std::string, std::string>>& names) {
    std::string out;
    // Everything before `copied` is already in `out`. Inserted values are not scanned again, so a
    // value that contains another name stays as it is.
    size_t copied = 0;
    for (const auto& [begin, end] : StatementWords(text)) {
        const std::string word = text.substr(begin, end - begin);
        for (const auto& [name, value] : names) {
            // With a replaced by x, "a + a.item" becomes "x + x.item", while "ab" is left alone.
            // The comparison is case-sensitive and the first matching pair wins.
            const bool whole = word == name, item = word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
                                                    word[name.size()] == '.';
            if (!whole && !item) continue;
            out += text.substr(copied, begin - copied) + value + word.substr(name.size());
            copied = end;
            break;
        }
    }
    return out + text.substr(copied);
}

void AddStatementInputs(Context& ctx, const std::string& expression) {
    for (const auto& [begin, end] : StatementWords(expression)) {
        const std::string dataset = DatasetOfWord(expression.substr(begin, end - begin));
        if (!dataset.empty()) ctx.AddInput(dataset);
    }
}

std::string ReportEngineMessages(Context& ctx) {
    std::string errors;
    for (const dalk::host::PostedMessage& message : dalk::host::TakeThreadMessages()) {
        std::string text = String(message.text).ToUtf8();
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        if (message.number != 0) text = "message " + std::to_string(message.number) + ": " + text;
        // Failures are returned instead of printed, so that the caller can make them the text of
        // its own failure; several are joined with "; ".
        if (FAILED(message.hr)) errors += (errors.empty() ? "" : "; ") + text;
        else if (message.hr == S_FALSE) ctx.Warn(text);
        else ctx.Note(text);
    }
    return errors;
}

std::string EmptyOutputCause(const std::vector<std::string>& inputs, const double* box) {
    std::vector<std::array<double, 4>> boxes;
    for (const std::string& input : inputs) {
        std::array<double, 4> b{};
        if (RasterBox(input, b.data())) boxes.push_back(b);
    }
    // none_of is true for an empty list, so without the check for known boxes, inputs of unknown
    // extent would be reported as missed.
    if (box && !boxes.empty() &&
        std::none_of(boxes.begin(), boxes.end(), [&](const std::array<double, 4>& b) { return Overlap(box, b.data()); }))
        return "the analysis extent meets no input";
    if (!box && boxes.size() > 1) {
        // The common box takes the largest minima and the smallest maxima. For x ranges 0..10 and
        // 20..30 that is 20..10, which is inverted and so fails the test below.
        std::array<double, 4> common = boxes[0];
        for (const auto& b : boxes) {
            common[0] = std::max(common[0], b[0]);
            common[1] = std::max(common[1], b[1]);
            common[2] = std::min(common[2], b[2]);
            common[3] = std::min(common[3], b[3]);
        }
        if (!(common[0] < common[2] && common[1] < common[3])) return "the inputs do not overlap";
    }
    return "the inputs hold no values there, or every result overflowed its cell type or was undefined";
}

std::string FunctionFamilies() {
    return "operators    + - * / ** DIV MOD  == <> < <= > >=  AND OR XOR NOT (& | ! ~)\n"
           "  local        Abs Sqrt Exp Ln Log10 Sin Cos Tan Int Float Round, Max and Min of any count\n"
           "  conditional  Con(COND, TRUE[, FALSE]) SetNull(COND, X) IsNull(X) Select(X, 'WHERE')\n"
           "  focal        FocalMean FocalSum FocalMin FocalMax FocalStd FocalMajority (X, Rectangle W H | Circle R |\n"
           "               Annulus R1 R2 | Wedge ... | Irregular FILE | Weight FILE)\n"
           "  surface      Slope(DEM[, Z, DEGREE|PERCENTRISE]) Aspect(DEM) Hillshade(DEM, ...)\n"
           "  reclass      Reclass(X, FILE[, DATA|NODATA]) Slice(X, TABLE, FILE)\n"
           "  features     ShapeGrid(POLYGONS[, ITEM[, CELL]]) GridShape GridLineShape GridPointShape StreamShape\n"
           "               Contour (to OUT.shp) Sample(POINTS, RASTER, ...) (to OUT.csv)\n"
           "  tables       GRID.ITEM: an item of a native grid's value table";
}

}  // namespace dalkhost::cli
