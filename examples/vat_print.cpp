/*
 * Prints the .vat.dbf table beside a grid as CSV, and reports failures with the library's own
 * messages where there are some. PrintVat first picks the columns to show, then builds the header
 * and all rows in memory, and writes to stdout only once the cursor has reached its end.
 */
#include "examples/vat_print.h"

#include "examples/analysis_options.h"
#include "examples/text.h"

#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"

#include <cstdio>
#include <filesystem>

namespace dalkhost {
namespace {

using namespace cli;
namespace fs = std::filesystem;

// Null and empty values become an empty field, as does a value that will not convert to a number.
// Text is quoted where CSV needs it, and everything else is printed as a double.
std::string CellText(const VARIANT& value) {
    switch (value.vt) {
    case VT_NULL: case VT_EMPTY: return {};
    case VT_BSTR: return CsvField(String(value.bstrVal).ToUtf8());
    default: {
        double number = 0;
        dalk::VariantHolder copy(value);
        if (FAILED(copy.ToDouble(&number))) return {};
        return Number(number);
    }
    }
}

}  // namespace

int PrintVat(Context& ctx, const std::string& grid) {
    const std::string path = grid + ".vat.dbf";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return ctx.Fail("'" + grid + "' has no VAT (build it with --build)");
    ComPtr<ITable> table;
    // Read in one block, not a record at a time.
    dalk::host::table::InMemoryTables inMemory;
    // A call that succeeds but yields no table is turned into E_FAIL, so the failure is not
    // reported with a success code.
    if (HRESULT hr = dalk::host::table::OpenTableFile(path, &table, false); FAILED(hr) || !table)
        return ctx.Fail("cannot open the VAT '" + path + "'", FAILED(hr) ? hr : E_FAIL);
    ComPtr<IFields> fields;
    LONG count = 0;
    if (HRESULT hr = table->get_Fields(&fields); FAILED(hr) || !fields || FAILED(hr = fields->get_FieldCount(&count)))
        return ctx.Fail("cannot read the fields of '" + path + "'", FAILED(hr) ? hr : E_FAIL);
    std::vector<LONG> shown;
    std::string header;
    for (LONG index = 0; index < count; ++index) {
        ComPtr<IField> field;
        LONG type = 0;
        BString name;
        if (FAILED(fields->get_Field(index, &field)) || !field || FAILED(field->get_Type(&type)) ||
            FAILED(field->get_Name(&name)))
            return ctx.Fail("cannot read the fields of '" + path + "'", E_FAIL);
        // The object ID column is left out, so `shown` keeps the original field indexes: for OID,
        // VALUE, COUNT it holds 1 and 2, and the header is VALUE,COUNT.
        if (type == dalkFieldTypeOID) continue;
        header += (shown.empty() ? "" : ",") + CsvField(name.ToUtf8());
        shown.push_back(index);
    }
    ComPtr<ICursor> cursor;
    if (HRESULT hr = table->Search(nullptr, VARIANT_FALSE, &cursor); FAILED(hr) || !cursor)
        return ctx.Fail("cannot read the rows of '" + path + "'", FAILED(hr) ? hr : E_FAIL);
    std::string text = header + "\n";
    for (;;) {
        ComPtr<IRow> row;
        const HRESULT hr = cursor->NextRow(&row);
        if (FAILED(hr)) return ctx.Fail("cannot read the rows of '" + path + "'", hr);
        // A success code other than S_OK marks the end of the rows; real failures have returned
        // above.
        if (hr != S_OK || !row) break;
        std::string line;
        for (size_t column = 0; column < shown.size(); ++column) {
            dalk::VariantHolder value;
            if (HRESULT got = row->get_Value(shown[column], &value); FAILED(got))
                return ctx.Fail("cannot read the rows of '" + path + "'", got);
            line += (column ? "," : "") + CellText(value);
        }
        text += line + "\n";
    }
    std::fputs(text.c_str(), stdout);   // all or nothing: a failed read prints no partial table
    return 0;
}

// `what` is only the fallback: when the library left error messages, they replace it entirely.
int FailWithMessages(Context& ctx, const std::string& what, HRESULT hr) {
    const std::string errors = TakeMessageErrors(ctx);
    return ctx.Fail(errors.empty() ? what : errors, hr);
}

}  // namespace dalkhost
