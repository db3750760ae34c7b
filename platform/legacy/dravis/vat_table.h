// Value-attribute tables of the engine's own grids: the dBASE table "<grid>.vat.dbf"
// beside a grid file, VALUE and COUNT first, then the items. Read by the engine's grid.item
// operand, written by VatBuild and MergeVAT (grid_channels.cpp, vat_table.cpp).
#pragma once

#include <ogr_core.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dalk::dravis {

struct VatField {
    std::string name;
    OGRFieldType type = OFTInteger;
    int width = 0;
    int precision = 0;
};

struct VatCell {
    bool null = true;
    int64_t integer = 0;
    double real = 0;
    std::string text;
};

struct VatTable {
    std::vector<VatField> fields;          // VALUE and COUNT first
    std::vector<std::vector<VatCell>> rows;
    // The field's index by name without regard to case, or -1.
    int FieldIndex(const std::string& name) const;
};

// The table path of a grid file.
std::string VatPath(const std::string& gridPath);
// Reads a VAT; false with a reason when it is missing or unreadable or has no VALUE.
bool ReadVat(const std::string& path, VatTable& table, std::string& reason);
// Writes the table under a temporary name and renames it into place, so a failure leaves
// the old table (or none) and never a partial one. Every write and the close are checked.
bool WriteVat(const std::string& path, const VatTable& table, std::string& reason);
// Copies the source's items (all but VALUE and COUNT) into the target, rows matched by
// VALUE: an item the target already has takes the source's values, a target row without
// a source row gets null items. Returns the number of items copied.
size_t MergeVatItems(VatTable& target, const VatTable& source);

}  // namespace dalk::dravis
