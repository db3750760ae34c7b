/*
 * Reads a host table into plain vectors and turns single cells into text, so that tests can
 * compare tables without handling cursors; a missing field list or cursor fails the test and
 * returns what was read so far.
 */
#include "tests/support/table_read.h"

#include "platform/com/utf16.h"
#include "platform/tolvek/bstring.h"

#include <gtest/gtest.h>

namespace dalk::test {

TableRead ReadTable(ITable* table) {
    TableRead read;
    ComPtr<IFields> fields;
    EXPECT_EQ(S_OK, table->get_Fields(fields.GetAddressOf()));
    if (!fields) return read;
    LONG count = 0;
    fields->get_FieldCount(&count);
    std::vector<LONG> shown;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        LONG type = 0;
        BString name;
        fields->get_Field(i, field.GetAddressOf());
        field->get_Type(&type);
        // The kept indexes go into `shown`, so values are fetched by their place in the table:
        // with the object id at 0 and two more fields, `shown` is {1, 2}.
        if (type == dalkFieldTypeOID) continue;
        field->get_Name(&name);
        read.fields.push_back(WideToUtf8(name.c_str()));
        read.types.push_back(type);
        shown.push_back(i);
    }
    ComPtr<ICursor> cursor;
    EXPECT_EQ(S_OK, table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()));
    if (!cursor) return read;
    for (ComPtr<IRow> row; cursor->NextRow(row.GetAddressOf()) == S_OK && row; row.Reset()) {
        std::vector<VariantHolder> cells(shown.size());
        for (size_t k = 0; k < shown.size(); ++k) row->get_Value(shown[k], &cells[k]);
        read.rows.push_back(std::move(cells));
    }
    return read;
}

std::string CellText(const VARIANT& v, bool wholeDoubles) {
    switch (v.vt) {
        // A null BSTR is a valid empty string, so it gives "" and not "?".
        case VT_BSTR: return WideToUtf8(v.bstrVal ? v.bstrVal : L"");
        case VT_I2: return std::to_string(v.iVal);
        case VT_I4: return std::to_string(v.lVal);
        case VT_I8: return std::to_string(v.llVal);
        // The cast truncates toward zero: -2.9 gives "-2", while std::to_string alone gives
        // "-2.900000".
        case VT_R8: return wholeDoubles ? std::to_string(static_cast<int64_t>(v.dblVal)) : std::to_string(v.dblVal);
        default: return "?";
    }
}

}  // namespace dalk::test
