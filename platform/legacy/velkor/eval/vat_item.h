// Value-attribute tables in statements. The grid.item operand: an item of a grid's VAT read
// as a raster; each cell takes the item's value on the VAT row of the cell's value, and a
// value without a row or a null item is NoData. The commands BuildVat and MergeVAT. Built
// and run by the statement runner (runner.cpp).
#pragma once

#include "platform/legacy/velkor/eval/node.h"
#include "platform/legacy/velkor/eval/parser.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace dalk::eval {

struct VatItemName {
    std::string grid;   // the dataset part as written
    std::string item;
};

// Splits "x.item" when the whole name is no dataset but x is one; nullopt otherwise.
std::optional<VatItemName> SplitVatItem(const std::string& name);

// Wraps the node that reads the grid with the lookup of its VAT item. Throws EngineError
// for a grid without VAT ("no vat"), an unknown item ("not item") or a text item.
NodePtr MakeVatItemNode(NodePtr grid, const VatItemName& name);

// Splits "__<id>.item", a library symbol with an item of its VAT; nullopt otherwise.
std::optional<VatItemName> SplitSymbolVatItem(const std::string& name);
// A VAT item read once: VALUE -> item, rows with a null item left out. Shared by the trees
// of one statement, so its worker trees do not each read the table again.
struct VatItemValues {
    CellKind kind = CellKind::Int32;
    std::shared_ptr<const std::unordered_map<int64_t, double>> values;
};
// The same lookup for a symbol's VAT, read through the symbol-table slots (open 67, items
// 102, records 103 and 106, close 68) unless `read` already holds it; the item read is left
// in `read`. Throws EngineError as MakeVatItemNode does.
NodePtr MakeSymbolVatItemNode(NodePtr grid, const VatItemName& name, VatItemValues& read);

// BuildVat GRID: the VAT of an integer grid file from its cells.
void RunBuildVat(const Statement& statement);
// MergeVAT TARGET SOURCE: the source VAT's items into the target's, rows matched by VALUE.
void RunMergeVat(const Statement& statement, EvalContext& ctx);

}  // namespace dalk::eval
