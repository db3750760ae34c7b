/*
 * Runs the engine's cell counters under lock and writes finished counts out as dBASE tables. Both
 * counter widths go through one template, which takes the locks, lets the face settle its state,
 * clears old engine messages, states the array shape, counts, and turns the engine's messages into
 * the caller's error or warning. The table half picks field types by the largest count, finds an
 * unused file name and writes the rows. A table that fails or is cancelled part way is removed
 * again by a scope guard, so callers get either a whole table or none.
 */
#include "grid/counting_tables.h"

#include "engine/grid_engine.h"
#include "engine/grid_message.h"
#include "grid/engine_state.h"
#include "engine/vu_progressor.h"
#include "server/class_map.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/sync.h"

#include <cfenv>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace dalk::analysis::counting {

namespace fs = std::filesystem;

namespace {

// This wrapper and its 64-bit twin give the engine's counters the shape of a CountFunction, so a
// seam can replace either one. A result of 0 means success.
int32_t EngineCounts32(const char* v, int32_t c, int32_t l, const char* z, int32_t zc, int32_t zm, int32_t** rows) {
    return HSTgridCounts(v, c, l, z, zc, zm, rows);
}
int32_t EngineCounts64(const char* v, int32_t c, int32_t l, const char* z, int32_t zc, int32_t zm, int64_t** rows) {
    return HSTgridCounts64(v, c, l, z, zc, zm, rows);
}

// Null means the engine's own counter is used.
CountFunction<int32_t> g_seam32 = nullptr;
CountFunction<int64_t> g_seam64 = nullptr;

// The format must take one int, the process id: "Lock_%d" in process 4242 gives "Lock_4242".
// Processes therefore get different names and don't wait for each other. The result must fit 128
// characters with its terminator.
std::wstring ProcessName(const wchar_t* format) {
    wchar_t name[128];
    std::swprintf(name, 128, format, static_cast<int>(getpid()));
    return name;
}

// An empty pointer is a valid result: the count then runs without collecting message text.
ComPtr<IGridMessage> ClearedMessages() {
    ComPtr<IGridMessage> messages;
    if (FAILED(YbCreateInstance(kClsidGridMessage, nullptr, 23, uuidof<IGridMessage>(), messages.AsVoid())))
        return {};
    if (messages) {
        // AddRef is called only to learn the reference count, this extra reference included, and
        // Release undoes it. Above three holders the messages are left as they are.
        const ULONG holders = messages->AddRef();
        if (holders <= 3) messages->Clear();
        messages->Release();
    }
    return messages;
}

// The order matters: both locks first, then settle, then the clearing of messages, then the shape
// and the count, so that no other count taking these locks changes the engine state in between.
// `zones` and `classes` must describe the array behind `rows`. A refused shape, a nonzero counter
// result and an exception all end as the same failure.
template <class Counter>
HRESULT Count(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
              int32_t classes, Counter** rows, const CountBody<Counter>& count) {
    bool succeeded = false;
    ComPtr<IGridMessage> messages;
    {
        // The named mutex is taken before the engine mutex; other code that needs both must keep
        // this order to avoid a deadlock.
        YbMutex mutex(ProcessName(who.lockFormat).c_str());
        YbAutoLock hold(mutex);
        std::lock_guard<std::recursive_mutex> engineLock(EngineMutex());
        if (who.settle) {
            const HRESULT settled = who.settle(withoutMask);
            // Returned as it is, before messages are touched or a cell is counted; no message is
            // posted here.
            if (FAILED(settled)) return settled;
        }
        messages = ClearedMessages();
        try {
            // The shape is stated by us on this thread, so the counter never writes past the rows.
            if (HSTsetCountShape(zones, classes) == 0) {
                succeeded = count(request.valueName.c_str(), request.channel, request.lowClass,
                                  request.zoneName.c_str(), -1, request.zoneMin, rows) == 0;
            }
        } catch (...) {
            // An exception can leave the engine's floating-point settings in force on this thread,
            // so the default environment is restored before other code calculates.
            std::fesetenv(FE_DFL_ENV);
            succeeded = false;
        }
    }
    std::wstring collected;
    if (messages) {
        LONG highest = 0;
        SHORT syntax = 0;
        BString text;
        if (SUCCEEDED(messages->GetMessages(succeeded ? 1 : 2, &highest, &syntax, &text)) && highest > 0) {
            collected = text.c_str();
            // A count that succeeded can still carry messages; they are passed on without changing
            // the S_OK result.
            if (succeeded) VUErrorMgr::SetMessage(1, kClsidGridMessageSource, collected, syntax != 0);
        }
        messages->Clear();
    }
    if (succeeded) return S_OK;
    // Without collected text the error names the counter instead, so the message is never blank.
    return VUErrorMgr::SetGpmMessageString(static_cast<HRESULT>(0x80041098), kMsgEngineFailed, who.source,
                                           collected.empty() ? std::wstring(L"HSTgridCounts") : collected);
}

}  // namespace

// Returned by reference so that a caller can assign a replacement counter, or null to go back to
// the engine's.
template <>
CountFunction<int32_t>& CountSeam<int32_t>() { return g_seam32; }
template <>
CountFunction<int64_t>& CountSeam<int64_t>() { return g_seam64; }

// The type of `rows` selects the overload and with it the counter width. The seam is read at each
// call, so a replacement takes effect from the next count.
HRESULT CountCells(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                   int32_t classes, int32_t** rows) {
    return Count<int32_t>(who, withoutMask, request, zones, classes, rows,
                          CountBody<int32_t>(g_seam32 ? g_seam32 : &EngineCounts32));
}
HRESULT CountCells(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                   int32_t classes, int64_t** rows) {
    return Count<int64_t>(who, withoutMask, request, zones, classes, rows,
                          CountBody<int64_t>(g_seam64 ? g_seam64 : &EngineCounts64));
}
// Runs the caller's own counting body with the same locks, settling, shape and error handling as
// CountCells; the seams are not consulted.
HRESULT CountWith(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                  int32_t classes, int32_t** rows, const CountBody<int32_t>& body) {
    return Count<int32_t>(who, withoutMask, request, zones, classes, rows, body);
}
HRESULT CountWith(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                  int32_t classes, int64_t** rows, const CountBody<int64_t>& body) {
    return Count<int64_t>(who, withoutMask, request, zones, classes, rows, body);
}

// `largest` must be the greatest value the column will hold, since VariantOf narrows to 32 bits
// for a plain integer field. 2147483647 still gives an integer field, 2147483648 a big integer
// one.
TableField CountField(const std::wstring& name, int64_t largest, LONG length) {
    TableField field{name, dalkFieldTypeInteger, length, 0, 0};
    if (largest > std::numeric_limits<int32_t>::max()) field.type = dalkFieldTypeBigInteger;
    return field;
}

// With prefix "histogram" and histogram0.dbf already present, the result is histogram1.dbf. A
// candidate whose existence can't be checked is passed over, and an empty string comes back when
// no number is free. Nothing is created here.
std::wstring NewTablePath(const std::wstring& folder, const std::wstring& prefix) {
    const fs::path base(WideToUtf8(folder));
    for (int n = 0; n < 1000000; ++n) {
        const fs::path candidate = base / (WideToUtf8(prefix) + std::to_string(n) + ".dbf");
        std::error_code error;
        if (!fs::exists(candidate, error) && !error) return Utf8ToWide(candidate.string());
    }
    return {};
}

void DeleteTableFiles(const std::wstring& path) {
    fs::path file(WideToUtf8(path));
    std::error_code error;
    // Errors are dropped on purpose: a table may have no .cpg file, and clean-up has nobody to
    // report to.
    for (const char* extension : {".dbf", ".cpg"}) fs::remove(fs::path(file).replace_extension(extension), error);
}

namespace {

// The cursor and the table are released before the files go.
struct PartialTable {
    // Stays empty until the table has been created, which keeps the destructor from deleting files
    // this write didn't make.
    std::wstring path;
    ComPtr<ICursor> cursor;
    ComPtr<ITable> table;
    bool keep = false;
    ~PartialTable() {
        cursor.Reset();
        table.Reset();
        if (!keep && !path.empty()) DeleteTableFiles(path);
    }
};

// An integer cell follows the field's type, while a real or text cell keeps its own. Text is
// copied into a new BSTR, so the caller must call VariantClear on the result.
VARIANT VariantOf(const TableCell& cell, LONG type) {
    VARIANT value;
    VariantInit(&value);
    if (const int64_t* number = std::get_if<int64_t>(&cell)) {
        if (type == dalkFieldTypeBigInteger) {
            value.vt = VT_I8;
            value.llVal = *number;
        } else if (type == dalkFieldTypeDouble) {
            value.vt = VT_R8;
            value.dblVal = static_cast<double>(*number);
        } else {
            value.vt = VT_I4;
            value.lVal = static_cast<LONG>(*number);
        }
    } else if (const double* real = std::get_if<double>(&cell)) {
        value.vt = VT_R8;
        value.dblVal = *real;
    } else {
        const std::wstring& text = std::get<std::wstring>(cell);
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
    return value;
}

}  // namespace

HRESULT WriteCountTable(const GUID& source, const std::wstring& path, const CountTable& table,
                        const wchar_t* progressText, ITable** written) {
    if (written) *written = nullptr;
    constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);
    // Checked before the workspace is opened, so too wide a table leaves nothing behind.
    if (table.fields.size() > kDbaseMaxFields)
        return VUErrorMgr::SetGpmMessageString(kState, kMsgAddField, source,
                                               L"a dBASE table holds at most " + std::to_wstring(kDbaseMaxFields) +
                                                   L" fields; this one needs " + std::to_wstring(table.fields.size()));
    const fs::path file(WideToUtf8(path));
    ComPtr<IWorkspace> workspace;
    HRESULT hr = host::table::OpenFolderWorkspace(file.parent_path().empty() ? "." : file.parent_path().string(),
                                                  workspace.GetAddressOf());
    if (FAILED(hr)) return VUErrorMgr::SetGpmMessageString(hr, 10167, source, Utf8ToWide(file.parent_path().string()));
    ComPtr<IFeatureWorkspace> features;
    if (FAILED(hr = host::table::FeatureWorkspaceOf(workspace.Get(), features.GetAddressOf()))) return hr;
    ComPtr<IFieldsEdit> fields = host::table::CreateFields();
    if (!fields) return E_OUTOFMEMORY;
    for (const TableField& field : table.fields) {
        ComPtr<IFieldEdit> made = host::table::CreateField(field.name, field.type, field.length);
        if (!made) return E_OUTOFMEMORY;
        if (field.precision > 0) made->put_Precision(field.precision);
        if (field.scale > 0) made->put_Scale(field.scale);
        ComPtr<IField> asField;
        if (FAILED(hr = QueryTo(made.Get(), &asField)) || FAILED(hr = fields->AddField(asField.Get())))
            return VUErrorMgr::SetGpmMessageString(hr, kMsgAddField, source, field.name);
    }
    // Names the workspace does not take (length, characters, repeats) are settled by its checker.
    ComPtr<IFields> asFields, validated;
    QueryTo(fields.Get(), &asFields);
    ComPtr<IFieldChecker> checker = host::table::CreateFieldChecker();
    if (!checker) return E_OUTOFMEMORY;
    checker->putref_ValidateWorkspace(workspace.Get());
    ComPtr<IUnknown> errors;
    if (FAILED(hr = checker->Validate(asFields.Get(), errors.GetAddressOf(), validated.GetAddressOf())) || !validated)
        return FAILED(hr) ? hr : E_FAIL;
    // The checker may have renamed fields, so later lookups must use these names and not those in
    // `table.fields`. Index i means the same field in both lists.
    std::vector<std::wstring> names;
    for (LONG i = 0; i < static_cast<LONG>(table.fields.size()); ++i) {
        ComPtr<IField> field;
        BString fieldName;
        if (FAILED(hr = validated->get_Field(i, field.GetAddressOf())) || FAILED(hr = field->get_Name(&fieldName)))
            return hr;
        names.emplace_back(fieldName.c_str());
    }
    PartialTable partial;
    const BString name(Utf8ToWide(file.stem().string()));
    if (FAILED(hr = features->CreateTable(name, validated.Get(), nullptr, nullptr, nullptr, partial.table.GetAddressOf())) ||
        !partial.table)
        return VUErrorMgr::SetGpmMessageString(FAILED(hr) ? hr : E_FAIL, kMsgCreateTable, source, path);
    // Set only after CreateTable succeeded: from here on each early return deletes the files,
    // whereas a failed creation leaves whatever was at the path alone.
    partial.path = path;
    for (size_t i = 0; i < table.fields.size(); ++i)
        if (table.fields[i].type == dalkFieldTypeBigInteger)
            VUErrorMgr::SetGpmMessageString(1, kMsgCountTooLarge, source, names[i]);

    // The positions of the declared fields in the table made of them (the object id first).
    std::vector<LONG> positions;
    for (const std::wstring& fieldName : names) {
        LONG index = -1;
        partial.table->FindField(BString(fieldName.c_str()), &index);
        if (index < 0) return VUErrorMgr::SetGpmMessageString(kState, kMsgAddField, source, fieldName);
        positions.push_back(index);
    }
    if (FAILED(hr = partial.table->Insert(VARIANT_TRUE, partial.cursor.GetAddressOf())) || !partial.cursor)
        return FAILED(hr) ? hr : E_FAIL;
    ComPtr<IRowBuffer> buffer;
    if (FAILED(hr = partial.table->CreateRowBuffer(buffer.GetAddressOf())) || !buffer) return FAILED(hr) ? hr : E_FAIL;

    ComPtr<IVUProgressor> progressor;
    if (FAILED(YbCreateInstance(kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid())))
        progressor.Reset();
    // Progress is optional, and without the object the rows are written all the same. The row
    // count is capped to fit a LONG.
    if (progressor)
        progressor->OnProgress(0, BString(progressText ? progressText : L"").Get(), 1,
                               static_cast<LONG>(std::min<size_t>(table.rows.size(), 0x7fffffff)));
    for (const auto& row : table.rows) {
        // Surplus cells are ignored. The one buffer is not reset between rows, so each row should
        // bring a cell for every field.
        for (size_t i = 0; i < row.size() && i < positions.size(); ++i) {
            VARIANT value = VariantOf(row[i], table.fields[i].type);
            hr = buffer->put_Value(positions[i], value);
            // Cleared before the result is tested, so a text cell's BSTR is freed on failure too.
            VariantClear(&value);
            if (FAILED(hr)) return hr;
        }
        VARIANT oid;
        VariantInit(&oid);
        if (FAILED(hr = partial.cursor->InsertRow(buffer.Get(), &oid))) return hr;
        VariantClear(&oid);
        VARIANT_BOOL cancelled = VARIANT_FALSE;
        // A failing Step counts as a cancel, just like the flag.
        if (progressor && (FAILED(progressor->Step()) ||
                           (SUCCEEDED(progressor->get_Cancelled(&cancelled)) && cancelled == VARIANT_TRUE))) {
            // Drops error information left on the thread, so the cancel message posted next stands
            // alone.
            SetErrorInfo(0, nullptr);
            return VUErrorMgr::SetGpmMessage(kState, kMsgCancelled, source);
        }
    }
    // Flushed explicitly because buffered rows can still fail here; `keep` is set only afterwards,
    // so such a failure removes the table.
    if (FAILED(hr = partial.cursor->Flush())) return hr;
    partial.cursor.Reset();
    partial.keep = true;
    // The caller takes over the reference. When `written` is null the guard releases the table,
    // but the files stay.
    if (written) *written = partial.table.Detach();
    return S_OK;
}

}  // namespace dalk::analysis::counting
