/*
 * Lets an expression use an item of a grid's value table in place of the grid's own values, and
 * runs the commands that build and merge such tables. A name is first split into grid and item,
 * with separate routes for grid files and for symbols. Each route reads the table once into a map
 * from VALUE to item and wraps the grid's node in one that replaces every cell through that map.
 * The commands work on grid files alone.
 */
#include "platform/legacy/velkor/eval/vat_item.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/velkor/eval/operators.h"
#include "platform/legacy/velkor/eval/projection_check.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>
#include <unordered_map>

namespace dalk::eval {
namespace {

using dravis::LayerName;

// Replaces each cell of its single child by the item found under the cell's value. With a row of
// VALUE 3 and item 12.5, a cell of 3 becomes 12.5, and a cell of 4 without a row becomes NoData.
// It works cell by cell with no neighbours, which is why it can call itself local.
class VatItemNode final : public Node {
public:
    VatItemNode(NodePtr grid, CellKind kind, std::shared_ptr<const std::unordered_map<int64_t, double>> values)
        : m_kind(kind), m_values(std::move(values)) {
        Adopt(std::move(grid));
    }
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        // The child fills the same strip that is then rewritten in place, so no second buffer is
        // needed.
        Child(0).Read(ctx, row0, rows, out);
        const size_t cells = out.CellCount();
        for (size_t cell = 0; cell < cells; ++cell) {
            if (!out.valid[cell]) continue;
            const auto found = m_values->find(static_cast<int64_t>(std::trunc(out.values[cell])));
            if (found == m_values->end()) { out.valid[cell] = 0; continue; }
            out.values[cell] = found->second;
        }
        // A 64-bit integer item is also declared Int32, so the map can hold numbers that the
        // declared kind cannot.
        if (m_kind == CellKind::Int32) DropOutOfInt32(out);
        else DropNonFinite(out);
    }

private:
    CellKind m_kind;
    std::shared_ptr<const std::unordered_map<int64_t, double>> m_values;   // VALUE -> item, rows with a null item left out
};

}  // namespace

// Splits at the last dot, so dem.v2.COUNT gives the grid dem.v2 and the item COUNT. An empty
// result means that the name is not a grid file or in-memory grid with an item, and leaves the
// caller to treat it otherwise.
std::optional<VatItemName> SplitVatItem(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    // A separator after the dot means that the dot belongs to a directory name, as in runs.v2/dem.
    if (name.find_first_of("/\\", dot) != std::string::npos) return std::nullopt;
    const LayerName whole = dravis::ParseLayerName(name);
    // An existing layer wins over a split: if dem.tif exists, it is that grid and not the item tif
    // of dem. Symbols have their own split below.
    if (whole.kind == LayerName::Kind::Symbol || dravis::LayerExists(whole)) return std::nullopt;
    VatItemName split{name.substr(0, dot), name.substr(dot + 1)};
    const LayerName grid = dravis::ParseLayerName(split.grid);
    if (grid.kind == LayerName::Kind::Symbol || !dravis::LayerExists(grid)) return std::nullopt;
    return split;
}

// Takes ownership of the grid node and reads the whole table now, so a missing table or item fails
// here and not while strips are being read.
NodePtr MakeVatItemNode(NodePtr grid, const VatItemName& name) {
    const LayerName layer = dravis::ParseLayerName(name.grid);
    dravis::VatTable table;
    std::string reason;
    // Tables live beside grid files; an in-memory grid has none.
    if (layer.kind != LayerName::Kind::File || grid->type() != CellKind::Int32 ||
        !dravis::ReadVat(dravis::VatPath(layer.key), table, reason))
        throw EngineError(MessageKind::Argument, "no vat", {name.grid});
    const int item = table.FieldIndex(name.item);
    if (item < 0) throw EngineError(MessageKind::Argument, "not item", {name.item});
    const OGRFieldType fieldType = table.fields[static_cast<size_t>(item)].type;
    // Decides both which member of a table cell is read and the kind the node declares.
    const bool integer = fieldType == OFTInteger || fieldType == OFTInteger64;
    if (!integer && fieldType != OFTReal) throw EngineError(MessageKind::Io, "The VAT item is not integer or float point");
    const size_t valueColumn = static_cast<size_t>(table.FieldIndex("VALUE"));
    std::unordered_map<int64_t, double> values;
    for (const auto& row : table.rows) {
        const dravis::VatCell& value = row[valueColumn];
        const dravis::VatCell& cell = row[static_cast<size_t>(item)];
        if (value.null || cell.null) continue;
        // emplace keeps the first row when a VALUE occurs twice.
        values.emplace(value.integer, integer ? static_cast<double>(cell.integer) : cell.real);
    }
    return std::make_unique<VatItemNode>(std::move(grid), integer ? CellKind::Int32 : CellKind::Float32,
                                         std::make_shared<const std::unordered_map<int64_t, double>>(std::move(values)));
}

// Splits at the first dot and accepts only a symbol before it, with no further dot or separator in
// the item: an item a.b is refused. Whether the table exists shows only when it is opened.
std::optional<VatItemName> SplitSymbolVatItem(const std::string& name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
    VatItemName split{name.substr(0, dot), name.substr(dot + 1)};
    if (dravis::ParseLayerName(split.grid).kind != LayerName::Kind::Symbol) return std::nullopt;
    if (split.item.find_first_of("./\\") != std::string::npos) return std::nullopt;
    return split;
}

namespace {

// A value-table handle opened through slot 67 and closed through slot 68.
class SymbolVat {
public:
    // A failed open throws out of the constructor, so the destructor does not run and no handle is
    // closed that was never opened.
    explicit SymbolVat(const std::string& name) {
        auto open = SymtblSlot<SYMTBL_OpenTableFn>(symtbl_slots::kOpenValueTable);
        if (!open || open(name.c_str(), 1, &m_handle) != 0) throw EngineError(MessageKind::Argument, "no vat", {name});
        m_open = true;
    }
    ~SymbolVat() {
        if (!m_open) return;
        if (auto close = SymtblSlot<SYMTBL_CloseTableFn>(symtbl_slots::kCloseValueTable)) close(&m_handle);
    }
    // A copy would close the same handle a second time.
    SymbolVat(const SymbolVat&) = delete;
    SymbolVat& operator=(const SymbolVat&) = delete;
    const ValueTableHandle& Handle() const { return m_handle; }

private:
    ValueTableHandle m_handle{};
    bool m_open = false;
};

}  // namespace

// The caller keeps read between calls: the first successful call fills it, and later ones share
// its map without opening the table. The name is not compared with what read holds, so one read
// must serve one grid and item only.
NodePtr MakeSymbolVatItemNode(NodePtr grid, const VatItemName& name, VatItemValues& read) {
    if (grid->type() != CellKind::Int32) throw EngineError(MessageKind::Argument, "no vat", {name.grid});
    if (read.values) return std::make_unique<VatItemNode>(std::move(grid), read.kind, read.values);
    auto lookup = SymtblSlot<SYMTBL_ItemLookupFn>(symtbl_slots::kItemLookup);
    auto next = SymtblSlot<SYMTBL_NextRecordFn>(symtbl_slots::kNextRecord);
    auto decode = SymtblSlot<SYMTBL_ItemDecodeFn>(symtbl_slots::kItemDecode);
    if (!lookup || !next || !decode) throw EngineError(MessageKind::Argument, "no vat", {name.grid});
    // Closes the table on every way out below, the throws included.
    SymbolVat vat(name.grid);
    const int32_t id = vat.Handle().tableId;
    int32_t valueItem[5], item[5];
    // The lookup signals success with 1, whereas the open, next and decode calls signal it with 0.
    if (lookup(id, "VALUE", valueItem, 0) != 1) throw EngineError(MessageKind::Argument, "no vat", {name.grid});
    if (lookup(id, name.item.c_str(), item, 0) != 1) throw EngineError(MessageKind::Argument, "not item", {name.item});
    // Item type codes: 3 integer and 5 binary integer, 4 number and 6 float.
    const bool integer = item[2] == 3 || item[2] == 5;
    if (!integer && item[2] != 4 && item[2] != 6)
        throw EngineError(MessageKind::Io, "The VAT item is not integer or float point");
    // Nulls come back as the legacy NoData of their kind.
    auto isNull = [](double v) { return v == -2147483647.0 || v == static_cast<double>(MISSINGFLOAT); };
    std::vector<char> record(kSymtblRecordBytes);
    char text[1024];
    std::unordered_map<int64_t, double> values;
    for (int32_t row = 0; row < vat.Handle().rowCount; ++row) {
        double value = 0, cell = 0;
        // Both items are decoded from the same record, so each next call must be followed by its
        // two decodes before the record buffer is overwritten.
        if (next(id, 0, record.data()) != 0 || decode(id, record.data(), 0, valueItem, &value, text) != 0 ||
            decode(id, record.data(), 0, item, &cell, text) != 0)
            throw EngineError(MessageKind::Io, "Unable to read VAT of %1%", {name.grid});
        if (isNull(value) || isNull(cell)) continue;
        values.emplace(static_cast<int64_t>(value), cell);
    }
    // Filled only after all rows were read: a failure part way leaves read empty, and a later call
    // starts afresh.
    read.kind = integer ? CellKind::Int32 : CellKind::Float32;
    read.values = std::make_shared<const std::unordered_map<int64_t, double>>(std::move(values));
    return std::make_unique<VatItemNode>(std::move(grid), read.kind, read.values);
}

namespace {

// The file path of a grid named by a command; refused unless it is an existing grid file.
std::string GridFile(const std::string& word) {
    const LayerName name = dravis::ParseLayerName(word);
    if (name.kind == LayerName::Kind::Symbol || !dravis::LayerExists(name))
        throw EngineError(MessageKind::Argument, "grid not exist", {word});
    // An in-memory grid gets past the check above because it exists, but it has no table file to
    // work on.
    if (name.kind != LayerName::Kind::File) throw EngineError(MessageKind::Argument, "no vat", {word});
    return name.key;
}

}  // namespace

void RunBuildVat(const Statement& statement) {
    if (statement.words.size() != 1)
        throw EngineError(MessageKind::Parser, "Incorrect # of arguments in BUILDVAT");
    // Called for its checks alone; the path it returns is not needed, as VatBuild is given the
    // word as written.
    GridFile(statement.words[0]);
    // VatBuild reports its own failure through the I/O hook.
    if (VatBuild(statement.words[0].c_str(), 0, 1, 0) != 0) throw ReportedFailure{};
}

// Adds items of the second grid's table to the first grid's. Both tables are read before anything
// is written, so a missing one leaves the files as they were, and the source file is never
// written.
void RunMergeVat(const Statement& statement, EvalContext& ctx) {
    if (statement.words.size() != 2)
        throw EngineError(MessageKind::Parser, "Incorrect # of arguments in MERGEVAT");
    const std::string target = GridFile(statement.words[0]);
    const std::string source = GridFile(statement.words[1]);
    dravis::VatTable targetTable, sourceTable;
    std::string reason;
    if (!dravis::ReadVat(dravis::VatPath(target), targetTable, reason))
        throw EngineError(MessageKind::Argument, "no vat", {statement.words[0]});
    if (!dravis::ReadVat(dravis::VatPath(source), sourceTable, reason))
        throw EngineError(MessageKind::Argument, "no vat", {statement.words[1]});
    // Nothing to copy is no failure: the target's table stays as it is.
    if (dravis::MergeVatItems(targetTable, sourceTable) == 0) {
        ctx.Report(MessageKind::Warning, "no item merge", {statement.words[1]});
        return;
    }
    if (!dravis::WriteVat(dravis::VatPath(target), targetTable, reason))
        throw EngineError(MessageKind::Io, "Unable to rename VAT file of %1%", {statement.words[0] + " (" + reason + ")"});
}

}  // namespace dalk::eval
