// MapExpr: where clauses on the cell value ("VALUE > 3 AND VALUE < 9", "[VALUE] NE 0",
// "(VALUE >= 1) OR (VALUE = 7)"), parsed into a tree and evaluated over the raster's value
// range into a sorted list of closed value ranges. The attribute-table filter uses it when
// a clause cannot go to the raster's attribute table (none, or the table refuses it); the
// clause text never reaches SQL from here.
//
// Grammar: comparisons of VALUE (EQ =, NE <>, GT >, LT <, GE >=, LE <=) with a number,
// combined with OR (loosest), XOR and AND (tightest) and grouped by parentheses. Keywords
// ignore case; numbers use "." whatever the locale.
//
// Evaluation: sets of ranges combine exactly (intersection, union, symmetric difference).
// On integer rasters a strict comparison takes the next whole number (VALUE > 5.5 starts
// at 6); on float rasters strict bounds are pulled by a relative 1e-6, as cells of a float
// raster rarely sit exactly on a typed number.
#pragma once

#include "platform/com/types.h"
#include "platform/tolvek/string.h"

#include <memory>
#include <vector>

struct ValueRange {
    double low;
    double high;
    friend bool operator==(const ValueRange& a, const ValueRange& b) { return a.low == b.low && a.high == b.high; }
};

class MapExpr {
public:
    enum Kind : int32_t { kEmpty = -1, kNotParsed = 0, kBranch = 1, kLeaf = 2 };
    enum Logical : int32_t { kOr = 1, kAnd = 2, kXor = 3 };
    enum Comparison : int32_t { kEqual = 1, kNotEqual = 2, kGreater = 3, kLess = 4, kGreaterEqual = 5, kLessEqual = 6 };

    explicit MapExpr(const String& text);
    MapExpr(const MapExpr&) = delete;
    MapExpr& operator=(const MapExpr&) = delete;

    // S_OK for a comparison, S_FALSE for a branch or an empty text, E_FAIL for a clause
    // that does not parse.
    HRESULT FormTree();
    // Splits the node at the first top-level occurrence of the logical operator (S_FALSE
    // when there is none).
    HRESULT ParseNextRelational(int32_t logical);
    // Makes the node a branch with the operator over two new children parsed from the texts.
    HRESULT BranchRelational(int32_t logical, const String& left, const String& right);

    // The ranges of the tree over [minimum, maximum]: sorted, disjoint, each meeting the
    // interval. integerInput: the cells are whole numbers.
    HRESULT Evaluate(double minimum, double maximum, bool integerInput);
    const std::vector<ValueRange>& Ranges() const { return m_ranges; }

    int32_t GetKind() const { return m_kind; }
    int32_t GetLogical() const { return m_logical; }
    int32_t GetComparison() const { return m_comparison; }
    double GetValue() const { return m_value; }
    const String& GetText() const { return m_text; }
    const MapExpr* Left() const { return m_left.get(); }
    const MapExpr* Right() const { return m_right.get(); }

private:
    void StripOuterParentheses();

    String m_text;
    int32_t m_kind = kNotParsed;
    int32_t m_logical = 0;
    int32_t m_comparison = 0;
    std::unique_ptr<MapExpr> m_left;
    std::unique_ptr<MapExpr> m_right;
    double m_value;
    std::vector<ValueRange> m_ranges;
};
