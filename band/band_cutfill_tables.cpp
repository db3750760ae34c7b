/*
 * Takes a region raster's values and counts from the host, has the host build them first when
 * there are none, and stores them as a dBASE table next to the raster. The entry point resolves
 * the raster's path and passes the values and counts as two parallel columns to the file writer.
 * The writer fills a scratch table, lets go of the host's objects and only then renames the file
 * over the target. A single process-wide flag, apart from this path, holds the switch the tests
 * set.
 */
#include "band/band_cutfill.h"

#include "grid/statement_core.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "server/class_map.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace dalk::cutfill {

namespace {

// Stays set until a test clears it; nothing here resets it after a run.
bool s_failAfterSums = false;

// The name is freed whether or not the call succeeded, and a null name gives an empty path, so the
// caller must look at the result before using it.
HRESULT PathOf(IRasterDataset* regions, std::filesystem::path& path) {
    BSTR complete = nullptr;
    const HRESULT hr = regions->get_CompleteName(&complete);
    path = WideToUtf8(complete ? complete : L"");
    SysFreeString(complete);
    return hr;
}

// Writes the value-attribute table of the raster at `path` in one pass: the columns
// (integers first, then doubles) under a scratch name, renamed into place when complete, so
// that a failure leaves the table that was there.
HRESULT WriteTable(const std::filesystem::path& path, const std::vector<std::pair<const wchar_t*, LONG>>& fields,
                   const std::vector<const std::vector<double>*>& columns) {
    ComPtr<IWorkspace> folder;
    ComPtr<IFeatureWorkspace> tables;
    HRESULT hr = S_OK;
    if (FAILED(hr = host::table::OpenFolderWorkspace(path.parent_path().string(), &folder)) ||
        FAILED(hr = host::table::FeatureWorkspaceOf(folder.Get(), &tables)))
        return hr;
    // The raster's own extension stays in the name: for reg.tif the scratch is reg.tif.vat_new.dbf
    // and the target reg.tif.vat.dbf, both in the raster's folder, so the later rename stays
    // within one directory.
    const std::string file = path.filename().string() + ".vat";
    const std::filesystem::path scratch = path.parent_path() / (file + "_new.dbf");
    const std::filesystem::path target = path.parent_path() / (file + ".dbf");
    std::error_code ec;
    // Clears a scratch file left by an earlier run before the table is created under the same
    // name; having none to remove is no error.
    std::filesystem::remove(scratch, ec);
    ComPtr<IFieldsEdit> list = host::table::CreateFields();
    if (!list) return E_OUTOFMEMORY;
    for (const auto& [name, type] : fields) {
        ComPtr<IFieldEdit> field = host::table::CreateField(name, type);
        ComPtr<IField> plain;
        if (!field || FAILED(hr = QueryTo(field.Get(), &plain)) || FAILED(hr = list->AddField(plain.Get())))
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    ComPtr<IFields> definition;
    ComPtr<ITable> table;
    if (FAILED(hr = QueryTo(list.Get(), &definition)) ||
        FAILED(hr = tables->CreateTable(::BString(Utf8ToWide(scratch.filename().string()).c_str()).Get(),
                                        definition.Get(), nullptr, nullptr, nullptr, &table)) ||
        !table)
        return FAILED(hr) ? hr : E_FAIL;
    ComPtr<ICursor> cursor;
    ComPtr<IRowBuffer> buffer;
    std::vector<LONG> at;
    hr = table->Insert(VARIANT_TRUE, &cursor);
    if (SUCCEEDED(hr)) hr = table->CreateRowBuffer(&buffer);
    for (const auto& field : fields) {
        LONG index = -1;
        // Positions are looked up in the created table rather than assumed from the order of the
        // fields. A failure still pushes an entry, but the failed result keeps the row loop from
        // using it.
        if (SUCCEEDED(hr) && (table->FindField(::BString(field.first).Get(), &index) != S_OK || index < 0)) hr = E_FAIL;
        at.push_back(index);
    }
    // The first column sets the row count, so the other columns must be at least as long.
    const size_t rows = columns.empty() ? 0 : columns[0]->size();
    for (size_t row = 0; SUCCEEDED(hr) && row < rows; ++row) {
        for (size_t column = 0; SUCCEEDED(hr) && column < columns.size(); ++column) {
            VariantHolder value;
            value.vt = VT_R8;
            value.dblVal = (*columns[column])[row];
            hr = buffer->put_Value(at[column], value);
        }
        VariantHolder oid;
        if (SUCCEEDED(hr)) hr = cursor->InsertRow(buffer.Get(), &oid);
    }
    if (SUCCEEDED(hr)) hr = cursor->Flush();
    // Everything that refers to the scratch table is released before the rename, since an open
    // table could keep its file from being moved.
    cursor.Reset();
    buffer.Reset();
    table.Reset();
    tables.Reset();
    folder.Reset();
    if (SUCCEEDED(hr)) {
        std::filesystem::rename(scratch, target, ec);
        if (ec) hr = E_ACCESSDENIED;
    }
    // The companion of the dBASE file (its code page) goes with it.
    std::filesystem::path scratchCpg = scratch, targetCpg = target;
    scratchCpg.replace_extension(".cpg");
    targetCpg.replace_extension(".cpg");
    // Only a finished table brings its companion along, and a failed move does not change the
    // result: the table itself is already in place.
    if (SUCCEEDED(hr) && std::filesystem::exists(scratchCpg, ec)) std::filesystem::rename(scratchCpg, targetCpg, ec);
    std::filesystem::remove(scratch, ec);
    std::filesystem::remove(scratchCpg, ec);
    return hr;
}

}  // namespace

void FailAfterSumsTableForTests(bool fail) { s_failAfterSums = fail; }
bool FailingAfterSumsTable() { return s_failAfterSums; }

HRESULT WriteRegionTable(IRasterDataset* regions) {
    if (!regions) return E_POINTER;
    std::filesystem::path path;
    HRESULT hr = PathOf(regions, path);
    if (FAILED(hr)) return hr;
    std::optional<host::VatRows> vat = host::DatasetVat(regions);
    // A table without rows counts as missing and is built too. After the build only a missing
    // table is an error; an empty one is written with no rows.
    if (!vat || vat->values.empty()) {
        ComPtr<IRasterDatasetVat> builder;
        if (FAILED(hr = QueryTo(regions, &builder)) || !builder || FAILED(hr = builder->BuildAttributeTable(-1)))
            return FAILED(hr) ? hr : E_NOINTERFACE;
        vat = host::DatasetVat(regions);
    }
    if (!vat) return E_FAIL;
    return WriteTable(path, {{L"VALUE", dalkFieldTypeInteger}, {L"COUNT", dalkFieldTypeInteger}},
                      {&vat->values, &vat->counts});
}

}  // namespace dalk::cutfill
