/*
 * Turns a where clause on VALUE into a tree of comparisons and the tree into value ranges. The
 * constructor only trims the text; FormTree must run before Evaluate, since an unparsed node
 * yields no ranges. FormTree splits the text at a logical operator, and each split makes two child
 * nodes that parse themselves the same way until plain comparisons are left. Evaluate walks the
 * tree from the bottom up: a comparison gives its ranges, a branch combines those of its children,
 * and Normalize restores sorted, disjoint ranges after each step.
 */
#include "filters/map_expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace {

struct Keyword {
    const wchar_t* name;
    int32_t code;
};
// The codes equal MapExpr::Comparison, and those of kLogicalWords equal MapExpr::Logical, since
// the parser compares and stores them directly. None may be 0, which FindKeyword returns for no
// match.
constexpr Keyword kComparisonWords[] = {{L"EQ", 1}, {L"=", 1},  {L"NE", 2}, {L"<>", 2}, {L"GT", 3}, {L">", 3},
                                        {L"LT", 4}, {L"<", 4},  {L"GE", 5}, {L">=", 5}, {L"LE", 6}, {L"<=", 6}};
// Only signs can be glued to a number: ">=5" is split, while "GE5" stays one token and fails to
// parse.
constexpr Keyword kTwoCharPrefixes[] = {{L"<>", 2}, {L">=", 5}, {L"<=", 6}};
constexpr Keyword kOneCharPrefixes[] = {{L"=", 1}, {L">", 3}, {L"<", 4}};
constexpr Keyword kLogicalWords[] = {{L"OR", 1}, {L"AND", 2}, {L"XOR", 3}};

int32_t FindKeyword(const Keyword* table, size_t count, const String& token) {
    for (size_t i = 0; i < count; ++i)
        if (token.EqualsNoCase(table[i].name)) return table[i].code;
    return 0;
}
template <size_t N>
int32_t FindKeyword(const Keyword (&table)[N], const String& token) { return FindKeyword(table, N, token); }

// The whole text as a number, "." as decimal point whatever the locale.
bool ReadNumber(const String& text, double* value) {
    std::string narrow;
    for (wchar_t c : text.str()) {
        if (c > 0x7F) return false;
        narrow += static_cast<char>(c);
    }
    size_t start = 0;
    if (!narrow.empty() && narrow[0] == '+') start = 1;
    if (start >= narrow.size()) return false;
    double parsed = 0;
    const char* first = narrow.data() + start;
    const char* last = narrow.data() + narrow.size();
    auto result = std::from_chars(first, last, parsed);
    // The number must fill the text: "5x" fails, and so do NaN and values beyond the range of a
    // double. The output is written only on success.
    if (result.ec != std::errc() || result.ptr != last || std::isnan(parsed)) return false;
    *value = parsed;
    return true;
}

bool IsSeparator(wchar_t c) { return c == L' ' || c == L'\t'; }

// The next blank-separated token of `text` (trimmed, upper case); `text` keeps the rest.
// With operatorSplit, a leading comparison sign glued to a number is split off.
bool NextToken(String& text, String& token, bool operatorSplit) {
    text.Trim();
    if (text.IsEmpty()) return false;
    int end = 0;
    while (end < text.GetLength() && !IsSeparator(text[end])) ++end;
    token = text.Left(end);
    token.Trim();
    token.MakeUpper();
    text = text.Mid(end);
    text.Trim();
    if (!operatorSplit) return true;
    double number = 0;
    // Given ">=5 AND", the token becomes ">=" and the text "5 AND", so the next call returns the
    // number.
    if (token.GetLength() >= 3 && FindKeyword(kTwoCharPrefixes, token.Left(2)) && ReadNumber(token.Mid(2), &number)) {
        text = token.Mid(2) + (text.IsEmpty() ? String() : String(L" ") + text);
        token = token.Left(2);
    } else if (token.GetLength() >= 2 && FindKeyword(kOneCharPrefixes, token.Left(1)) &&
               ReadNumber(token.Mid(1), &number)) {
        text = token.Mid(1) + (text.IsEmpty() ? String() : String(L" ") + text);
        token = token.Left(1);
    }
    return true;
}

// Index of the ")" matching the "(" that opens `text`; -1 when there is none.
int MatchingParenthesis(const String& text) {
    if (text.GetLength() < 2 || text[0] != L'(') return -1;
    int depth = 1;
    for (int i = 1; i < text.GetLength(); ++i) {
        if (text[i] == L'(') ++depth;
        else if (text[i] == L')' && --depth == 0) return i;
    }
    return -1;
}

// ---- range sets: sorted, disjoint, closed ranges -------------------------------------------

using RangeSet = std::vector<ValueRange>;

void Normalize(RangeSet& ranges) {
    // Written as !(low <= high) so that NaN bounds go as well as reversed ranges; a NaN would
    // break the ordering std::sort needs.
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const ValueRange& r) { return !(r.low <= r.high); }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end(), [](const ValueRange& a, const ValueRange& b) { return a.low < b.low; });
    RangeSet merged;
    for (const ValueRange& r : ranges) {
        // Ranges that share an end merge: {1,3} and {3,5} give {1,5}, while {1,3} and {4,5} stay
        // apart even on integer rasters. The max keeps the end of a range that encloses the next.
        if (!merged.empty() && r.low <= merged.back().high) merged.back().high = std::max(merged.back().high, r.high);
        else merged.push_back(r);
    }
    ranges.swap(merged);
}

RangeSet Intersect(const RangeSet& a, const RangeSet& b) {
    RangeSet out;
    for (const ValueRange& left : a)
        for (const ValueRange& right : b) {
            ValueRange cut{std::max(left.low, right.low), std::min(left.high, right.high)};
            if (cut.low <= cut.high) out.push_back(cut);
        }
    Normalize(out);
    return out;
}

RangeSet Unite(const RangeSet& a, const RangeSet& b) {
    RangeSet out(a);
    out.insert(out.end(), b.begin(), b.end());
    Normalize(out);
    return out;
}

// The value just below / above a bound that is excluded: the neighbouring whole number on
// integer rasters, the neighbouring double otherwise.
double Below(double v, bool integerInput) {
    // Rounding before the step keeps fractions right: on integers Below(5.5) is 5 and Below(5) is
    // 4, while Above gives 6 for both.
    return integerInput ? std::ceil(v) - 1.0 : std::nextafter(v, -std::numeric_limits<double>::infinity());
}
double Above(double v, bool integerInput) {
    return integerInput ? std::floor(v) + 1.0 : std::nextafter(v, std::numeric_limits<double>::infinity());
}

// Needs `cut` sorted and disjoint, because each piece is trimmed from the left as the cuts pass.
// On integers {1,10} without {3,4} and {6,7} leaves {1,2}, {5,5} and {8,10}.
RangeSet Subtract(const RangeSet& from, const RangeSet& cut, bool integerInput) {
    RangeSet out;
    for (ValueRange piece : from) {
        bool gone = false;
        for (const ValueRange& c : cut) {
            if (c.high < piece.low || c.low > piece.high) continue;
            if (c.low > piece.low) out.push_back({piece.low, Below(c.low, integerInput)});
            if (c.high >= piece.high) { gone = true; break; }
            piece.low = Above(c.high, integerInput);
        }
        if (!gone) out.push_back(piece);
    }
    Normalize(out);
    return out;
}

// The relative pulls of strict comparisons on float rasters.
double Lower(double v) { return v > 0 ? v * 0.999999 : v < 0 ? v * 1.000001 : -1e-6; }
// A factor cannot move zero, so zero steps by a fixed 1e-6; below zero the factors swap, so
// Lower(-10) is -10.00001.
double Upper(double v) { return v > 0 ? v * 1.000001 : v < 0 ? v * 0.999999 : 1e-6; }

RangeSet LeafRanges(int32_t comparison, double v, double minimum, double maximum, bool integerInput) {
    if (integerInput) {
        const double below = std::ceil(v) - 1.0, above = std::floor(v) + 1.0;
        switch (comparison) {
        case MapExpr::kEqual: return v == std::floor(v) ? RangeSet{{v, v}} : RangeSet{};
        case MapExpr::kNotEqual: return {{minimum, below}, {above, maximum}};
        case MapExpr::kGreater: return {{above, maximum}};
        case MapExpr::kLess: return {{minimum, below}};
        case MapExpr::kGreaterEqual: return {{std::ceil(v), maximum}};
        case MapExpr::kLessEqual: return {{minimum, std::floor(v)}};
        default: return {};
        }
    }
    // The interval ends move outward by the same factor, so cells at the minimum or maximum stay
    // inside a strict comparison: VALUE > 3 over 0 to 9 gives {3.000003, 9.000009}. The second
    // pair differs from the first only at zero, which it leaves at zero.
    const double minPrime = minimum > 0 ? minimum * 0.999999 : minimum == 0 ? -1e-6 : minimum * 1.000001;
    const double maxPrime = Upper(maximum);
    const double maxSecond = maximum > 0 ? maximum * 1.000001 : maximum * 0.999999;
    const double minSecond = minimum <= 0 ? minimum * 1.000001 : minimum * 0.999999;
    switch (comparison) {
    case MapExpr::kEqual: return {{v, v}};
    case MapExpr::kNotEqual: return {{minPrime, Lower(v)}, {Upper(v), maxPrime}};
    case MapExpr::kGreater: return {{v == 0 ? 1e-7 : Upper(v), maxSecond}};
    case MapExpr::kLess: return {{minSecond, v == 0 ? -1e-7 : Lower(v)}};
    case MapExpr::kGreaterEqual: return {{v, maximum}};
    case MapExpr::kLessEqual: return {{minimum, v}};
    default: return {};
    }
}

// Drops ranges wholly outside the interval but does not clip the others: on integers over 1 to 9,
// VALUE NE 20 keeps {1,19}.
void KeepMeeting(RangeSet& ranges, double minimum, double maximum) {
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                                [&](const ValueRange& r) { return !(r.low <= maximum && r.high >= minimum); }),
                 ranges.end());
}

}  // namespace

MapExpr::MapExpr(const String& text) : m_text(text), m_value(std::numeric_limits<double>::quiet_NaN()) {
    m_text.Trim();
    if (m_text.IsEmpty()) m_kind = kEmpty;
}

void MapExpr::StripOuterParentheses() {
    // The first parenthesis must close at the last character. In "(VALUE=1) OR (VALUE=7)" it
    // closes at index 8, so nothing is stripped.
    if (m_text.GetLength() > 0 && m_text[0] == L'(' && MatchingParenthesis(m_text) == m_text.GetLength() - 1) {
        m_text = m_text.Mid(1, m_text.GetLength() - 2);
        m_text.Trim();
    }
}

HRESULT MapExpr::FormTree() {
    if (m_kind != kNotParsed) return S_FALSE;
    StripOuterParentheses();
    // The loosest operator is tried first so that it becomes the root: "VALUE=1 OR VALUE=2 AND
    // VALUE=3" splits at OR, and the right child then splits at AND.
    for (int32_t logical : {kOr, kXor, kAnd}) {
        HRESULT hr = ParseNextRelational(logical);
        if (FAILED(hr)) return E_FAIL;
        if (m_kind == kBranch) return S_FALSE;
    }
    StripOuterParentheses();
    // VALUE opens the comparison, bare or inside one quote or bracket character.
    const int at = m_text.FindNoCase(L"VALUE");
    String rest;
    // 5 is the length of VALUE; 7 adds one character on each side, so "[VALUE] NE 0" leaves " NE
    // 0".
    if (at == 0) rest = m_text.Mid(5);
    else if (at == 1) rest = m_text.Mid(7);
    else return E_FAIL;
    String token;
    if (!NextToken(rest, token, true)) return E_FAIL;
    const int32_t comparison = FindKeyword(kComparisonWords, token);
    if (!comparison) return E_FAIL;
    double value = 0;
    if (!NextToken(rest, token, false) || !ReadNumber(token, &value)) return E_FAIL;
    m_kind = kLeaf;
    m_comparison = comparison;
    m_value = value;
    return S_OK;
}

HRESULT MapExpr::ParseNextRelational(int32_t logical) {
    if (m_kind == kBranch) return S_FALSE;
    String rest = m_text;
    String left;
    rest.Trim();
    while (!rest.IsEmpty()) {
        if (rest[0] == L'(') {
            const int close = MatchingParenthesis(rest);
            if (close < 0) return E_FAIL;
            // A parenthesised group moves to the left text whole, so operators inside it cannot
            // split this node.
            left += String(L" ") + rest.Left(close + 1);
            rest = rest.Mid(close + 1);
            rest.Trim();
            continue;
        }
        String token;
        NextToken(rest, token, false);
        // The first match splits and everything after it goes right, so a chain of ORs nests to
        // the right. The left text is rebuilt from upper-case tokens, which changes nothing in its
        // meaning.
        if (FindKeyword(kLogicalWords, token) == logical) return BranchRelational(logical, left, rest);
        left += String(L" ") + token;
    }
    return S_FALSE;
}

HRESULT MapExpr::BranchRelational(int32_t logical, const String& left, const String& right) {
    try {
        m_kind = kBranch;
        m_logical = logical;
        m_left = std::make_unique<MapExpr>(left);
        m_right = std::make_unique<MapExpr>(right);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = m_left->FormTree();
    if (FAILED(hr)) return hr;
    return m_right->FormTree();
}

HRESULT MapExpr::Evaluate(double minimum, double maximum, bool integerInput) {
    try {
        m_ranges.clear();
        if (m_kind == kEmpty || m_kind == kNotParsed) return S_OK;
        if (m_kind == kLeaf) {
            m_ranges = LeafRanges(m_comparison, m_value, minimum, maximum, integerInput);
        } else {
            // A branch can lack children when their allocation failed in BranchRelational.
            if (!m_left || !m_right) return E_FAIL;
            HRESULT hr = m_left->Evaluate(minimum, maximum, integerInput);
            if (FAILED(hr)) return hr;
            if (FAILED(hr = m_right->Evaluate(minimum, maximum, integerInput))) return hr;
            const RangeSet& a = m_left->m_ranges;
            const RangeSet& b = m_right->m_ranges;
            switch (m_logical) {
            case kAnd: m_ranges = Intersect(a, b); break;
            case kOr: m_ranges = Unite(a, b); break;
            // On integers over 1 to 9, VALUE < 6 XOR VALUE > 3 unites to {1,9}, shares {4,5}, and
            // leaves {1,3} and {6,9}.
            case kXor: m_ranges = Subtract(Unite(a, b), Intersect(a, b), integerInput); break;
            default: return E_FAIL;
            }
        }
        Normalize(m_ranges);
        KeepMeeting(m_ranges, minimum, maximum);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_FAIL;
    }
}
