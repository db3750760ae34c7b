/*
 * Turns remap text into a list of ranges and then into disjoint pieces that can be searched by
 * bisection. Text passes line by line through a Reader, which splits each line into tokens and
 * either appends an entry, changes a setting or records a warning, so a bad line does not stop the
 * parse. Automatic class numbers and the lowest input carry over from line to line, so line order
 * matters until Finish hands over the result. The RangeTable constructor then settles overlaps
 * once, ahead of lookups.
 */
#include "platform/legacy/velkor/functions/remap_file.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <algorithm>
#include <map>
#include <sstream>

namespace dalk::eval::functions {
namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// from_chars takes no leading '+'; a hand-written file may have one.
std::string_view WithoutPlus(std::string_view token) {
    // Only one plus is dropped, and not before a minus: "+5" reads as 5, while "+-5" and "++5"
    // still reach from_chars with a plus and are refused.
    return (token.size() > 1 && token[0] == '+' && token[1] != '-') ? token.substr(1) : token;
}

// Refusing NaN here keeps the bound comparisons and the later sort by low bound well defined.
// Infinities pass; a number too large for a double does not.
std::optional<double> ReadDouble(std::string_view token) {
    token = WithoutPlus(token);
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || std::isnan(value)) return std::nullopt;
    return value;
}

// The whole token must be an integer within 32 bits, so "3.0" is refused because parsing stops at
// the point.
std::optional<int32_t> ReadInt(std::string_view token) {
    token = WithoutPlus(token);
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

// Tab, colon and blank separate; a run of them counts once.
std::vector<std::string_view> Tokens(std::string_view line) {
    // The tokens are views into the line and stay valid only while the caller's text does.
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == ':')) ++pos;
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != ':') ++pos;
        if (pos > start) tokens.push_back(line.substr(start, pos - start));
    }
    return tokens;
}

// Holds the state that outlives a line: the entries and warnings so far, the next automatic class
// and the lowest input. Feed it lines in file order, then call Finish once, as that moves the
// result out.
class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {}

    void Line(std::string_view line, size_t lineNumber) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);   // CR-LF files
        const std::vector<std::string_view> tokens = Tokens(line);
        if (tokens.empty() || tokens[0][0] == '#') return;
        if (EqualsNoCase(tokens[0], "lowest-input")) return LowestInput(tokens, lineNumber);
        if (EqualsNoCase(tokens[0], "lowest-output")) return LowestOutput(tokens, lineNumber);
        if (tokens.size() > 3) return Warn(lineNumber, std::to_string(tokens.size()) + " tokens, at most 3 make a mapping");

        // With two tokens the colon decides the meaning: "5 : 2" gives the value 5 class 2, while
        // "5 10" is a range with an automatic class. With three tokens it makes no difference.
        const bool withColon = line.find(':') != std::string_view::npos;
        std::string_view lowText = tokens[0], highText = tokens[0], outText;
        if (tokens.size() == 2 && withColon) {
            outText = tokens[1];
        } else if (tokens.size() >= 2) {
            highText = tokens[1];
            if (tokens.size() == 3) outText = tokens[2];
        }

        const std::optional<double> low = ReadDouble(lowText);
        const std::optional<double> high = ReadDouble(highText);
        if (!low) return Warn(lineNumber, "'" + std::string(lowText) + "' is not a number");
        if (!high) return Warn(lineNumber, "'" + std::string(highText) + "' is not a number");
        if (*low > *high) return Warn(lineNumber, "the range's low bound is above its high bound");

        RemapEntry entry{*low, *high, false, 0};
        // Only lines without an output use up an automatic class: "1 5", "6 10 : 9", "11 20" give
        // 1, 9 and 2.
        if (outText.empty()) {
            if (automaticOutput_ > std::numeric_limits<int32_t>::max())
                return Warn(lineNumber, "no automatic class is left after " + std::to_string(automaticOutput_ - 1));
            entry.output = static_cast<int32_t>(automaticOutput_++);
        } else if (EqualsNoCase(outText, "_NODATA")) {
            entry.toNoData = true;
        } else if (const std::optional<int32_t> out = ReadInt(outText)) {
            entry.output = *out;
        } else {
            return Warn(lineNumber, "'" + std::string(outText) + "' is not an integer class or _NODATA");
        }
        file_.entries.push_back(entry);
        smallestLow_ = std::min(smallestLow_, entry.low);
    }

    // With lowest-input 5 and 10 as the smallest low bound, this adds a NoData range from minus
    // infinity to 4. A negative lowest-input adds nothing.
    RemapFile Finish() {
        // Values below the lowest input are NoData unless a range of the file covers them.
        if (lowestInput_ && *lowestInput_ >= 0 && !file_.entries.empty() && smallestLow_ > *lowestInput_)
            file_.entries.push_back({-std::numeric_limits<double>::infinity(),
                                     static_cast<double>(*lowestInput_) - 1.0, true, 0});
        return std::move(file_);
    }

private:
    void LowestInput(const std::vector<std::string_view>& tokens, size_t lineNumber) {
        if (tokens.size() < 2) return Warn(lineNumber, "lowest-input without a value");
        if (tokens.size() > 2) return Warn(lineNumber, "lowest-input takes one value");
        const std::optional<int32_t> value = ReadInt(tokens[1]);
        if (!value) return Warn(lineNumber, "'" + std::string(tokens[1]) + "' is not an integer");
        lowestInput_ = value;
    }

    // The value is optional. After "lowest-output 10" and two automatic lines (10 and 11), a bare
    // "lowest-output" makes the next class 10 again.
    void LowestOutput(const std::vector<std::string_view>& tokens, size_t lineNumber) {
        if (tokens.size() > 2) Warn(lineNumber, "lowest-output takes one value");
        else if (tokens.size() == 2) {
            if (const std::optional<int32_t> value = ReadInt(tokens[1])) lowestOutput_ = *value;
            else Warn(lineNumber, "'" + std::string(tokens[1]) + "' is not an integer");
        }
        automaticOutput_ = lowestOutput_;   // the automatic classes start again from it
    }

    void Warn(size_t lineNumber, const std::string& reason) {
        file_.warnings.push_back(path_ + ":" + std::to_string(lineNumber) + ": " + reason);
    }

    // A reference, so the caller's string must outlive the reader.
    const std::string& path_;
    RemapFile file_;
    int64_t automaticOutput_ = 1;   // wider than a class, so the last class cannot overflow it
    int32_t lowestOutput_ = 1;
    std::optional<int32_t> lowestInput_;
    double smallestLow_ = std::numeric_limits<double>::infinity();
};

}  // namespace

RemapFile ParseRemapText(std::string_view text, const std::string& path) {
    Reader reader(path);
    size_t lineNumber = 0;
    // A byte-order mark that editors put at the start is no part of the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // Blank and comment lines are counted too, so warnings match the line numbers of an
        // editor.
        reader.Line(text.substr(0, end), ++lineNumber);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return reader.Finish();
}

std::optional<RemapFile> ReadRemapFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return ParseRemapText(text, path);
}

RangeTable::RangeTable(const std::vector<RemapEntry>& entries) {
    // Claimed pieces, disjoint, keyed by their low bound. The ranges are taken by their low
    // bound (file order among equal ones), as the remap's own lookup orders them, and each
    // only takes what earlier ranges left: so a value on a shared bound gets the lower range.
    std::vector<RemapEntry> ordered(entries);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const RemapEntry& a, const RemapEntry& b) { return a.low < b.low; });
    std::map<double, Piece> claimed;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Piece> gaps;
    for (const RemapEntry& entry : ordered) {
        gaps.clear();
        // The first piece that starts above the entry's low bound. Since pieces are disjoint, only
        // the one before it can hold that bound, hence the single step back.
        auto it = claimed.upper_bound(entry.low);
        if (it != claimed.begin() && std::prev(it)->second.high >= entry.low) --it;
        // The lowest value of the entry not yet known to be taken. With 0-10 and 5-20 claimed, an
        // entry 6-30 moves it from 6 to just above 10, then just above 20, and claims only from
        // there to 30.
        double cursor = entry.low;
        bool covered = false;
        for (; it != claimed.end() && it->second.low <= entry.high; ++it) {
            // Both bounds of a piece are inclusive, so a gap ends at the next double below its
            // neighbour.
            if (it->second.low > cursor)
                gaps.push_back({cursor, std::nextafter(it->second.low, -inf), entry.toNoData, entry.output});
            if (it->second.high >= entry.high) {
                covered = true;
                break;
            }
            cursor = std::nextafter(it->second.high, inf);
        }
        if (!covered && cursor <= entry.high) gaps.push_back({cursor, entry.high, entry.toNoData, entry.output});
        // Inserted only after the walk, so that the loop does not meet the entry's own pieces.
        for (const Piece& gap : gaps) claimed.emplace(gap.low, gap);
    }
    pieces_.reserve(claimed.size());
    // The map yields pieces by ascending low bound, the order that the bisection in Find relies
    // on.
    for (const auto& [low, piece] : claimed) pieces_.push_back(piece);
}

}  // namespace dalk::eval::functions
