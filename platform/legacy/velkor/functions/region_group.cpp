// REGIONGROUP(G [, link item [, FOUR | EIGHT [, WITHIN | CROSS [, excluded value [, ADD | NOLINK]]]]]):
// every connected region of an integer grid gets a number of its own, 1, 2, ... in the order
// in which a row-by-row scan meets the regions' first cells. Cells join when they touch by an
// edge (FOUR) or also by a corner (EIGHT, the default) and, WITHIN (the default), hold the
// same value; CROSS joins any two data cells. Cells of the excluded value join nothing and
// become 0; NoData stays NoData. The output's value-attribute table holds VALUE and COUNT
// and, with ADD (the default) and WITHIN, the link item ("LINK" unless named): the input
// value of each region. Under CROSS a region may hold several values, so no link is written.
//
// The input is read once, in strips of whole rows, into provisional labels (4 bytes a cell)
// joined by a union-find whose roots are the smallest label of their set; since labels are
// handed out in scan order, the root of a region is the label of its first cell, and
// numbering the roots in label order numbers the regions in scan order.
#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/velkor/eval/functions.h"
#include "platform/legacy/velkor/eval/value_table_output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace dalk::eval::functions {
namespace {

constexpr int32_t kNoDataLabel = -1;
constexpr int32_t kExcludedLabel = 0;
// Cells read per strip while labelling.
constexpr int64_t kLabelStripCells = int64_t(1) << 20;

struct RegionOptions {
    std::string linkItem = "LINK";
    bool eight = true;
    bool within = true;
    bool hasExcluded = false;
    int32_t excluded = 0;
    bool addLink = true;
};

class RegionGroupNode final : public Node, public ValueTableNode {
public:
    RegionGroupNode(std::string name, NodePtr child, RegionOptions options)
        : name_(std::move(name)), options_(std::move(options)) {
        Adopt(std::move(child));
    }

    CellKind type() const override { return CellKind::Int32; }
    std::string Name() const override { return name_; }

    void Prepare(EvalContext& ctx) override {
        Node::Prepare(ctx);
        const AnalysisGrid& grid = ctx.Grid();
        CheckWholeWindowBytes(grid, 4.0, name_);
        columns_ = grid.columns;
        labels_.assign(static_cast<size_t>(grid.rows) * static_cast<size_t>(grid.columns), kNoDataLabel);
        Label(ctx, grid);
    }

    void Read(EvalContext&, int32_t row0, int32_t rows, Strip& out) override {
        out.Reset(row0, rows, columns_);
        const int32_t gridRows = columns_ > 0 ? static_cast<int32_t>(labels_.size() / static_cast<size_t>(columns_)) : 0;
        for (int32_t row = 0; row < rows; ++row) {
            const int32_t at = row0 + row;
            const bool inside = at >= 0 && at < gridRows;
            const int32_t* from = inside ? labels_.data() + static_cast<size_t>(at) * static_cast<size_t>(columns_) : nullptr;
            for (int32_t column = 0; column < columns_; ++column) {
                const size_t cell = out.Index(row, column);
                const int32_t label = inside ? from[column] : kNoDataLabel;
                out.valid[cell] = label != kNoDataLabel;
                out.values[cell] = label;
            }
        }
    }

    bool WriteValueTable(const std::string& gridPath, std::string& reason) const override {
        dravis::VatTable table;
        const bool wide = std::any_of(counts_.begin(), counts_.end(), [](int64_t n) { return n > 2147483647; });
        table.fields = {{"VALUE", OFTInteger, 0, 0}, {"COUNT", wide ? OFTInteger64 : OFTInteger, 0, 0}};
        const bool link = options_.addLink && options_.within;
        if (link) table.fields.push_back({options_.linkItem, OFTInteger, 0, 0});
        auto addRow = [&](int64_t value, int64_t count, int64_t linkValue) {
            std::vector<dravis::VatCell> row(table.fields.size());
            for (auto& cell : row) cell.null = false;
            row[0].integer = value;
            row[1].integer = count;
            if (link) row[2].integer = linkValue;
            table.rows.push_back(std::move(row));
        };
        if (excludedCount_ > 0) addRow(0, excludedCount_, options_.excluded);
        for (size_t region = 1; region < counts_.size(); ++region)
            addRow(static_cast<int64_t>(region), counts_[region], links_[region]);
        if (table.rows.empty()) {
            reason = "every cell is NoData";
            return false;
        }
        return dravis::WriteVat(dravis::VatPath(gridPath), table, reason);
    }

private:
    int32_t Find(int32_t label) {
        int32_t root = label;
        while (parent_[static_cast<size_t>(root)] != root) root = parent_[static_cast<size_t>(root)];
        while (parent_[static_cast<size_t>(label)] != root) {
            const int32_t next = parent_[static_cast<size_t>(label)];
            parent_[static_cast<size_t>(label)] = root;
            label = next;
        }
        return root;
    }
    void Union(int32_t a, int32_t b) {
        a = Find(a);
        b = Find(b);
        if (a == b) return;
        if (a < b) parent_[static_cast<size_t>(b)] = a;
        else parent_[static_cast<size_t>(a)] = b;
    }

    void Label(EvalContext& ctx, const AnalysisGrid& grid) {
        const int32_t columns = grid.columns;
        const size_t width = static_cast<size_t>(columns);
        parent_.assign(1, 0);
        firstValue_.assign(1, 0);
        excludedCount_ = 0;
        // The values of the row above, for WITHIN.
        std::vector<int32_t> above(width, 0), current(width, 0);
        const int32_t stripRows =
            static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(grid.rows, kLabelStripCells / std::max(1, columns))));
        Strip strip;
        for (int32_t row0 = 0; row0 < grid.rows; row0 += stripRows) {
            const int32_t rows = std::min(stripRows, grid.rows - row0);
            Child(0).Read(ctx, row0, rows, strip);
            for (int32_t r = 0; r < rows; ++r) {
                const int32_t row = row0 + r;
                int32_t* labels = labels_.data() + static_cast<size_t>(row) * width;
                const int32_t* up = row > 0 ? labels - width : nullptr;
                for (int32_t column = 0; column < columns; ++column) {
                    const size_t cell = strip.Index(r, column);
                    if (!strip.valid[cell]) {
                        labels[column] = kNoDataLabel;
                        continue;
                    }
                    const double value = strip.values[cell];
                    if (!FitsInt32(value)) {
                        labels[column] = kNoDataLabel;
                        continue;
                    }
                    const int32_t v = static_cast<int32_t>(value);
                    current[static_cast<size_t>(column)] = v;
                    if (options_.hasExcluded && v == options_.excluded) {
                        labels[column] = kExcludedLabel;
                        ++excludedCount_;
                        continue;
                    }
                    int32_t label = 0;
                    auto join = [&](int32_t neighbour, int32_t neighbourValue) {
                        if (neighbour <= 0 || (options_.within && neighbourValue != v)) return;
                        if (label == 0) label = neighbour;
                        else Union(label, neighbour);
                    };
                    if (column > 0) join(labels[column - 1], current[static_cast<size_t>(column - 1)]);
                    if (up) {
                        if (options_.eight && column > 0) join(up[column - 1], above[static_cast<size_t>(column - 1)]);
                        join(up[column], above[static_cast<size_t>(column)]);
                        if (options_.eight && column + 1 < columns)
                            join(up[column + 1], above[static_cast<size_t>(column + 1)]);
                    }
                    if (label == 0) {
                        if (parent_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
                            throw EngineError(MessageKind::Command, "too many regions", {}, name_);
                        label = static_cast<int32_t>(parent_.size());
                        parent_.push_back(label);
                        firstValue_.push_back(v);
                    }
                    labels[column] = label;
                }
                std::swap(above, current);
            }
            ctx.CheckBreak();
        }
        Number(ctx);
    }

    // Roots numbered in label order, every label resolved to its region's number.
    void Number(EvalContext& ctx) {
        std::vector<int32_t> number(parent_.size(), 0);
        int32_t regions = 0;
        for (size_t label = 1; label < parent_.size(); ++label) {
            const int32_t root = Find(static_cast<int32_t>(label));
            number[label] = static_cast<size_t>(root) == label ? ++regions : number[static_cast<size_t>(root)];
        }
        counts_.assign(static_cast<size_t>(regions) + 1, 0);
        links_.assign(static_cast<size_t>(regions) + 1, 0);
        for (size_t label = 1; label < parent_.size(); ++label)
            if (static_cast<size_t>(parent_[label]) == label) links_[static_cast<size_t>(number[label])] = firstValue_[label];
        int64_t done = 0;
        for (int32_t& label : labels_) {
            if (label > 0) {
                label = number[static_cast<size_t>(label)];
                ++counts_[static_cast<size_t>(label)];
            }
            if (++done % kLabelStripCells == 0) ctx.CheckBreak();
        }
        std::vector<int32_t>().swap(parent_);
        std::vector<int32_t>().swap(firstValue_);
    }

    std::string name_;
    RegionOptions options_;
    int32_t columns_ = 0;
    std::vector<int32_t> labels_;
    std::vector<int32_t> parent_;
    std::vector<int32_t> firstValue_;
    std::vector<int64_t> counts_;   // by region number; [0] unused
    std::vector<int32_t> links_;
    int64_t excludedCount_ = 0;
};

// An item name a dBASE table takes: 1 to 10 letters, digits or '_', starting with a letter.
bool ValidItemName(const std::string& name) {
    if (name.empty() || name.size() > 10 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

const bool s_regionGroup = RegisterFunction({
    "REGIONGROUP", 1, 6,
    {{kExpression, {}},
     {kKeyword | kDefault, {}},
     {kKeyword | kDefault, {"FOUR", "EIGHT"}},
     {kKeyword | kDefault, {"WITHIN", "CROSS"}},
     {kNumber | kDefault, {}},
     {kKeyword | kDefault, {"ADD", "NOLINK"}}},
    TypeRule::Integer,
    [](BuildContext& ctx, std::vector<Arg>& args) -> NodePtr {
        if (args[0].node->type() != CellKind::Int32) ctx.Fail(MessageKind::Argument, "integer grid only");
        RegionOptions options;
        auto given = [&](size_t at) { return args.size() > at && args[at].kind != kDefault; };
        if (given(1)) {
            std::string item = args[1].text;
            std::transform(item.begin(), item.end(), item.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            if (!ValidItemName(item) || item == "VALUE" || item == "COUNT")
                ctx.Fail(MessageKind::Argument, "Invalid item name", {args[1].text});
            options.linkItem = item;
        }
        if (given(2)) options.eight = args[2].text == "EIGHT";
        if (given(3)) options.within = args[3].text == "WITHIN";
        if (given(4)) {
            const double value = args[4].number;
            if (!(value == std::trunc(value)) || !FitsInt32(value))
                ctx.Fail(MessageKind::Argument, "integer value only", {args[4].text});
            options.hasExcluded = true;
            options.excluded = static_cast<int32_t>(value);
        }
        if (given(5)) options.addLink = args[5].text == "ADD";
        return std::make_unique<RegionGroupNode>(ctx.FunctionName(), std::move(args[0].node), std::move(options));
    }});

}  // namespace
}  // namespace dalk::eval::functions
