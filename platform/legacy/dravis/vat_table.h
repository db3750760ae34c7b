// Value-attribute tables of the engine's own grids: the dBASE table "<grid>.vat.dbf"
// beside a grid file, VALUE and COUNT first, then the items. Read by the engine's grid.item
// operand, written by VatBuild and MergeVAT (grid_channels.cpp, vat_table.cpp).
#pragma once

#include <ogr_core.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class GDALDriver;

namespace dalk::dravis {

// The vector driver that writes dBASE tables, found by the extension it serves; null when
// GDAL has none. The test fixtures write their tables through it too.
GDALDriver* DbaseDriver();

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
// Reads any INFO table file (no item is required).
bool ReadTable(const std::string& path, VatTable& table, std::string& reason);
// Writes the table under a temporary name and renames it into place, so a failure leaves
// the old table (or none) and never a partial one. Every write and the close are checked;
// a value that does not fit its field (a text longer than its width, a number wider than
// its field) fails the write instead of being cut. The rename goes through the INFO
// rename slot of GRIDIO_Call when it is filled, so it runs under the INFO lock of the
// table's folder; unless `underLock` says the caller holds that lock already.
bool WriteVat(const std::string& path, const VatTable& table, std::string& reason, bool underLock = false);
// The field of an INFO item definition (start column, width, type, decimals, output
// width); false for a width or type the table cannot hold.
bool VatFieldOfItem(const char* name, const int32_t* definition, VatField& field);
// The item definition of a field that starts at `start`: binary integers 4 wide, floats
// 8 wide, texts and numbers as wide as the field.
void ItemOfVatField(const VatField& field, int32_t start, int32_t definition[5]);

// Copies the source's items (all but VALUE and COUNT) into the target, rows matched by
// VALUE: an item the target already has takes the source's values, a target row without
// a source row gets null items. Returns the number of items copied.
size_t MergeVatItems(VatTable& target, const VatTable& source);

}  // namespace dalk::dravis
