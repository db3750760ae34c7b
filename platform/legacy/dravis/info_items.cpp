// The grid I/O library's INFO item routines: items added to and dropped from INFO tables
// on disk, and items added through an open INFO channel.
#include "platform/legacy/dravis/dravis.h"

#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/fendal/info_files.h"
#include "platform/legacy/lumbro/lumbro_state.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

using dalk::dravis::VatTable;

// Queues the sentence as a pending message and answers -1, so that a failed check can report its
// reason and leave in a single return statement.
int32_t Refuse(const std::string& sentence) {
    dalk::legacy::AppendPendingMessage(2, sentence);
    return -1;
}

// The comparison ignores case and wants at least one character before the suffix: "a.vat" (5
// characters) passes, ".vat" alone (4) does not.
bool IsVat(const char* name) {
    const size_t length = std::strlen(name);
    return length > 4 && strcasecmp(name + length - 4, ".vat") == 0;
}

}  // namespace

extern "C" {

// The table is read whole, changed in memory and written back whole, so a refusal on the way
// leaves the table on disk as it was.
int32_t additCC(const char* name, const char* path, int32_t, const char* item, const int32_t* definition,
                const char*) {
    try {
        const std::string file = dalk::fendal::NamedTableFile(name, path);
        if (file.empty()) return Refuse(std::string("Bad INFO table name ") + (name ? name : ""));
        dalk::dravis::VatField field;
        // This also refuses a null or empty item name, which the later lines rely on when they
        // build strings from it.
        if (!dalk::dravis::VatFieldOfItem(item, definition, field))
            return Refuse(std::string("Bad item definition of ") + (item ? item : "") + " for " + file);
        VatTable table;
        std::string reason;
        if (!dalk::dravis::ReadTable(file, table, reason)) return Refuse("Unable to open " + file + " (" + reason + ")");
        if (table.FieldIndex(item) >= 0) return Refuse(std::string("Item ") + item + " already exists in " + file);
        table.fields.push_back(field);
        // WriteVat indexes the cells by field, so each row has to grow together with the field
        // list; the new cells are null.
        for (auto& row : table.rows) row.emplace_back();
        // The _TMP item goes only after the new one has been added: a table holding just _TMP
        // becomes _TMP plus the item, then the item alone.
        const int placeholder = table.FieldIndex("_TMP");
        if (placeholder >= 0) {
            table.fields.erase(table.fields.begin() + placeholder);
            for (auto& row : table.rows) row.erase(row.begin() + placeholder);
        }
        // The last argument makes WriteVat rename the file itself instead of going through the
        // INFO rename slot.
        if (!dalk::dravis::WriteVat(file, table, reason, true))
            return Refuse("Unable to add item " + std::string(item) + " to " + file + " (" + reason + ")");
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t dropitCC(const char* name, const char* path, int32_t, const char* item) {
    try {
        const std::string file = dalk::fendal::NamedTableFile(name, path);
        if (file.empty()) return Refuse(std::string("Bad INFO table name ") + (name ? name : ""));
        if (!item || !*item) return Refuse("No item to drop from " + file);
        // VALUE and COUNT are protected only in tables whose name ends in ".vat"; items with these
        // names can be dropped from other INFO tables.
        if (IsVat(name) && (strcasecmp(item, "VALUE") == 0 || strcasecmp(item, "COUNT") == 0))
            return Refuse(std::string("Item ") + item + " cannot be dropped from " + file);
        VatTable table;
        std::string reason;
        if (!dalk::dravis::ReadTable(file, table, reason)) return Refuse("Unable to open " + file + " (" + reason + ")");
        const int column = table.FieldIndex(item);
        if (column < 0) return Refuse(std::string("Item ") + item + " does not exist in " + file);
        if (table.fields.size() == 1) return Refuse(std::string("Item ") + item + " is the last item of " + file);
        table.fields.erase(table.fields.begin() + column);
        // The same column leaves each row, or the cells behind it would slide under the wrong
        // fields.
        for (auto& row : table.rows) row.erase(row.begin() + column);
        if (!dalk::dravis::WriteVat(file, table, reason, true))
            return Refuse("Unable to drop item " + std::string(item) + " from " + file + " (" + reason + ")");
        return 0;
    } catch (...) {
        return -1;
    }
}

// Resolves the channel to its table name and folder, then adds the item by name, as additCC does.
int32_t infadiCC(int32_t channel, const char* item, const char* text, const int32_t* definition) {
    try {
        std::string name, folder;
        if (!dalk::fendal::ChannelTable(channel, name, folder)) return Refuse("Bad INFO channel");
        // A filled slot takes precedence over additCC, and its answer is folded to 0 or -1.
        if (auto add = GridIoSlot<dravis_slots::kInfoAddItem>())
            return add(name.c_str(), folder.c_str(), 0, item, definition, text) == 0 ? 0 : -1;
        return additCC(name.c_str(), folder.c_str(), 0, item, definition, text);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
