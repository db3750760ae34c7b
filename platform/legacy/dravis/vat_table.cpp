/*
 * Reads and writes dBASE tables through GDAL as whole in-memory tables, and builds the Vat calls
 * for pending tables on top. A write makes a new file under a temporary name and then swaps it in.
 * VatCreate comes first and files its table in a locked map under a key stored in the handle;
 * later calls find it by that key until VatClose. Each change is made on a copy, saved, and only
 * then taken over, so a failed save leaves memory and disk in agreement.
 */
#include "platform/legacy/dravis/vat_table.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/gridio_slots.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <memory>
#include <strings.h>

namespace dalk::dravis {
namespace fs = std::filesystem;

// Finds the driver by what it can do (vector data, creation, the "dbf" extension), not by its
// name. Null when no registered driver qualifies.
GDALDriver* DbaseDriver() {
    GDALAllRegister();
    GDALDriverManager* manager = GetGDALDriverManager();
    for (int index = 0; index < manager->GetDriverCount(); ++index) {
        GDALDriver* driver = manager->GetDriver(index);
        const char* extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!extensions || !driver->GetMetadataItem(GDAL_DCAP_VECTOR) || !driver->GetMetadataItem(GDAL_DCAP_CREATE))
            continue;
        // The list object takes ownership of the tokens and frees them.
        const CPLStringList list(CSLTokenizeString(extensions));
        for (int item = 0; item < list.size(); ++item)
            if (EQUAL(list[item], "dbf")) return driver;
    }
    return nullptr;
}

namespace {

// Keeps GDAL quiet for a scope; failures are read from CPLGetLastErrorMsg instead.
struct QuietErrors {
    // The reset makes later error checks see only what happened inside this scope.
    QuietErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); CPLErrorReset(); }
    ~QuietErrors() { CPLPopErrorHandler(); }
    // A copy would pop a second handler that it never pushed.
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

}  // namespace

// Names compare without regard to case and the first match wins. The index also addresses the
// item's cell in each row.
int VatTable::FieldIndex(const std::string& name) const {
    for (size_t index = 0; index < fields.size(); ++index)
        if (strcasecmp(fields[index].name.c_str(), name.c_str()) == 0) return static_cast<int>(index);
    return -1;
}

std::string VatPath(const std::string& gridPath) { return gridPath + ".vat.dbf"; }

// A table without VALUE is refused although it was read, so the table argument may hold data even
// when the answer is false.
bool ReadVat(const std::string& path, VatTable& table, std::string& reason) {
    if (!ReadTable(path, table, reason)) return false;
    if (table.FieldIndex("VALUE") < 0) { reason = "the table has no VALUE item"; return false; }
    return true;
}

bool ReadTable(const std::string& path, VatTable& table, std::string& reason) {
    // Emptied first, so nothing of the caller's earlier contents mixes with the file's fields and
    // rows.
    table = {};
    std::error_code ec;
    // Tested before GDAL is asked, so that a missing file gets a plain reason and a folder is not
    // opened as a dataset.
    if (!fs::is_regular_file(path, ec)) { reason = "no table " + path; return false; }
    QuietErrors quiet;
    // The open is limited to the driver found above, so the file is not tried as another vector
    // format.
    const char* const drivers[] = {DbaseDriver() ? DbaseDriver()->GetDescription() : "", nullptr};
    std::unique_ptr<GDALDataset> dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr));
    OGRLayer* layer = dataset && dataset->GetLayerCount() > 0 ? dataset->GetLayer(0) : nullptr;
    if (!layer) { reason = GdalReason("cannot open the table"); return false; }
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    for (int index = 0; index < definition->GetFieldCount(); ++index) {
        OGRFieldDefn* field = definition->GetFieldDefn(index);
        table.fields.push_back({field->GetNameRef(), field->GetType(), field->GetWidth(), field->GetPrecision()});
    }
    layer->ResetReading();
    // GetNextFeature answers null both at the end and on an error; the check after the loop tells
    // the two apart by the error state, which must start clear.
    CPLErrorReset();
    for (std::unique_ptr<OGRFeature> feature(layer->GetNextFeature()); feature;
         feature.reset(layer->GetNextFeature())) {
        std::vector<VatCell> row(table.fields.size());
        for (size_t index = 0; index < row.size(); ++index) {
            const int field = static_cast<int>(index);
            VatCell& cell = row[index];
            cell.null = !feature->IsFieldSetAndNotNull(field);
            if (cell.null) continue;
            switch (table.fields[index].type) {
            // Both forms are kept: dBASE may widen an integer VALUE to a numeric with decimals.
            case OFTInteger: case OFTInteger64:
                cell.integer = feature->GetFieldAsInteger64(field);
                cell.real = static_cast<double>(cell.integer);
                break;
            case OFTReal:
                // The integer form cuts the decimals: 3.9 gives 3, while 1e19 gives the smallest
                // int64.
                cell.real = feature->GetFieldAsDouble(field);
                // A real beyond int64 (or not a number) has no integer form; the key matches no cell.
                cell.integer = std::fabs(cell.real) < 9.2e18 ? static_cast<int64_t>(cell.real)
                                                             : std::numeric_limits<int64_t>::min();
                break;
            // Other types, dates included, are kept as the text GDAL makes of them.
            default: cell.text = feature->GetFieldAsString(field); break;
            }
        }
        table.rows.push_back(std::move(row));
    }
    if (CPLGetLastErrorType() >= CE_Failure) { reason = GdalReason("cannot read the table"); return false; }
    return true;
}

namespace {

// Collects the driver's warnings of a write: a value that the driver cuts or cannot fit
// into its field is only a warning to GDAL, but the table would no longer hold it.
struct WriteWarnings {
    // The first warning is kept and later ones are ignored; it becomes the reason for the failed
    // write.
    std::string first;
    // GDAL takes a plain function pointer, so the object comes back through the handler's user
    // data. Errors are not stored here; they are read from GDAL's own error state.
    static void CPL_STDCALL Handler(CPLErr level, CPLErrorNum, const char* message) {
        auto* self = static_cast<WriteWarnings*>(CPLGetErrorHandlerUserData());
        if (self && level == CE_Warning && self->first.empty() && message) self->first = message;
    }
};

// Puts the written temporary table in place of the final one: through the INFO rename
// slot (temporary name, final name, folder, 1 = replace) when it is filled, else directly.
bool Publish(const fs::path& temp, const fs::path& final, bool underLock, std::string& reason) {
    // The rename slot is given table names without the file extension: "zone.vat.dbf" becomes
    // "zone.vat".
    auto tableName = [](const fs::path& file) {
        std::string name = file.filename().string();
        if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dbf") == 0) name.resize(name.size() - 4);
        return name;
    };
    // With underLock set the slot is passed over even when it is filled, and the file is renamed
    // directly.
    if (auto rename = underLock ? nullptr : GridIoSlot<dravis_slots::kInfoRenameFile>()) {
        // A path without a folder has an empty parent, which is passed on as the current folder.
        const std::string folder = final.parent_path().empty() ? "." : final.parent_path().string();
        if (rename(tableName(temp).c_str(), tableName(final).c_str(), folder.c_str(), 1) == 0) return true;
        reason = "cannot put the table in place: " + final.string();
        return false;
    }
    std::error_code ec;
    // An existing file at the final path is replaced.
    fs::rename(temp, final, ec);
    if (ec) reason = ec.message();
    return !ec;
}

}  // namespace

// Each row must hold at least as many cells as there are fields. On failure the temporary file is
// removed and reason says why.
bool WriteVat(const std::string& path, const VatTable& table, std::string& reason, bool underLock) {
    GDALDriver* driver = DbaseDriver();
    if (!driver) { reason = "no dBASE driver"; return false; }
    const fs::path final(path);
    std::string name = final.filename().string();
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dbf") == 0) name.resize(name.size() - 4);
    // Unique per write, so two threads writing one table never share a temporary file.
    static std::atomic<uint32_t> s_writes{0};
    // For "zone.vat.dbf", process 41 and the third write, the stem is ".zone.vat41_3".
    const std::string stem = "." + name + std::to_string(::getpid()) + "_" + std::to_string(++s_writes);
    const fs::path temp = final.parent_path() / (stem + ".dbf");
    bool ok = false;
    {
        WriteWarnings warnings;
        CPLPushErrorHandlerEx(&WriteWarnings::Handler, &warnings);
        CPLErrorReset();
        {
            // The dataset lives in this inner block so that it is closed, and the file complete,
            // before the error check and the rename below.
            std::unique_ptr<GDALDataset> dataset(driver->Create(temp.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            // The layer has no geometry, which leaves a plain table.
            OGRLayer* layer = dataset ? dataset->CreateLayer(stem.c_str(), nullptr, wkbNone, nullptr) : nullptr;
            ok = layer != nullptr;
            for (size_t index = 0; ok && index < table.fields.size(); ++index) {
                const VatField& source = table.fields[index];
                OGRFieldDefn field(source.name.c_str(), source.type);
                field.SetWidth(source.width);
                field.SetPrecision(source.precision);
                ok = layer->CreateField(&field) == OGRERR_NONE;
            }
            // Only what the rows leave counts: a field name shortened to the format's ten
            // characters is the driver's warning too.
            warnings.first.clear();
            for (size_t row = 0; ok && row < table.rows.size(); ++row) {
                OGRFeature feature(layer->GetLayerDefn());
                for (size_t index = 0; index < table.fields.size(); ++index) {
                    const VatCell& cell = table.rows[row][index];
                    const int field = static_cast<int>(index);
                    if (cell.null) { feature.SetFieldNull(field); continue; }
                    switch (table.fields[index].type) {
                    case OFTInteger: case OFTInteger64: feature.SetField(field, static_cast<GIntBig>(cell.integer)); break;
                    case OFTReal: feature.SetField(field, cell.real); break;
                    default: feature.SetField(field, cell.text.c_str()); break;
                    }
                }
                ok = layer->CreateFeature(&feature) == OGRERR_NONE;
                // A text too long for its field would be stored cut with no more than a warning,
                // so the first warning during the rows fails the whole write.
                if (ok && !warnings.first.empty()) { ok = false; reason = warnings.first; }
            }
            if (ok) ok = layer->SyncToDisk() == OGRERR_NONE;
            // A driver warning taken as the reason is more exact and is not overwritten.
            if (!ok && reason.empty()) reason = GdalReason("write failed");
        }   // the close; its failure shows in the error state
        if (ok && CPLGetLastErrorType() >= CE_Failure) { ok = false; reason = GdalReason("close failed"); }
        CPLPopErrorHandler();
    }
    std::error_code ec;
    if (ok) ok = Publish(temp, final, underLock, reason);
    if (!ok) fs::remove(temp, ec);
    return ok;
}

// Joins on the integer form of VALUE: items of the source are copied into the target's rows, and
// the target keeps its own set of rows. Both tables must have a VALUE item.
size_t MergeVatItems(VatTable& target, const VatTable& source) {
    const int targetValue = target.FieldIndex("VALUE");
    const int sourceValue = source.FieldIndex("VALUE");
    std::map<int64_t, size_t> sourceRows;
    for (size_t row = 0; row < source.rows.size(); ++row) {
        const VatCell& value = source.rows[row][static_cast<size_t>(sourceValue)];
        // When a VALUE occurs twice in the source, the first row counts, because emplace does not
        // replace an entry. Rows with a null VALUE are never matched.
        if (!value.null) sourceRows.emplace(value.integer, row);
    }
    size_t copied = 0;
    for (size_t item = 0; item < source.fields.size(); ++item) {
        const VatField& field = source.fields[item];
        // The key and the counts stay the target's own.
        if (strcasecmp(field.name.c_str(), "VALUE") == 0 || strcasecmp(field.name.c_str(), "COUNT") == 0) continue;
        int column = target.FieldIndex(field.name);
        if (column < 0) {
            target.fields.push_back(field);
            for (auto& row : target.rows) row.emplace_back();
            column = static_cast<int>(target.fields.size() - 1);
        } else {
            // An item present in both takes the source's definition, since its cells are all
            // replaced and have to fit the type.
            target.fields[static_cast<size_t>(column)] = field;
        }
        for (auto& row : target.rows) {
            VatCell& cell = row[static_cast<size_t>(column)];
            const VatCell& value = row[static_cast<size_t>(targetValue)];
            // A target row without a partner gets a null cell, even where it held a value before:
            // target VALUE 3 with source VALUEs 1 and 2 loses its old entry.
            const auto found = value.null ? sourceRows.end() : sourceRows.find(value.integer);
            cell = found == sourceRows.end() ? VatCell{} : source.rows[found->second][item];
        }
        ++copied;
    }
    return copied;
}

}  // namespace dalk::dravis

namespace {

using dalk::dravis::VatCell;
using dalk::dravis::VatField;
using dalk::dravis::VatTable;

// Where an item lies in a record buffer: start is a byte position counted from 1, width is in
// bytes, and decimals of -1 means none are given.
struct ItemLayout {
    int32_t start = 1, width = 4, type = 5, decimals = -1;
};

struct PendingVat {
    std::string path;
    VatTable table;
    std::vector<ItemLayout> layout;   // per field
};

// The lock guards both the map and the counter. The counter only grows, so the key of a closed
// table is not handed out again.
struct PendingVats {
    std::mutex lock;
    std::map<int32_t, PendingVat> open;
    int32_t next = 1;
};

PendingVats& Pending() {
    static PendingVats vats;
    return vats;
}

// The caller must hold the lock, and the pointer is good only until the entry is erased. A tableId
// of -1 marks the handles that VatCreate filled.
PendingVat* Find(const ValueTableHandle* handle) {
    if (!handle || handle->tableId != -1) return nullptr;
    auto found = Pending().open.find(handle->reserved);
    return found == Pending().open.end() ? nullptr : &found->second;
}

// Start counts from 1, so VALUE at 1 and COUNT at 5, 4 bytes each, give 5 - 1 + 4 = 8. The layout
// is never empty, as VatCreate puts in these two.
int32_t RecordLength(const PendingVat& vat) {
    const ItemLayout& last = vat.layout.back();
    return last.start - 1 + last.width;
}

// Turns an item definition into a table field and a record layout. The definition's first number,
// the start, is ignored and left 0; callers that need it set it from the record they extend.
bool FieldOf(const char* name, const int32_t* definition, VatField& field, ItemLayout& layout) {
    layout = {0, definition[1], definition[2], definition[3]};
    const int32_t outputWidth = definition[4];
    if (layout.width < 1 || layout.width > 254) return false;
    field.name = name;
    field.width = 0;
    field.precision = 0;
    switch (layout.type) {
    case 1: case 2: field.type = OFTString; field.width = layout.width; return true;
    // Numbers kept as text get the larger of the two widths: output width 8 and item width 5 give
    // a field of 8.
    case 3: field.type = OFTInteger; field.width = std::max(outputWidth, layout.width); return true;
    case 4:
        // The decimals decide the field type: 2 makes a real, 0 or -1 an integer.
        field.type = layout.decimals > 0 ? OFTReal : OFTInteger;
        field.width = std::max(outputWidth, layout.width);
        field.precision = std::max(layout.decimals, 0);
        return true;
    // The field width stays 0, which leaves it to the driver; binary integers of 2 or 4 bytes are
    // the ones CellOf can read.
    case 5: field.type = OFTInteger; return layout.width == 2 || layout.width == 4;
    case 6:
        field.type = OFTReal;
        field.precision = layout.decimals > 0 ? layout.decimals : 0;
        return layout.width == 4 || layout.width == 8;
    default: return false;
    }
}

// One item of a record buffer: binary integers and floats as stored, the other types as
// their text (blank means null).
VatCell CellOf(const uint8_t* bytes, const ItemLayout& layout, const VatField& field) {
    // Reads exactly the item's width from bytes, which must point at the item's first byte.
    VatCell cell;
    cell.null = false;
    if (layout.type == 5 && layout.width == 2) {
        int16_t value;
        // Items are packed without padding, so a number may start at an odd address; copying it
        // avoids an unaligned read.
        std::memcpy(&value, bytes, 2);
        cell.integer = value;
    } else if (layout.type == 5) {
        int32_t value;
        std::memcpy(&value, bytes, 4);
        cell.integer = value;
    } else if (layout.type == 6 && layout.width == 4) {
        float value;
        std::memcpy(&value, bytes, 4);
        cell.real = value;
    } else if (layout.type == 6) {
        std::memcpy(&cell.real, bytes, 8);
    } else {
        std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(layout.width));
        // The text ends at the first null byte or at the item's width, whichever comes first.
        text.resize(strnlen(text.c_str(), text.size()));
        const size_t first = text.find_first_not_of(' ');
        if (first == std::string::npos) return VatCell{};
        // Spaces on both sides go, so "  12 " is read as "12".
        text = text.substr(first, text.find_last_not_of(' ') - first + 1);
        if (field.type == OFTString) {
            cell.text = text;
        } else if (field.type == OFTReal) {
            // Text that does not start with a number, or whose number is out of range, gives a
            // null cell and not an error.
            if (std::from_chars(text.data(), text.data() + text.size(), cell.real).ec != std::errc()) return VatCell{};
        } else if (std::from_chars(text.data(), text.data() + text.size(), cell.integer).ec != std::errc()) {
            return VatCell{};
        }
    }
    return cell;
}

bool Save(const PendingVat& vat) {
    std::string reason;
    return dalk::dravis::WriteVat(vat.path, vat.table, reason);
}

// Shared by both add calls; refuseWithRows decides whether a table that already has records is
// refused.
int32_t AddItem(ValueTableHandle* handle, const char* item, const int32_t* definition, bool refuseWithRows) {
    try {
        std::lock_guard<std::mutex> guard(Pending().lock);
        PendingVat* vat = Find(handle);
        if (!vat || !item || !*item || !definition) return -1;
        // VALUE and COUNT exist from the start, and other names must be new to the table; both
        // tests ignore case.
        if (strcasecmp(item, "VALUE") == 0 || strcasecmp(item, "COUNT") == 0 || vat->table.FieldIndex(item) >= 0)
            return -1;
        if (refuseWithRows && !vat->table.rows.empty()) return -1;
        VatField field;
        ItemLayout layout;
        if (!FieldOf(item, definition, field, layout)) return -1;
        // The item goes straight behind the last one: after VALUE and COUNT (8 bytes) it starts at
        // byte 9.
        layout.start = RecordLength(*vat) + 1;
        PendingVat changed = *vat;
        changed.table.fields.push_back(field);
        changed.layout.push_back(layout);
        // Records put before the item existed get a null cell for it, so rows and fields keep the
        // same length.
        for (auto& row : changed.table.rows) row.emplace_back();
        if (!Save(changed)) return -1;   // the table on disk and the handle stay as they were
        *vat = std::move(changed);
        // The caller sizes its record buffers by the handle, so the new length is reported at
        // once.
        handle->recordLength = RecordLength(*vat);
        // One less than the number of fields: VALUE, COUNT and one added item give 2.
        handle->itemCount = static_cast<int32_t>(vat->table.fields.size()) - 1;
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

namespace dalk::dravis {

// For callers that need only the table field; the layout is worked out and dropped. Null or empty
// names and null definitions are refused before FieldOf reads them.
bool VatFieldOfItem(const char* name, const int32_t* definition, VatField& field) {
    ItemLayout layout;
    return name && *name && definition && FieldOf(name, definition, field, layout);
}

// The way back from a field to an item, though not an exact inverse: each integer field becomes a
// 4-byte binary item and each text field type 2, whatever it was defined as. The caller provides
// the start.
void ItemOfVatField(const VatField& field, int32_t start, int32_t definition[5]) {
    definition[0] = start;
    switch (field.type) {
    case OFTInteger: case OFTInteger64:
        // A field width of 0 means none was set, so a fixed output width of 10 stands in.
        definition[1] = 4; definition[2] = 5; definition[3] = -1; definition[4] = field.width > 0 ? field.width : 10;
        break;
    case OFTReal:
        definition[1] = 8; definition[2] = 6; definition[3] = field.precision > 0 ? field.precision : -1;
        definition[4] = field.width > 0 ? field.width : 19;
        break;
    case OFTDate:
        // Dates go out as text of 8 characters.
        definition[1] = 8; definition[2] = 1; definition[3] = -1; definition[4] = 8;
        break;
    default:
        definition[1] = field.width > 0 ? field.width : 1; definition[2] = 2; definition[3] = -1;
        definition[4] = definition[1];
        break;
    }
}

}  // namespace dalk::dravis

extern "C" {

// Writes a table without rows to disk and fills the handle for it. A template lends its additional
// items but not its rows.
int32_t VatCreate(const char* path, const ValueTableHandle* templateHandle, ValueTableHandle* handle) {
    try {
        if (!path || !handle) return -1;
        const auto name = dalk::dravis::ParseLayerName(path);
        if (name.kind != dalk::dravis::LayerName::Kind::File) return -1;   // tables live beside files
        PendingVat vat;
        vat.path = dalk::dravis::VatPath(name.key);
        vat.table.fields = {{"VALUE", OFTInteger, 0, 0}, {"COUNT", OFTInteger, 0, 0}};
        // VALUE takes bytes 1 to 4 of a record and COUNT bytes 5 to 8, both as binary integers.
        vat.layout = {{1, 4, 5, -1}, {5, 4, 5, -1}};
        // Held from here to the end, because the template's entry is read and the key and the new
        // entry have to be made together.
        std::lock_guard<std::mutex> guard(Pending().lock);
        if (templateHandle) {
            const PendingVat* source = Find(templateHandle);
            if (!source) return -1;
            // Begins at 2 because VALUE and COUNT are already in place. The starts are worked out
            // anew from the growing record.
            for (size_t item = 2; item < source->table.fields.size(); ++item) {
                ItemLayout layout = source->layout[item];
                layout.start = RecordLength(vat) + 1;
                vat.table.fields.push_back(source->table.fields[item]);
                vat.layout.push_back(layout);
            }
        }
        // Saved before a key is used or the handle is touched, so a failure leaves both as they
        // were.
        if (!Save(vat)) return -1;
        const int32_t key = Pending().next++;
        *handle = {};
        handle->mode = 2;
        // Find needs these two: the -1 that marks a pending table and the key of its entry.
        handle->tableId = -1;
        handle->reserved = key;
        handle->recordLength = RecordLength(vat);
        handle->itemCount = static_cast<int32_t>(vat.table.fields.size()) - 1;
        Pending().open.emplace(key, std::move(vat));
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t VatAddItem(ValueTableHandle* handle, const char* item, const char*, const int32_t* definition) {
    return AddItem(handle, item, definition, true);
}

int32_t VatAddItem2(ValueTableHandle* handle, const char* item, const char*, const int32_t* definition) {
    return AddItem(handle, item, definition, false);
}

// Record 0 appends and 1 to the row count replaces: with 3 rows, record 3 overwrites the last and
// 4 is refused. The buffer must hold recordLength bytes, as laid out by the items added so far.
int32_t VatRecordPut2(ValueTableHandle* handle, int32_t record, const void* buffer) {
    try {
        std::lock_guard<std::mutex> guard(Pending().lock);
        PendingVat* vat = Find(handle);
        if (!vat || !buffer) return -1;
        const auto rows = static_cast<int32_t>(vat->table.rows.size());
        if (record < 0 || record > rows) return -1;
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        std::vector<VatCell> row;
        // Starts count from 1, hence the 1 taken off to reach an item's first byte.
        for (size_t item = 0; item < vat->layout.size(); ++item)
            row.push_back(CellOf(bytes + vat->layout[item].start - 1, vat->layout[item], vat->table.fields[item]));
        PendingVat changed = *vat;
        if (record == 0) changed.table.rows.push_back(std::move(row));
        else changed.table.rows[static_cast<size_t>(record - 1)] = std::move(row);
        // Each put writes the whole table file again, so the cost of one record grows with the
        // number of rows.
        if (!Save(changed)) return -1;
        *vat = std::move(changed);
        handle->rowCount = static_cast<int32_t>(vat->table.rows.size());
        return 0;
    } catch (...) {
        return -1;
    }
}

// There is nothing to save here, since each change went to disk when it was made; only the entry
// in memory goes.
int32_t VatClose(ValueTableHandle* handle) {
    std::lock_guard<std::mutex> guard(Pending().lock);
    if (!Find(handle)) return -1;
    Pending().open.erase(handle->reserved);
    // Keys begin at 1, so -1 matches no entry, and closing this handle again answers -1.
    handle->reserved = -1;
    return 0;
}

}  // extern "C"
