// Remap tables: the engine's list read from and written to tables with the fields FROM,
// TO, OUT, MAPPING (numeric) or IN, OUT, MAPPING (string), and saved as new INFO tables.
//
// Choices of this library:
// - a NoData entry's row carries the NoData output value in OUT when the remap has one
//   set, else a null OUT (never the previous row's value);
// - a new table's folder is checked as a workspace before anything is made there, and a
//   table that cannot be finished is removed again;
// - a ValueToNoData row becomes a NoData entry of its own bounds, so a saved remap reads
//   back as it was even where an earlier range touches the row's range;
// - a save path without a folder names a table in the analysis environment's workspace
//   (the process temporary folder when it has none), joined with a separator.
#include "filters/remap.h"

#include "platform/com/bstr.h"
#include "platform/host/clsids.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/fendal/info_tables.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/string816.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace dalk {

namespace {

constexpr DWORD kClassContext = 23;
// The MAPPING keywords. Writing uses all three; reading compares only the last two and takes any
// other text as a plain value mapping.
constexpr const wchar_t* kValueToValue = L"ValueToValue";
constexpr const wchar_t* kValueToNoData = L"ValueToNoData";
constexpr const wchar_t* kNoDataToValue = L"NoDataToValue";

// The text of a value; empty when it is no text.
String TextOf(const VARIANT& value) {
    // A null BSTR is a valid empty string in COM, hence the replacement by L"".
    if (value.vt != VT_BSTR) return String();
    return String(value.bstrVal ? value.bstrVal : L"");
}

// The value as text, converting numbers (the key of a string remap may sit in a number field).
String KeyTextOf(const VARIANT& value) {
    if (value.vt == VT_BSTR) return TextOf(value);
    VariantHolder text;
    // The number 12 becomes the key "12", while a null, an empty or an unconvertible value becomes
    // an empty key.
    if (value.vt == VT_NULL || value.vt == VT_EMPTY || FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)))
        return String();
    return TextOf(text);
}

// Compares only as many characters as the prefix has, so text after the keyword, such as padding,
// does no harm. "valuetonodata  " matches ValueToNoData, while the shorter "ValueToNo" does not.
bool StartsWithNoCase(const String& text, const wchar_t* prefix) {
    String head = text.Left(static_cast<int>(std::wcslen(prefix)));
    return head.CompareNoCase(prefix) == 0;
}

// Any failure on the way answers false, so an unreadable field description never makes a load
// switch the precision to 0.
bool IsIntegerField(ITable* table, LONG index) {
    ComPtr<IFields> fields;
    ComPtr<IField> field;
    LONG type = -1;
    if (FAILED(table->get_Fields(&fields)) || !fields || FAILED(fields->get_Field(index, &field)) || !field ||
        FAILED(field->get_Type(&type)))
        return false;
    return type == dalkFieldTypeSmallInteger || type == dalkFieldTypeInteger || type == dalkFieldTypeBigInteger;
}

HRESULT ReadValue(IRow* row, LONG index, VariantHolder& value) {
    // The getter overwrites the variant without freeing what it held, so a text from an earlier
    // read has to be cleared first.
    VariantClear(&value);
    return row->get_Value(index, &value);
}

std::wstring TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return String816Helper::convert(tmp && *tmp ? tmp : "/tmp").str();
}

// "/data" and "/data/" both give "/data/t1" for the name "t1". An empty folder returns the name
// alone, because a leading separator would point it at the root.
String JoinPath(const String& folder, const String& name) {
    if (folder.IsEmpty()) return name;
    wchar_t last = folder[folder.GetLength() - 1];
    return (last == L'/' || last == L'\\') ? folder + name : folder + L"/" + name;
}

}  // namespace

// ---- field names -----------------------------------------------------------------------

String Remap::ResolveFieldName(const wchar_t* standardName) const {
    // Without a map the standard names are the table's names. With one, the alias holds the
    // standard name and the field name holds the table's: a field LOWVAL with the alias FROM makes
    // "FROM" resolve to "LOWVAL".
    if (!m_fieldNameMap) return String(standardName);
    LONG count = 0;
    if (FAILED(m_fieldNameMap->get_FieldCount(&count))) return String();
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        BString alias;
        // A field that cannot be read is passed over, so it does not hide a later one with the
        // wanted alias.
        if (FAILED(m_fieldNameMap->get_Field(i, &field)) || !field || FAILED(field->get_AliasName(&alias))) continue;
        if (String(alias.c_str()).CompareNoCase(standardName) == 0) {
            BString name;
            if (FAILED(field->get_Name(&name))) return String();
            return String(name.c_str());
        }
    }
    // Once a map is set there is no falling back to the standard name: a name without an alias in
    // the map resolves to empty text.
    return String();
}

HRESULT Remap::putref_FieldNameMap(IFields* aliasFields) {
    // The map is held by reference, not copied, so later changes to its aliases take effect at the
    // next load or write. Null takes the map away and brings back the standard names.
    m_fieldNameMap = ComPtr<IFields>(aliasFields);
    return S_OK;
}

HRESULT Remap::GetTableFields(IFields** numericFields, IFields** stringFields) {
    // The caller gets both field sets or an error code with neither: the second set is built only
    // after the first succeeded, and a failure there releases the first again.
    if (!numericFields || !stringFields) return E_POINTER;
    *numericFields = nullptr;
    *stringFields = nullptr;
    try {
        struct FieldDef {
            const wchar_t* name;
            LONG type;
            // 0 leaves the length unset, as for the number fields.
            LONG length;
        };
        // Builds one field set through the editing interfaces and hands it out as plain IFields.
        // An early return releases everything made so far through the ComPtrs.
        auto build = [](std::initializer_list<FieldDef> defs, IFields** out) -> HRESULT {
            ComPtr<IFieldsEdit> fields;
            HRESULT hr = YbCreateInstance(host::table::CLSID_Fields, nullptr, kClassContext, uuidof<IFieldsEdit>(),
                                          fields.AsVoid());
            if (FAILED(hr)) return hr;
            for (const FieldDef& def : defs) {
                ComPtr<IFieldEdit> field;
                hr = YbCreateInstance(host::table::CLSID_Field, nullptr, kClassContext, uuidof<IFieldEdit>(),
                                      field.AsVoid());
                if (FAILED(hr)) return hr;
                BString name(def.name);
                if (FAILED(hr = field->put_Name(name)) || FAILED(hr = field->put_Type(def.type))) return hr;
                if (def.length > 0 && FAILED(hr = field->put_Length(def.length))) return hr;
                ComPtr<IField> asField;
                if (FAILED(hr = field.As(asField)) || FAILED(hr = fields->AddField(asField.Get()))) return hr;
            }
            // QueryInterface gives the caller a reference of its own; the local one goes away on
            // return.
            return fields->QueryInterface(uuidof<IFields>(), reinterpret_cast<void**>(out));
        };
        // These names have to match the ones LoadFromTable and WriteMappings look for. The longest
        // MAPPING keywords have 13 characters, so they fit the length of 15.
        HRESULT hr = build({{L"FROM", dalkFieldTypeDouble, 0},
                            {L"TO", dalkFieldTypeDouble, 0},
                            {L"OUT", dalkFieldTypeInteger, 0},
                            {L"MAPPING", dalkFieldTypeString, 15}},
                           numericFields);
        if (SUCCEEDED(hr))
            hr = build({{L"IN", dalkFieldTypeString, 80}, {L"OUT", dalkFieldTypeInteger, 0},
                        {L"MAPPING", dalkFieldTypeString, 15}},
                       stringFields);
        // A failure in the second set arrives here with the first already handed out, so it has to
        // be released before the pointers are cleared.
        if (FAILED(hr)) {
            if (*numericFields) (*numericFields)->Release();
            if (*stringFields) (*stringFields)->Release();
            *numericFields = *stringFields = nullptr;
        }
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- reading ---------------------------------------------------------------------------

HRESULT Remap::LoadFromTable(ITable* table) {
    if (!table) return ReportMessageText(10152, L"ITable");
    try {
        // Resolves a standard name through the field name map and answers -1 when the table has no
        // such field.
        auto find = [&](const wchar_t* standardName) {
            LONG index = -1;
            BString name(ResolveFieldName(standardName).c_str());
            if (FAILED(table->FindField(name, &index))) index = -1;
            return index;
        };
        // The fields the table lacks are the message's subject.
        auto missing = [&](std::initializer_list<const wchar_t*> names) {
            std::wstring absent;
            for (const wchar_t* name : names)
                if (find(name) < 0) absent += (absent.empty() ? L"" : L", ") + ResolveFieldName(name).str();
            return absent;
        };
        if (m_mode == kRemapNumeric) {
            LONG from = find(L"FROM"), to = find(L"TO"), out = find(L"OUT"), mapping = find(L"MAPPING");
            // The fields are checked before LoadNumberMappings clears the list, so a table of the
            // wrong shape leaves the current entries alone. A table lacking TO and MAPPING is
            // reported as "TO, MAPPING" when no map is set.
            if (from < 0 || to < 0 || out < 0 || mapping < 0)
                return ReportMessageText(10010, missing({L"FROM", L"TO", L"OUT", L"MAPPING"}));
            HRESULT hr = LoadNumberMappings(table, from, to, out, mapping);
            // Turns any other success code into plain S_OK.
            return FAILED(hr) ? hr : S_OK;
        }
        LONG in = find(L"IN"), out = find(L"OUT"), mapping = find(L"MAPPING");
        if (in < 0 || out < 0 || mapping < 0) return ReportMessageText(10010, missing({L"IN", L"OUT", L"MAPPING"}));
        HRESULT hr = LoadStringMappings(table, in, out, mapping);
        return FAILED(hr) ? hr : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {

// Runs fn on every row of the whole table; a failed search or read ends it with its code.
template <class RowFn>
HRESULT ForEachRow(ITable* table, RowFn fn) {
    ComPtr<IQueryFilter> filter;
    HRESULT hr = YbCreateInstance(host::table::CLSID_QueryFilter, nullptr, kClassContext, uuidof<IQueryFilter>(),
                                  filter.AsVoid());
    if (FAILED(hr)) return hr;
    ComPtr<ICursor> cursor;
    hr = table->Search(filter.Get(), VARIANT_TRUE, &cursor);
    if (FAILED(hr)) return hr;
    if (!cursor) return E_FAIL;
    for (;;) {
        ComPtr<IRow> row;
        hr = cursor->NextRow(&row);
        if (FAILED(hr)) return hr;
        // The end of the rows comes as S_FALSE, which is a success code and would slip through the
        // FAILED test above.
        if (hr == S_FALSE || !row) return S_OK;
        fn(row.Get());
    }
}

// kValue is also the answer for unknown or unreadable text. kNoDataValue marks a row that carries
// a setting of the whole remap and becomes no entry.
enum class RowMapping { kValue, kToNoData, kNoDataValue };

// What a MAPPING text asks for; only the first "NoDataToValue" row gives the NoData value.
RowMapping MappingOf(IRow* row, LONG mappingField, bool& noDataRowSeen) {
    // A table without a MAPPING field holds plain value mappings only.
    if (mappingField < 0) return RowMapping::kValue;
    VariantHolder value;
    String mapping;
    if (SUCCEEDED(ReadValue(row, mappingField, value))) mapping = TextOf(value);
    // The flag belongs to the caller and lasts for one load. Once it is set, a further
    // "NoDataToValue" row matches neither keyword test and is taken as a plain value mapping.
    if (!noDataRowSeen && StartsWithNoCase(mapping, kNoDataToValue)) {
        noDataRowSeen = true;
        return RowMapping::kNoDataValue;
    }
    return StartsWithNoCase(mapping, kValueToNoData) ? RowMapping::kToNoData : RowMapping::kValue;
}

// A number of the row; false when the field is null, no number or nan, so that such a row
// never becomes an entry of 0.
bool NumberOf(IRow* row, LONG field, double* number) {
    VariantHolder value;
    // The checks run from left to right and stop at the first failure, so *number may be used only
    // after a true result.
    return SUCCEEDED(ReadValue(row, field, value)) && !GEOUTIL_IsVariantNothing(value) &&
           GEOUTIL_GetVariantDouble(value, number) && !std::isnan(*number);
}

LONG OutOf(IRow* row, LONG outField) {
    VariantHolder value;
    LONG out = 0;
    if (SUCCEEDED(ReadValue(row, outField, value))) GEOUTIL_GetVariantLong(value, &out);
    return out;
}

}  // namespace

HRESULT Remap::LoadNumberMappings(ITable* table, LONG fromField, LONG toField, LONG outField, LONG mappingField) {
    if (!table) return ReportMessageText(10152, L"ITable");
    try {
        // A load replaces the list. Clearing comes before the first row, since the rows are added
        // one by one through the normal mapping calls.
        Clear();
        // True only when FROM and, if the table has one, TO are both integer fields; a single
        // floating-point bound is enough to keep the decimals.
        bool integerInput = IsIntegerField(table, fromField);
        if (toField >= 0 && integerInput) integerInput = IsIntegerField(table, toField);
        bool noDataRowSeen = false;
        HRESULT hr = ForEachRow(table, [&](IRow* row) {
            double low = 0.0, high = 0.0, out = 0.0;
            const RowMapping mapping = MappingOf(row, mappingField, noDataRowSeen);
            // A row to NoData may have a null OUT, which is what WriteMappings leaves when no
            // NoData value is set. Every other kind needs a number there, or the row is skipped.
            if (mapping != RowMapping::kToNoData && !NumberOf(row, outField, &out)) return;
            // Handled before the bounds are read, because the bounds of this row mean nothing:
            // WriteMappings fills them with 0 and 0.
            if (mapping == RowMapping::kNoDataValue) {
                put_NoDataValue(OutOf(row, outField));
                return;
            }
            if (!NumberOf(row, fromField, &low)) return;
            // Without a TO field each row is a single value: a FROM of 5 becomes the range 5 to 5.
            // Where the field exists, a row with an unusable TO is skipped and not narrowed to one
            // value.
            high = low;
            if (toField >= 0 && !NumberOf(row, toField, &high)) return;
            if (mapping == RowMapping::kToNoData) MapExactRangeToNoData(low, high);
            else AddRangeMapping(low, high, String::FromLong(OutOf(row, outField)));
        });
        // A failed walk returns its code before the list is validated and before the precision is
        // touched.
        if (FAILED(hr)) return hr;
        ValidateMappings();
        // Whole-number input needs no decimals. For other input the precision stays as the caller
        // set it.
        if (integerInput) put_Precision(0);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::LoadStringMappings(ITable* table, LONG inField, LONG outField, LONG mappingField) {
    if (!table) return ReportMessageText(10152, L"ITable");
    try {
        Clear();
        bool noDataRowSeen = false;
        HRESULT hr = ForEachRow(table, [&](IRow* row) {
            VariantHolder value;
            String key;
            // The key goes through KeyTextOf, so codes kept in a number field work as text keys.
            // An unreadable key stays empty, and the row is still passed on.
            if (SUCCEEDED(ReadValue(row, inField, value))) key = KeyTextOf(value);
            LONG out = OutOf(row, outField);
            // OUT matters for two of the three kinds; a row to NoData uses its key alone.
            switch (MappingOf(row, mappingField, noDataRowSeen)) {
            case RowMapping::kNoDataValue: put_NoDataValue(out); break;
            case RowMapping::kToNoData: MapKeyToNoData(key); break;
            case RowMapping::kValue: AddStringMapping(key, String::FromLong(out)); break;
            }
        });
        if (FAILED(hr)) return hr;
        ValidateMappings();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- writing ---------------------------------------------------------------------------

HRESULT Remap::WriteToTable(ITable* table) {
    // Validation comes first because it settles the order in which the entries are written.
    // VARIANT_FALSE leaves out the closing NoDataToValue row, so a table filled this way does not
    // carry the NoData value in a row of its own; SaveToTable asks for that row.
    ValidateMappings();
    if (m_mode == kRemapString) return WriteStringMappings(VARIANT_FALSE, table);
    if (m_mode == kRemapNumeric) return WriteNumberMappings(VARIANT_FALSE, table);
    return E_FAIL;
}

// Both wrappers only fix the kind of table. WriteMappings takes m_entries as they stand, so
// callers validate beforehand.
HRESULT Remap::WriteNumberMappings(VARIANT_BOOL withNoDataRow, ITable* table) {
    return WriteMappings(withNoDataRow, table, true);
}
HRESULT Remap::WriteStringMappings(VARIANT_BOOL withNoDataRow, ITable* table) {
    return WriteMappings(withNoDataRow, table, false);
}

HRESULT Remap::WriteMappings(VARIANT_BOOL withNoDataRow, ITable* table, bool numeric) {
    if (!table) return ReportMessageText(10152, L"ITable");
    try {
        // One buffer serves all rows and keeps its values between inserts, so each pass has to set
        // every field of the row again.
        ComPtr<IRowBuffer> buffer;
        HRESULT hr = table->CreateRowBuffer(&buffer);
        if (FAILED(hr)) return hr;
        if (!buffer) return E_FAIL;
        ComPtr<ICursor> cursor;
        hr = table->Insert(VARIANT_FALSE, &cursor);
        if (FAILED(hr)) return hr;
        if (!cursor) return E_FAIL;
        auto find = [&](const wchar_t* standardName) {
            LONG index = -1;
            BString name(ResolveFieldName(standardName).c_str());
            // The indexes come from the insert cursor but are used on the row buffer, so the two
            // must share the same field order.
            if (FAILED(cursor->FindField(name, &index))) index = -1;
            return index;
        };
        LONG from = -1, to = -1, in = -1;
        if (numeric) {
            from = find(L"FROM");
            to = find(L"TO");
        } else {
            in = find(L"IN");
        }
        LONG out = find(L"OUT"), mapping = find(L"MAPPING");
        // Checked before the first insert, so a table that lacks a field gets no rows at all.
        if ((numeric && (from < 0 || to < 0)) || (!numeric && in < 0) || out < 0 || mapping < 0)
            return ReportIndexOutOfRange();

        auto putNumber = [&](LONG index, double number) { return buffer->put_Value(index, VariantHolder(number)); };
        auto putText = [&](LONG index, const wchar_t* text) { return buffer->put_Value(index, VariantHolder(text)); };
        // An unknown number is written as an explicit null, which clears what the previous row
        // left in the shared buffer.
        auto putOut = [&](bool known, LONG number) {
            VariantHolder v;
            if (known) v = VariantHolder(number);
            else v.vt = VT_NULL;
            return buffer->put_Value(out, v);
        };
        auto insert = [&]() {
            // InsertRow wants a place for the new row's id; nothing here needs it.
            VariantHolder oid;
            return cursor->InsertRow(buffer.Get(), &oid);
        };

        for (const RemapEntry& entry : m_entries) {
            if (numeric) {
                if (FAILED(hr = putNumber(from, entry.fromLow)) || FAILED(hr = putNumber(to, entry.fromHigh))) return hr;
            } else if (FAILED(hr = putText(in, entry.fromText))) {
                return hr;
            }
            // The output text decides the kind of row. A numeric entry needs the whole keyword,
            // ignoring case, while for a string entry it is enough that the text begins with it.
            bool noDataRow = numeric ? IsRemapNoDataText(entry.toText) : StartsWithNoCase(entry.toText, kRemapNoDataKeyword);
            // An output of "5" writes 5 with ValueToValue. "_NODATA" writes ValueToNoData, with -1
            // in OUT when -1 is set as the NoData value and a null when none is set. Reading such
            // a row back does not use its OUT.
            hr = noDataRow ? putOut(m_noDataMark, m_noDataValue) : putOut(true, entry.toText.AsLong());
            if (FAILED(hr)) return hr;
            if (FAILED(hr = putText(mapping, noDataRow ? kValueToNoData : kValueToValue))) return hr;
            if (FAILED(hr = insert())) return hr;
        }
        // The NoData value gets a row of its own at the end, which MappingOf recognises on
        // loading. The zero bounds or the empty key only replace the last entry's values in the
        // shared buffer.
        if (withNoDataRow == VARIANT_TRUE && m_noDataMark) {
            if (numeric) {
                if (FAILED(hr = putNumber(from, 0.0)) || FAILED(hr = putNumber(to, 0.0))) return hr;
            } else if (FAILED(hr = putText(in, L""))) {
                return hr;
            }
            if (FAILED(hr = putOut(true, m_noDataValue)) || FAILED(hr = putText(mapping, kNoDataToValue)) ||
                FAILED(hr = insert()))
                return hr;
        }
        // The flush result is the method's result, so an error that shows up only here still
        // reaches the caller.
        return cursor->Flush();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- saving ----------------------------------------------------------------------------

HRESULT Remap::SaveAs(BSTR path) {
    // SysStringLen gives 0 for a null BSTR too, so a null and an empty path get the same message.
    if (SysStringLen(path) == 0) return ReportMessage(10124);
    try {
        ComPtr<ITable> table;
        // The caller wants only the stored table, so the opened table object is released on
        // return.
        return SaveToTable(String(path), &table);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::SaveToTempTable(ITable** table) {
    if (!table) return ReportMessageText(10152, L"ITable");
    *table = nullptr;
    try {
        std::wstring folder;
        ComPtr<IWorkspace> workspace;
        if (m_environment && SUCCEEDED(m_environment->get_OutWorkspace(&workspace)) && workspace)
            GEOUTIL_GetWorkspacePathName(workspace.Get(), folder);
        // The folder is still empty when there is no environment, no output workspace or no path
        // for it; all three cases end in the temporary folder.
        if (folder.empty()) folder = TempFolder();
        std::wstring path;
        HRESULT hr = GRID_GetTempInfoTablePathShortExt(folder, L"tmp", L"", path);
        if (FAILED(hr)) return hr;
        // SaveToTable checks the folder and makes the table. The caller receives the reference to
        // it, and nothing here deletes the table afterwards.
        return SaveToTable(String(path), table);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::SaveToTable(const String& path, ITable** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // An unknown mode is refused before anything is validated or created.
    if (m_mode != kRemapNumeric && m_mode != kRemapString) return E_FAIL;
    ValidateMappings();

    FileSystemPath split(path);
    String folder = split.GetPath(false);
    String fileName = split.GetFile();
    String fullPath = path;
    // For the path "remap1" and an output workspace in "/data/out", the table becomes
    // "/data/out/remap1". A path that names a folder is used as given.
    if (folder.IsEmpty()) {
        std::wstring workspaceFolder;
        ComPtr<IWorkspace> workspace;
        if (m_environment && SUCCEEDED(m_environment->get_OutWorkspace(&workspace)) && workspace)
            GEOUTIL_GetWorkspacePathName(workspace.Get(), workspaceFolder);
        folder = String(workspaceFolder.empty() ? TempFolder() : workspaceFolder);
        fullPath = JoinPath(folder, fileName);
    }

    // The folder must be a workspace before anything is made in it.
    ComPtr<IWorkspaceFactory> factory;
    HRESULT hr = YbCreateInstance(host::CLSID_FileSystemWorkspaceFactory, nullptr, kClassContext,
                                  uuidof<IWorkspaceFactory>(), factory.AsVoid());
    if (FAILED(hr)) return hr;
    BString folderText(folder.c_str());
    VARIANT_BOOL isWorkspace = VARIANT_FALSE;
    // A check that fails and a clear no are reported alike, with the folder as the message's
    // subject.
    if (FAILED(factory->IsWorkspace(folderText, &isWorkspace)) || isWorkspace != VARIANT_TRUE)
        return ReportMessageText(10038, folder.str());
    ComPtr<IWorkspace> workspace;
    if (FAILED(factory->OpenFromFile(folderText, nullptr, &workspace)) || !workspace)
        return ReportMessageText(10167, folder.str());
    ComPtr<IFeatureWorkspace> tables;
    // OpenTable needs this interface further down. Asking now means that a workspace without it is
    // found out before any INFO data has been made.
    if (FAILED(workspace.As(tables)) || !tables) return ReportMessageText(10167, folder.str());

    std::string narrowPath = String816Helper::convert(fullPath);
    char infoPath[kInfoPathMax];
    char tableName[kInfoPathMax];
    int32_t flag = 0;
    // Splits the path into the INFO directory, the table name and a flag, which the calls below
    // all build on, so it has to run first. infmsgC supplies the reason for a failure and is read
    // straight away, before another INFO call can replace it.
    if (infpthC(narrowPath.c_str(), infoPath, &flag, tableName) != 0)
        return ReportMessageText(10037, String816Helper::convert(infmsgC()).str());
    // Only a negative result is a failure here, unlike the neighbouring calls, where any value but
    // 0 is.
    if (gcreiftC(infoPath) < 0) return ReportMessageText(10076, String816Helper::convert(infmsgC()).str());
    if (ginfexfC(tableName, infoPath, flag) != 0) return ReportMessageText(10168, fullPath.str());
    // From a successful ginfdefC on, the handle is open, and each way out has to end it: infclsC
    // when all items are added, infabtC when one is refused.
    int32_t handle = 0;
    if (ginfdefC(tableName, infoPath, flag, 0, &handle) != 0)
        return ReportMessageText(10037, String816Helper::convert(infmsgC()).str());

    // The arguments of one infadiC call. The order of the items is the order in which they are
    // added to the table.
    struct Item {
        const char* name;
        int32_t type, width, outputWidth, decimals;
    };
    std::vector<Item> items;
    if (m_mode == kRemapNumeric) {
        items = {{"FROM", 6, 8, -1, -1}, {"TO", 6, 8, -1, -1}, {"OUT", 4, 9, 9, -1}, {"MAPPING", 2, 15, 15, -1}};
    } else {
        // The IN item is as wide as the longest key, so no key is cut: "ab" and "abcde" give 5.
        // Starting at 1 keeps the width above zero for an empty list or one with only an empty
        // key.
        int32_t width = 1;
        for (const RemapEntry& entry : m_entries) width = std::max(width, entry.fromText.GetLength());
        items = {{"IN", 2, width, width, -1}, {"OUT", 4, 9, 9, -1}, {"MAPPING", 2, 15, 15, -1}};
    }
    for (const Item& item : items) {
        if (infadiC(handle, 0, item.name, " ", " ", item.type, item.width, item.outputWidth, item.decimals, 4, 0, -1,
                    -1, -1, -1, -1) != 0) {
            // The reason is fetched before the abort, since infabtC is an INFO call as well and
            // may change the message.
            std::wstring reason = String816Helper::convert(infmsgC()).str();
            infabtC(handle);
            return ReportMessageText(10002, reason);
        }
    }
    // The definition has to be closed before the host opens the same table below.
    if (infclsC(handle) != 0) return ReportMessageText(10037, String816Helper::convert(infmsgC()).str());

    // From here on a failure removes the table again.
    ComPtr<ITable> table;
    // The INFO routines store the table as <name>.dbf; name the file so the host opens just that.
    String tableFile = String816Helper::convert(tableName);
    // The test ignores case, so "REMAP1.DBF" stays as it is while "remap1" becomes "remap1.dbf".
    if (!tableFile.EndsWithNoCase(L".dbf")) tableFile += L".dbf";
    BString nameText(tableFile.c_str());
    hr = tables->OpenTable(nameText, &table);
    // A success code without a table is treated as a failure, so the clean-up below runs for it
    // too.
    if (SUCCEEDED(hr) && !table) hr = E_FAIL;
    // VARIANT_TRUE adds the row with the NoData value, so loading the saved table sets that value
    // again.
    if (SUCCEEDED(hr)) hr = m_mode == kRemapNumeric ? WriteNumberMappings(VARIANT_TRUE, table.Get())
                                                    : WriteStringMappings(VARIANT_TRUE, table.Get());
    if (FAILED(hr)) {
        // The host's references are dropped first, the table before its workspace, so that they do
        // not hold the file open when ginfdelC removes it. The caller gets the first error, not
        // the result of the removal.
        table.Reset();
        tables.Reset();
        workspace.Reset();
        ginfdelC(tableName, infoPath, flag);
        return hr;
    }
    *out = table.Detach();
    return S_OK;
}

}  // namespace dalk
