// dalkhost table FILE [--rows N] [--where CLAUSE]: opens a dBASE, CSV or shapefile table
// through the host model and prints its fields (name, type code, VARIANT type, length) and
// its first rows, tab separated, so a user can compare it with ogrinfo.
#include "examples/cli.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace dalk::host::table;
using namespace dalkhost::cli;

// Encodes each wchar_t as one code point, in one to four bytes according to its size. U+00E9 takes
// the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
std::string Utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        auto u = static_cast<uint32_t>(c);
        if (u < 0x80) out += static_cast<char>(u);
        else if (u < 0x800) { out += static_cast<char>(0xC0 | (u >> 6)); out += static_cast<char>(0x80 | (u & 0x3F)); }
        else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// The reverse of Utf8, needed because the where clause arrives as bytes while the query filter
// takes wide text.
std::wstring Wide(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t u = c;
        // The lead byte tells how many continuation bytes follow: 0xC3 gives 1, 0xE2 gives 2, 0xF0
        // gives 3, and ASCII gives 0.
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for 1, 2 or
        // 3 extra bytes. For C3 A9 this leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
        if (extra) u = c & (0x3F >> extra);
        // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
        for (size_t k = 1; k <= extra && i + k < text.size(); ++k) u = (u << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += static_cast<wchar_t>(u);
        i += extra + 1;
    }
    return out;
}

// Codes without a word of their own become "other"; RunTable prints the number beside the word, so
// the code itself is not lost.
const char* TypeName(LONG type) {
    switch (type) {
    case 0: return "small integer";
    case 1: return "integer";
    case 2: return "single";
    case 3: return "double";
    case 4: return "text";
    case 5: return "date";
    case 6: return "object id";
    case 7: return "shape";
    case 13: return "64-bit integer";
    default: return "other";
    }
}

// Turns one cell into text, by kind: null and objects first, then the numeric types with the
// command line's own formatting, and whatever is left through the variant's string conversion. A
// value that cannot be converted shows as a marker, so the row keeps its columns.
std::string ValueText(const VARIANT& value) {
    if (value.vt == VT_NULL) return "<null>";
    if (value.vt == VT_UNKNOWN) {
        ComPtr<IGeometry> shape;
        QueryTo(value.punkVal, &shape);
        // An object that offers no geometry interface leaves shape null and is shown by a
        // placeholder.
        return shape ? ShapeToWkt(shape.Get()) : "<object>";
    }
    // Numbers as the host writes them everywhere, not in the display locale.
    switch (value.vt) {
    case VT_R8: return Number(value.dblVal);
    case VT_R4: return Number(value.fltVal);
    case VT_I2: return Integer(value.iVal);
    case VT_I4: return Integer(value.lVal);
    case VT_UI1: return Integer(value.bVal);
    default: break;
    }
    dalk::VariantHolder copy(value);
    std::wstring text;
    if (FAILED(copy.ToString(&text))) return "<?>";
    return Utf8(text);
}

Subcommand TableCommand() {
    Subcommand command;
    command.name = "table";
    command.synopsis = "table FILE [--rows N] [--where CLAUSE]";
    command.summary = "print a dBASE, CSV or shapefile table's fields and first rows";
    command.description =
        "Opens a dBASE, CSV or shapefile table through the host model and prints its fields (name, type code,\n"
        "VARIANT type, length) and its first rows, tab separated, to compare with ogrinfo.";
    // The upper limit stays just below the largest 64-bit signed integer, about 9.223e18, so the
    // count fits the long long that RunTable reads it into. Zero is allowed and prints the fields
    // and the header line without rows.
    command.options = {IntegerOption("--rows", "N", "rows to print (default 10)", 0, 9.2e18),
                    TextOption("--where", "CLAUSE", "only the rows it selects: OGR's attribute filter, e.g. \"ZONE_ID > 10\"")};
    command.minPositionals = command.maxPositionals = 1;
    command.example = "dalkhost table zones.dbf --rows 3 --where \"NAME = 'east'\"";
    return command;
}

// Counts the selected rows before printing anything, so a where clause the table rejects ends the
// command with an error and no partial listing. Then come the field list, the header line and the
// rows.
int RunTable(Context& ctx) {
    const std::string file = ctx.Positional(0), where = ctx.Text("--where");
    const long long rows = ctx.Integer("--rows", 10);
    ComPtr<ITable> table;
    HRESULT hr = OpenTableFile(file, &table);
    if (FAILED(hr)) return ctx.FailOpen(file, hr, Want::Table);
    ComPtr<IFields> fields;
    table->get_Fields(&fields);
    LONG count = 0;
    fields->get_FieldCount(&count);
    LONGLONG total = 0;
    // The same filter serves RowCount and Search, so the total printed and the rows listed come
    // from one selection. It is created for an empty clause too.
    ComPtr<IQueryFilter> filter = CreateQueryFilter(Wide(where));
    hr = table->RowCount(filter.Get(), &total);
    if (FAILED(hr)) return ctx.Fail("cannot select rows of '" + file + "' with the where clause '" + where + "'", hr);
    std::printf("table %s: %d fields, %lld rows%s\n", file.c_str(), count, static_cast<long long>(total),
                where.empty() ? "" : " selected");
    // Names are collected while the fields are described, because the header line can only be
    // printed once that list is complete.
    std::vector<std::string> header;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        fields->get_Field(i, &field);
        BString name;
        field->get_Name(&name);
        LONG type = 0, vt = 0, length = 0;
        field->get_Type(&type);
        field->get_VarType(&vt);
        field->get_Length(&length);
        std::printf("  %-24s type %2d %-15s vartype %2d length %d\n", Utf8(name.c_str()).c_str(), type, TypeName(type), vt, length);
        header.push_back(Utf8(name.c_str()));
    }
    // The tab goes before every name but the first, so lines have no trailing tab; the rows below
    // are joined the same way and line up with the header.
    for (size_t i = 0; i < header.size(); ++i) std::printf("%s%s", i ? "\t" : "", header[i].c_str());
    std::printf("\n");
    ComPtr<ICursor> cursor;
    hr = table->Search(filter.Get(), VARIANT_FALSE, &cursor);
    if (FAILED(hr)) return ctx.Fail("cannot read the rows of '" + file + "'", hr);
    ComPtr<IRow> row;
    // The limit is tested before NextRow, so no row is fetched beyond the number asked for. Any
    // result other than S_OK ends the listing, which lets a table shorter than --rows finish
    // normally.
    for (long long printed = 0; printed < rows && cursor->NextRow(&row) == S_OK; ++printed) {
        for (LONG i = 0; i < count; ++i) {
            dalk::VariantHolder value;
            row->get_Value(i, &value);
            std::printf("%s%s", i ? "\t" : "", ValueText(value).c_str());
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(TableCommand, RunTable);
