// Helpers shared by the legacy callbacks: a host field as a legacy item definition, the
// NoData fill of row buffers past their valid part, and a schema change of a table under
// its exclusive schema lock. Called by the table callbacks of the callback manager and by
// the raster row and window readers.
#pragma once

#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/types.h"

#include <cstdint>
#include <string>

struct IField;
struct IFieldsEdit;
struct IUnknown;

namespace dalk {

// The item definition of a host field: width and output width its length, decimals -1
// (the scale, or 6, for doubles), the legacy type code by the host type. Nothing is
// written for a null field; an unknown host type leaves the type code as it was.
void FieldToItemDef(IField* field, LONG itemIndex, ItemDefinition* definition);

// Sets the cells of `columns` x `rows` 4-byte rows outside the valid part (columns from
// validColumns on in the valid rows, every cell of the rows from validRows on) to the
// legacy NoData of the cell kind (1 integer, else float).
void FillRowsWithNoData(void** rowPointers, LONG cellKind, LONG validColumns, LONG validRows, LONG columns,
                        LONG rows);

// Adds `field` to the table (or, without one, to the fallback object's table) under an
// exclusive schema lock when the object has one. E_FAIL without an object.
HRESULT LockedTableCall(IUnknown* table, IUnknown* fallback, IField* field);

// A new host field for a legacy item: name, length the item's width, the host type by the
// type code (precision and scale from the output width and decimals for numbers).
HRESULT NewFieldOfItem(const wchar_t* name, const ItemDefinition& item, IField** field);
// A new field collection holding the fields of a table or feature class.
HRESULT CopyFieldsOf(IUnknown* tableOrClass, IFieldsEdit** fields);

// The object id of a legacy record number in a table symbol, by the symbol's workspace
// kind: kind 4 the record minus 1 when the symbol has a table handle, else the record;
// kinds 5, 8 and 9 the record; any other kind the record minus 1, and 0 below 1.
LONGLONG ObjectIdOfRecord(LONG workspaceKind, bool hasTableHandle, LONG record);

// The id text of a symbol name ("__90001" gives "90001"; other texts are kept).
std::wstring SymbolIdText(const wchar_t* name);
// The table id a symbol name stands for, read by the host's number formatter and
// truncated; -1 when the text is no number.
LONG TableIdFromName(const wchar_t* name);

}  // namespace dalk
