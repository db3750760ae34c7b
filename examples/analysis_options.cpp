/*
 * Turns command-line text into what a raster analysis needs, and reports on a raster band. The
 * options are read from the command context into an environment object: cell size and extent
 * first, then the mask, then the workspace, and a failed step that is reported ends the sequence.
 * Separately, an expression string passes through a recursive-descent parser into a tree of nodes,
 * from which the raster operands can be listed. Band reporting probes a path, lets the caller's
 * function bind an object to it, and prints that object's properties and statistics.
 */
#include "examples/analysis_options.h"

#include "examples/raster_command_support.h"
#include "examples/text.h"
#include "platform/com/variant.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/string.h"
#include "platform/host/environment.h"
#include "platform/host/statistics.h"
#include "platform/host/table/table_host.h"

#include <cpl_port.h>

#include <cctype>
#include <cmath>
#include <filesystem>

namespace dalkhost {

namespace {

constexpr LONG kAsSpecified = 3;
// Deeper nesting is refused rather than followed down the stack.
constexpr int kMaxDepth = 200;

// Matches in any letter case. 0 means the word is not a keyword, so callers can test the result as
// a condition and go on to read numbers.
LONG KindWord(const std::string& word) {
    if (EQUAL(word.c_str(), "MaxOf")) return 1;
    if (EQUAL(word.c_str(), "MinOf")) return 2;
    return 0;
}

// Infinities and NaN are refused along with text that is no number, so the range checks below
// compare ordinary values. In an expression, a word refused here is read as a function or raster
// name instead.
bool Finite(const std::string& text, double& value) { return ParseNumber(text, value) && std::isfinite(value); }

// Parsing methods return true once their node is complete. On false the node may be half built or
// moved from, so the tree must be used only after Parse returns true.
class Parser {
public:
    explicit Parser(const std::string& text) : m_text(text) {}

    bool Parse(ExprNode& root, std::string& error) {
        if (!Expression(root, 0)) {
            error = m_error.empty() ? "cannot read the expression" : m_error;
            return false;
        }
        Skip();
        // An operand ends the expression when no operator follows, so leftover text has to be
        // caught here: "a b" reads a, then reports "unexpected 'b'".
        if (m_at != m_text.size()) {
            error = "unexpected '" + m_text.substr(m_at, 16) + "'";
            return false;
        }
        return true;
    }

private:
    void Skip() {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
    }
    // Blanks are skipped even when the token does not match, but nothing else is consumed, so
    // callers can try one token after another. A remainder shorter than the token compares
    // unequal, which covers the end of the text.
    bool Take(const char* token) {
        Skip();
        const size_t n = std::char_traits<char>::length(token);
        if (m_text.compare(m_at, n, token) != 0) return false;
        m_at += n;
        return true;
    }
    // Keeps the first reason, which comes from the innermost failure, while the outer calls
    // unwind. The false result allows "return Take(x) || Fail(why)".
    bool Fail(const std::string& why) {
        if (m_error.empty()) m_error = why;
        return false;
    }
    // Each pair of parentheses adds 7 to the depth: five operator levels, then Primary, then the
    // inner Expression. Around a plain operand 27 pairs reach 7 * 27 + 6 = 195 and pass; the 28th
    // reaches 196 + 5 = 201 and is refused.
    bool Deep(int depth) { return depth > kMaxDepth ? Fail("the expression nests too deeply") : false; }

    // Levels from the loosest: | & comparisons + - * / unary.
    bool Expression(ExprNode& out, int depth) { return Level(out, depth, 0); }
    // Reads one operand from the next tighter level, then folds operators of its own level from
    // the left: "a - b - c" becomes (a - b) - c. In "a + b * c" the right operand of + is read one
    // level down, which gives a + (b * c).
    bool Level(ExprNode& out, int depth, int level) {
        static const std::vector<std::vector<const char*>> kLevels = {
            {"|"}, {"&"}, {"<=", ">=", "<>", "==", "<", ">"}, {"+", "-"}, {"*", "/"}};
        if (Deep(depth)) return false;
        if (level == static_cast<int>(kLevels.size())) return Unary(out, depth);
        if (!Level(out, depth + 1, level + 1)) return false;
        for (;;) {
            const char* found = nullptr;
            // The first match wins, so two-character operators must stand before their
            // one-character beginnings in the table. With "<" first, "a <= b" would leave "="
            // behind as an unexpected character.
            for (const char* op : kLevels[static_cast<size_t>(level)])
                if (Take(op)) {
                    found = op;
                    break;
                }
            if (!found) return true;
            ExprNode node;
            node.kind = ExprNode::Kind::Binary;
            node.text = found;
            // The tree read so far becomes the left argument; out is empty of meaning until the
            // finished node is moved back into it below.
            node.args.push_back(std::move(out));
            node.args.emplace_back();
            if (!Level(node.args.back(), depth + 1, level + 1)) return false;
            out = std::move(node);
        }
    }
    // Minus binds tighter than the binary operators, so "-a * b" is (-a) * b. A negative number is
    // a Unary node over a positive Number, not a Number of its own.
    bool Unary(ExprNode& out, int depth) {
        if (Deep(depth)) return false;
        if (Take("-")) {
            out.kind = ExprNode::Kind::Unary;
            out.text = "-";
            out.args.emplace_back();
            return Unary(out.args.back(), depth + 1);
        }
        return Primary(out, depth + 1);
    }
    bool Primary(ExprNode& out, int depth) {
        if (Deep(depth)) return false;
        Skip();
        if (Take("(")) {
            if (!Expression(out, depth + 1)) return false;
            return Take(")") || Fail("a '(' is not closed");
        }
        // A word runs to a blank or an operator; '/' and a '-' after its first character belong
        // to it (paths, exponents), so those operators need blanks around them.
        const size_t start = m_at;
        // "a-b" is one raster name, "a - b" a subtraction and "1e-5" one number, while "a*b" needs
        // no blanks because * ends a word.
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (std::isspace(static_cast<unsigned char>(c)) || std::string("()+*<>=&|,").find(c) != std::string::npos)
                break;
            if (c == '-' && m_at == start) break;
            ++m_at;
        }
        const std::string word = m_text.substr(start, m_at - start);
        // An empty word means an operator or bracket stands where an operand belongs: "a + )"
        // reports the ")", and "a +" reports the early end.
        if (word.empty()) return Fail(m_at < m_text.size() ? "unexpected '" + m_text.substr(m_at, 1) + "'"
                                                           : "the expression ends too early");
        double value = 0;
        if (Finite(word, value)) {
            out.kind = ExprNode::Kind::Number;
            out.text = word;
            return true;
        }
        // Blanks may stand before the bracket, so "f (a, b)" is a call too. At least one argument
        // is required: "f()" fails on the ")".
        if (Take("(")) {
            out.kind = ExprNode::Kind::Call;
            out.text = word;
            do {
                out.args.emplace_back();
                if (!Expression(out.args.back(), depth + 1)) return false;
            } while (Take(","));
            return Take(")") || Fail("the arguments of " + word + " are not closed");
        }
        out.kind = ExprNode::Kind::Raster;
        out.text = word;
        return true;
    }

    // A reference, so the string must outlive the parser. Nodes hold their own copies of the text.
    const std::string& m_text;
    size_t m_at = 0;
    std::string m_error;
};

}  // namespace

// The option names must stay the same as the strings looked up in ApplyCellAndExtent and
// AnalysisEnvironment.
std::vector<cli::Option> AnalysisOptions() {
    return {cli::TextOption("--ws", "DIR", "the workspace of temporary outputs (default: the folder of OUT)"),
            cli::TextOption("--cell", "C|MaxOf|MinOf", "the analysis cell size: a size greater than 0, or of the inputs"),
            cli::WordsOption("--extent", "XMIN YMIN XMAX YMAX|MaxOf|MinOf",
                             "the analysis extent: a box, or the union (MaxOf) or intersection (MinOf) of the inputs", 4,
                             {"MaxOf", "MinOf"}),
            cli::TextOption("--mask", "M", "a raster or feature class: only cells where M has values (or features) are computed"),
            cli::TextOption("-o", "OUT", "the output raster (.tif or an extensionless native grid)")};
}

// Options that are absent leave the environment's setting as it was. given receives four doubles,
// and boxGiven becomes true, only when a numeric box was accepted by SetExtent; for a keyword
// given stays untouched. Both pointers may be null.
HRESULT ApplyCellAndExtent(cli::Context& ctx, IRasterAnalysisEnvironment* environment, double* given, bool* boxGiven) {
    if (boxGiven) *boxGiven = false;
    if (ctx.Has("--cell")) {
        const std::string value = ctx.Text("--cell");
        double size = 0;
        if (LONG kind = KindWord(value)) {
            environment->SetCellSize(kind, nullptr, nullptr);
        } else if (Finite(value, size) && size > 0) {
            dalk::VariantHolder cell(size);
            environment->SetCellSize(kAsSpecified, &cell, nullptr);
        } else {
            ctx.Refuse("--cell takes a size greater than 0, MaxOf or MinOf, not '" + value + "'");
        }
    }
    if (ctx.Has("--extent")) {
        const std::vector<std::string> words = ctx.Values("--extent");
        if (LONG kind = KindWord(words[0])) {
            environment->SetExtent(kind, nullptr, nullptr);
        } else {
            double box[4];
            for (size_t index = 0; index < 4; ++index)
                if (!Finite(words[index], box[index]))
                    ctx.Refuse("--extent takes XMIN YMIN XMAX YMAX as numbers, not '" + words[index] + "'");
            // The strict comparison also refuses a box of zero width or height.
            if (!(box[0] < box[2]) || !(box[1] < box[3])) ctx.Refuse("--extent needs XMIN < XMAX and YMIN < YMAX");
            dalk::VariantHolder value(static_cast<IUnknown*>(dalk::host::CreateEnvelope(box[0], box[1], box[2], box[3]).Get()));
            if (HRESULT hr = environment->SetExtent(kAsSpecified, &value, nullptr); FAILED(hr)) return hr;
            if (given) std::copy(box, box + 4, given);
            if (boxGiven) *boxGiven = true;
        }
    }
    return S_OK;
}

// On failure the result is null and failed holds the code from the context's failure report; on
// success failed is 0.
ComPtr<IRasterAnalysisEnvironment> AnalysisEnvironment(cli::Context& ctx, const std::string& output, int& failed) {
    failed = 0;
    auto environment = dalk::host::CreateEnvironment();
    if (!environment) {
        failed = ctx.Fail("the host made no analysis environment");
        return {};
    }
    if (HRESULT hr = ApplyCellAndExtent(ctx, environment.Get()); FAILED(hr)) {
        failed = ctx.Fail("the extent was refused", hr);
        return {};
    }
    const std::string maskPath = ctx.Text("--mask");
    if (!maskPath.empty()) {
        ComPtr<IRasterDataset> mask;
        ComPtr<IFeatureClass> features;
        // The mask is tried as a raster first and as a feature class second. If both fail, the
        // error passed on is that of the second attempt.
        if (SUCCEEDED(dalk::host::OpenRasterDataset(maskPath, &mask)) && mask) {
            environment->putref_Mask(mask.As<IGeoDataset>().Get());
        } else if (HRESULT hr = dalk::host::table::OpenFeatureClassFile(maskPath, features.GetAddressOf());
                   SUCCEEDED(hr) && features) {
            environment->putref_Mask(features.As<IGeoDataset>().Get());
        } else {
            failed = ctx.FailOpen(maskPath, FAILED(hr) ? hr : E_FAIL, cli::Want::Raster);
            return {};
        }
    }
    std::string folder = ctx.Text("--ws");
    // The path is made absolute first because a bare name such as "out.tif" has an empty parent
    // path.
    if (folder.empty()) folder = std::filesystem::absolute(output).parent_path().string();
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(folder, &workspace); FAILED(hr)) {
        failed = ctx.Fail("the workspace '" + folder + "' cannot be opened", hr);
        return {};
    }
    environment->putref_OutWorkspace(workspace.Get());
    return environment;
}

// Failed messages are joined with "; " into the result, and the others are passed on as notes. An
// empty result therefore means no posted failure with text.
std::string TakeMessageErrors(cli::Context& ctx) {
    std::string errors;
    for (const dalk::host::PostedMessage& m : dalk::host::TakeThreadMessages()) {
        std::string text = String(m.text).ToUtf8();
        if (m.number) text = "message " + cli::Integer(m.number) + ": " + text;
        if (FAILED(m.hr)) errors += (errors.empty() ? "" : "; ") + text;
        else ctx.Note(text);
    }
    return errors;
}

bool ParseExpression(const std::string& expression, ExprNode& root, std::string& error) {
    return Parser(expression).Parse(root, error);
}

// Appends in reading order without clearing paths or dropping repeats: "a + b * a" adds a, b, a.
// Function names are not collected, but their arguments are searched.
void CollectRasters(const ExprNode& node, std::vector<std::string>& paths) {
    if (node.kind == ExprNode::Kind::Raster) paths.push_back(node.text);
    for (const ExprNode& arg : node.args) CollectRasters(arg, paths);
}

int BandInfo(cli::Context& ctx, const char* kind, const std::function<HRESULT(const std::string&, ComPtr<IUnknown>&)>& bind) {
    const std::string path = ctx.Positional(1);
    ctx.AddInput(path);
    {
        // Opening the raster first separates an unreadable path from a failed binding. The inner
        // scope releases the probe before bind runs.
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &probe); FAILED(hr))
            return ctx.FailOpen(path, hr, cli::Want::Raster);
    }
    ComPtr<IUnknown> object;
    if (HRESULT hr = bind(path, object); FAILED(hr) || !object) {
        const std::string errors = TakeMessageErrors(ctx);
        return ctx.Fail(errors.empty() ? std::string("cannot bind a ") + kind + " to '" + path + "'" : errors,
                        FAILED(hr) ? hr : E_FAIL);
    }
    ComPtr<IRasterProps> props;
    ComPtr<IGeoDataset> geo;
    ComPtr<IRasterBand> band;
    HRESULT hr = QueryTo(object.Get(), &props);
    if (SUCCEEDED(hr)) hr = QueryTo(object.Get(), &geo);
    if (SUCCEEDED(hr)) hr = QueryTo(object.Get(), &band);
    if (FAILED(hr)) return ctx.Fail("'" + path + "' gives no raster band", hr);
    LONG width = 0, height = 0;
    rstPixelType type = PT_UNKNOWN;
    ComPtr<IPnt> cell;
    ComPtr<IEnvelope> extent;
    dalk::VariantHolder noData;
    // The chain stops at the first failure, with hr holding its code. A call that succeeds but
    // yields no object leaves hr successful, hence the E_FAIL substitute.
    if (FAILED(hr = props->get_Width(&width)) || FAILED(hr = props->get_Height(&height)) ||
        FAILED(hr = props->get_PixelType(&type)) || FAILED(hr = props->get_MeanCellSize(&cell)) || !cell ||
        FAILED(hr = props->get_NoDataValue(&noData)) || FAILED(hr = geo->get_Extent(&extent)) || !extent)
        return ctx.Fail("cannot read the properties of '" + path + "'", FAILED(hr) ? hr : E_FAIL);
    double cx = 0, cy = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    cell->get_X(&cx);
    cell->get_Y(&cy);
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    ComPtr<ISpatialReference> sr;
    std::string srName = "unknown";
    if (SUCCEEDED(geo->get_SpatialReference(&sr)) && sr) {
        BSTR name = nullptr;
        if (SUCCEEDED(sr->get_Name(&name)) && name && name[0]) srName = String(name).ToUtf8();
        // Freed whether or not the name was used; SysFreeString accepts null.
        SysFreeString(name);
    }
    ComPtr<IRasterStatistics> stats;
    // Comparing with S_OK makes a success code such as S_FALSE count as no statistics too. They
    // are then computed and read a second time before giving up.
    if (band->get_Statistics(&stats) != S_OK || !stats) {
        stats.Reset();
        if (FAILED(hr = band->ComputeStatsAndHist()) || band->get_Statistics(&stats) != S_OK || !stats)
            return ctx.Fail("no statistics of '" + path + "'", FAILED(hr) ? hr : E_FAIL);
    }
    double minimum = 0, maximum = 0, mean = 0, deviation = 0;
    stats->get_Minimum(&minimum);
    stats->get_Maximum(&maximum);
    stats->get_Mean(&mean);
    stats->get_StandardDeviation(&deviation);
    std::string noDataText = "none";
    // An empty variant, or one that does not convert to a double, is printed as "none".
    if (dalk::VariantHolder number; noData.vt != VT_EMPTY && SUCCEEDED(number.ChangeType(VT_R8, &noData)))
        noDataText = cli::Number(number.dblVal);
    std::printf("size: %d x %d\n", int(width), int(height));
    std::printf("cell size: %s %s\n", cli::Number(cx).c_str(), cli::Number(cy).c_str());
    std::printf("extent: %s %s %s %s\n", cli::Number(x0).c_str(), cli::Number(y0).c_str(), cli::Number(x1).c_str(),
                cli::Number(y1).c_str());
    std::printf("spatial reference: %s\n", srName.c_str());
    std::printf("pixel type: %s\n", cli::PixelTypeName(type));
    std::printf("nodata: %s\n", noDataText.c_str());
    std::printf("statistics: minimum %s maximum %s mean %s stddev %s\n", cli::Number(minimum).c_str(),
                cli::Number(maximum).c_str(), cli::Number(mean).c_str(), cli::Number(deviation).c_str());
    return 0;
}

}  // namespace dalkhost
