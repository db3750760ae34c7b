/*
 * Keeps INFO tables as dBASE files and serves C entry points that open, define, look up, copy,
 * rename and remove them. An open table is just a numbered channel holding a name and a folder:
 * opening reads the file once for its counts, and item lookups read it again through the channel.
 * Handle numbers and channels share one registry behind a mutex. Names are checked and turned into
 * file paths before the disk is touched, and failures store a reason and come back as -1 from the
 * calls that report one.
 */
#include "platform/legacy/fendal/info_files.h"

#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/fendal/info_tables.h"
#include "platform/legacy/lumbro/lumbro.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>
#include <system_error>

namespace fs = std::filesystem;
using dalk::dravis::VatTable;

namespace {

// Highest number NewHandle gives out; past it the answer is 0, which is therefore never a valid
// handle.
constexpr int32_t kLastHandle = 9999;
// Counts the terminator, so the longest text CopyOut accepts is 259 characters.
constexpr size_t kTextBuffer = 260;

// Holds no open file and no rows, so a table renamed or removed on disk is no longer found through
// its channel.
struct Channel {
    std::string name;
    std::string folder;
    int32_t mode = 0;
};

// The keys of channels are also in used, but used may hold more: a number from NewHandle need not
// belong to a channel. The lock guards both.
struct Registry {
    std::mutex lock;
    // NewHandle relies on the ascending order of the set to find the first gap.
    std::set<int32_t> used;
    std::map<int32_t, Channel> channels;
};

// The registry is built on the first call, and the language makes that construction happen once
// even with several threads.
Registry& Handles() {
    static Registry registry;
    return registry;
}

// Returns -1 so that callers can store the reason and leave in one statement.
int32_t Fail(std::string reason) {
    dalk::fendal::SetReason(std::move(reason));
    return -1;
}

// A table name is a file name: a name with a separator would reach outside its folder.
bool IsName(const char* name) {
    // The two dot names hold no separator but still name folders, so they are refused separately.
    // Null and empty are tested first because strchr needs a string.
    return name && *name && !std::strchr(name, '/') && !std::strchr(name, '\\') && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

std::string Folder(const char* path) { return path && *path ? std::string(path) : std::string("."); }

// The dBASE file of a name-and-folder table; empty (with the reason) when the name is bad.
std::string FileOf(const char* name, const char* path) {
    if (!IsName(name)) {
        // Called only to store the reason; callers recognise the failure by the empty path.
        Fail(std::string("bad INFO table name ") + (name ? name : ""));
        return {};
    }
    return dalk::fendal::TableFile(name, Folder(path).c_str());
}

// The dBASE file of a full table name.
std::string FileOfFull(const char* full) {
    // Unlike FileOf, this stores no reason for a bad name, so callers must report the empty result
    // themselves.
    if (!full || !*full) return {};
    const fs::path path(full);
    const std::string name = path.filename().string();
    if (!IsName(name.c_str())) return {};
    // A name without a folder means the current one: "/data/roads" gives "/data/roads.dbf" and
    // "roads" gives "./roads.dbf".
    return dalk::fendal::TableFile(name.c_str(), path.parent_path().empty() ? "." : path.parent_path().c_str());
}

// An empty path counts as missing, so the result of FileOf can be passed in unchecked. A folder of
// that name does not count as a table.
bool Exists(const std::string& file) {
    std::error_code ec;
    return !file.empty() && fs::is_regular_file(file, ec);
}

// Adds up the item widths, not the dBASE field widths: a 4-wide integer, an 8-wide float and a
// 10-wide text start at 1, 5 and 13 and give 22.
int32_t RecordLength(const VatTable& table) {
    int32_t length = 0;
    for (const auto& field : table.fields) {
        int32_t definition[5];
        dalk::dravis::ItemOfVatField(field, length + 1, definition);
        length += definition[1];
    }
    return length;
}

// Removes a table file and the code-page file a dBASE table may have beside it.
bool RemoveTable(const std::string& file) {
    std::error_code ec;
    fs::remove(file, ec);
    // The code-page file is optional, so failing to remove it does not affect the result.
    fs::remove(fs::path(file).replace_extension(".cpg"), ec);
    return !fs::exists(file, ec);
}

// Copies a file through a temporary name beside the target, so that a failed copy
// leaves nothing under the target's name.
bool CopyWhole(const fs::path& source, const fs::path& target, std::string& reason) {
    std::error_code ec;
    // The temporary stays in the target's folder so that the rename does not cross file systems;
    // "roads.dbf" is copied as ".roads.dbf.part". The rename would replace an existing target, so
    // callers check for one first.
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".part");
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        // The message must be built before the clean-up below, because fs::remove overwrites ec.
        reason = "cannot copy " + source.string() + " to " + target.string() + ": " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

// The buffer must have room for kTextBuffer bytes. A text that is too long leaves it empty instead
// of cut.
bool CopyOut(const std::string& text, char* out) {
    if (!out) return false;
    out[0] = '\0';
    if (text.size() >= kTextBuffer) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

namespace dalk::fendal {

// Reserves the lowest free number: with 1, 2 and 4 in use the loop stops at 4 with candidate 3.
// The number stays taken until ReleaseHandle or CloseChannel gives it back.
int32_t NewHandle() {
    Registry& registry = Handles();
    std::lock_guard<std::mutex> hold(registry.lock);
    int32_t candidate = 1;
    for (int32_t used : registry.used) {
        if (used != candidate) break;
        ++candidate;
    }
    if (candidate > kLastHandle) return 0;
    registry.used.insert(candidate);
    return candidate;
}

// Frees the number only. An open channel must go through CloseChannel, or its entry would stay in
// the map while the number is handed out again.
void ReleaseHandle(int32_t handle) {
    Registry& registry = Handles();
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.used.erase(handle);
}

bool CloseChannel(int32_t channel) {
    Registry& registry = Handles();
    std::lock_guard<std::mutex> hold(registry.lock);
    // A number that is reserved but has no channel is refused and stays reserved.
    if (!registry.channels.erase(channel)) return false;
    registry.used.erase(channel);
    return true;
}

bool ChannelTable(int32_t channel, std::string& name, std::string& folder) {
    Registry& registry = Handles();
    std::lock_guard<std::mutex> hold(registry.lock);
    const auto found = registry.channels.find(channel);
    if (found == registry.channels.end()) return false;
    // Copies are handed out under the lock, so the caller can go on using them after another
    // thread closes the channel.
    name = found->second.name;
    folder = found->second.folder;
    return true;
}

std::string NamedTableFile(const char* name, const char* folder) { return FileOf(name, folder); }

// Does not check the name; that is left to FileOf and FileOfFull. The extension is compared
// without regard to case, so "ROADS.DBF" is kept and "roads" becomes "roads.dbf".
std::string TableFile(const char* name, const char* folder) {
    std::string file = (fs::path(folder) / name).string();
    if (file.size() < 4 || strcasecmp(file.c_str() + file.size() - 4, ".dbf") != 0) file += ".dbf";
    return file;
}

}  // namespace dalk::fendal

namespace {

// The name must have passed FileOf already. The table serves only for the counts and is not kept;
// each output pointer may be null.
int32_t OpenChannel(const char* name, const char* path, int32_t mode, const VatTable& table, int32_t* channel,
                    int32_t* rowCount, int32_t* recordLength) {
    // NewHandle takes the registry lock itself, and a std::mutex cannot be locked twice by one
    // thread, so this must come before the block below.
    const int32_t id = dalk::fendal::NewHandle();
    if (id == 0) return Fail("too many open INFO tables");
    {
        Registry& registry = Handles();
        std::lock_guard<std::mutex> hold(registry.lock);
        registry.channels[id] = Channel{name, Folder(path), mode};
    }
    if (channel) *channel = id;
    if (rowCount) *rowCount = static_cast<int32_t>(table.rows.size());
    if (recordLength) *recordLength = RecordLength(table);
    return 0;
}

// Copy and rename of full table names: the source must exist and the target must not.
template <class Fn>
int32_t OntoNewTable(const char* source, const char* target, Fn&& move) {
    try {
        const std::string from = FileOfFull(source);
        const std::string to = FileOfFull(target);
        if (from.empty() || to.empty()) return Fail("bad INFO table name");
        if (!Exists(from)) return Fail("no table " + from);
        if (Exists(to)) return Fail("the table exists: " + to);
        // The move runs only after both checks, and its result becomes the result of the C call.
        return move(from, to);
    } catch (...) {
        return Fail("out of memory");
    }
}

}  // namespace

extern "C" {

// Reading the whole table here proves that it is readable before a channel exists. The mode is
// recorded with the channel and does not affect the reading.
int32_t infopnC(const char* name, const char* path, int64_t, int32_t mode, int32_t* channel, int32_t* rowCount,
                int32_t* recordLength) {
    try {
        const std::string file = FileOf(name, path);
        if (file.empty()) return -1;
        VatTable table;
        std::string reason;
        if (!dalk::dravis::ReadTable(file, table, reason)) return Fail(reason);
        return OpenChannel(name, path, mode, table, channel, rowCount, recordLength);
    } catch (...) {
        return Fail("out of memory");
    }
}

// Creates an empty table on disk and opens it. A non-zero template must be an open channel, whose
// table lends its fields.
int32_t infdefC(const char* name, const char* path, int32_t, int32_t templateChannel, int32_t* channel) {
    try {
        const std::string file = FileOf(name, path);
        if (file.empty() || !channel) return -1;
        if (Exists(file)) return Fail("the table exists: " + file);
        VatTable table;
        std::string reason;
        if (templateChannel != 0) {
            std::string templateName, templateFolder;
            if (!dalk::fendal::ChannelTable(templateChannel, templateName, templateFolder))
                return Fail("bad template INFO channel");
            VatTable source;
            if (!dalk::dravis::ReadTable(dalk::fendal::TableFile(templateName.c_str(), templateFolder.c_str()), source,
                                         reason))
                return Fail(reason);
            // Only the fields are taken, so the new table starts without rows.
            table.fields = source.fields;
        }
        // A dBASE table needs a field; the placeholder goes with the first item.
        if (table.fields.empty()) table.fields.push_back({"_TMP", OFTString, 1, 0});
        // The last argument tells WriteVat that the folder's INFO lock is already held, so its
        // rename does not go through the INFO rename slot.
        if (!dalk::dravis::WriteVat(file, table, reason, true)) return Fail(reason);
        return OpenChannel(name, path, 0, table, channel, nullptr, nullptr);
    } catch (...) {
        return Fail("out of memory");
    }
}

// Answers 1 or 0 and never -1; a bad name counts as a missing table.
int32_t infexfC(const char* name, const char* path, int32_t) {
    try {
        return Exists(FileOf(name, path)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t infersC(const char* name, const char* path, int32_t, int32_t) {
    try {
        const std::string file = FileOf(name, path);
        // Checked here because RemoveTable treats a file that is already gone as removed.
        if (!Exists(file)) return Fail("no table " + file);
        return RemoveTable(file) ? 0 : Fail("cannot remove " + file);
    } catch (...) {
        return Fail("out of memory");
    }
}

int32_t infrnfC(const char* name, const char* newName, const char* path, int32_t replace) {
    try {
        const std::string from = FileOf(name, path);
        const std::string to = FileOf(newName, path);
        if (from.empty() || to.empty()) return -1;
        if (!Exists(from)) return Fail("no table " + from);
        // Only the value 1 lets the rename replace an existing table; any other value protects it.
        if (replace != 1 && Exists(to)) return Fail("the table exists: " + to);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec ? Fail("cannot rename " + from + ": " + ec.message()) : 0;
    } catch (...) {
        return Fail("out of memory");
    }
}

void inftmpC(const char* path, const char* stem, char* name) {
    if (!name) return;
    // The function returns nothing, so an empty name is how the caller learns of a failure.
    if (gennamC(Folder(path).c_str(), stem && *stem ? stem : "info", name, 1) != 0) name[0] = '\0';
}

// The caller's definition must have room for five values. The table is read again on each call, so
// the answer follows the file as it is now.
int32_t infftiC(int32_t channel, const char* item, int32_t* definition) {
    try {
        std::string name, folder, reason;
        if (!item || !definition || !dalk::fendal::ChannelTable(channel, name, folder)) return Fail("bad INFO channel");
        VatTable table;
        if (!dalk::dravis::ReadTable(dalk::fendal::TableFile(name.c_str(), folder.c_str()), table, reason))
            return Fail(reason);
        // Columns count from 1 and each item starts where the one before ends: after two 4-wide
        // items the third starts at 9.
        int32_t start = 1;
        for (const auto& field : table.fields) {
            int32_t item5[5];
            dalk::dravis::ItemOfVatField(field, start, item5);
            if (strcasecmp(field.name.c_str(), item) == 0) {
                std::memcpy(definition, item5, sizeof item5);
                return 0;
            }
            start += item5[1];
        }
        return Fail(std::string("no item ") + item);
    } catch (...) {
        return Fail("out of memory");
    }
}

// Copies a grid with its optional metadata and attribute table.
int32_t cpygrdC(const char* source, const char* target) {
    try {
        if (!source || !*source || !target || !*target) return Fail("bad grid name");
        std::error_code ec;
        if (!fs::is_regular_file(source, ec)) return Fail(std::string("no grid ") + source);
        const char* const companions[] = {"", ".aux.xml", ".vat.dbf"};
        // A leftover companion blocks the copy too, since it would otherwise be taken as belonging
        // to the new grid.
        for (const char* suffix : companions)
            if (fs::exists(std::string(target) + suffix, ec)) return Fail(std::string("the grid exists: ") + target);
        std::string reason;
        // Companions first and the grid last: a target grid is never there without them.
        std::vector<std::string> made;
        for (const char* suffix : {".aux.xml", ".vat.dbf", ""}) {
            const std::string from = std::string(source) + suffix;
            // The empty suffix is the grid itself, which was checked above; a missing companion is
            // simply skipped.
            if (*suffix && !fs::exists(from, ec)) continue;
            const std::string to = std::string(target) + suffix;
            if (!CopyWhole(from, to, reason)) {
                // The grid comes last, so the files undone here are companions that this call made
                // itself.
                for (const std::string& file : made) fs::remove(file, ec);
                return Fail(reason);
            }
            made.push_back(to);
        }
        return 0;
    } catch (...) {
        return Fail("out of memory");
    }
}

int32_t cpyinfC(const char* source, const char* target) {
    return OntoNewTable(source, target, [](const std::string& from, const std::string& to) {
        std::string reason;
        // CopyWhole would replace an existing target, so this depends on the check in
        // OntoNewTable.
        return CopyWhole(from, to, reason) ? 0 : Fail(reason);
    });
}

// Success is 1 here, not 0. Only the folder is made, with any missing parents: "data/info/roads"
// makes "data/info" and no table.
int32_t creiftC(const char* name) {
    try {
        if (!name || !*name) return Fail("bad INFO table name");
        const fs::path folder = fs::path(name).parent_path();
        if (folder.empty()) return 1;
        std::error_code ec;
        if (fs::is_directory(folder, ec)) return 1;
        fs::create_directories(folder, ec);
        return ec ? Fail("cannot make the INFO folder: " + ec.message()) : 1;
    } catch (...) {
        return Fail("out of memory");
    }
}

// Only tests that the table exists; the second and fourth arguments are ignored.
int32_t rextrnC(const char* name, const char*, const char* path, int32_t) {
    try {
        const std::string file = FileOf(name, path);
        return Exists(file) ? 0 : Fail("no table " + file);
    } catch (...) {
        return Fail("out of memory");
    }
}

// Does for a full table name what infersC does for a name and a folder.
int32_t klinfoC(const char* name, int32_t) {
    try {
        const std::string file = FileOfFull(name);
        if (!Exists(file)) return Fail(std::string("no table ") + (name ? name : ""));
        return RemoveTable(file) ? 0 : Fail("cannot remove " + file);
    } catch (...) {
        return Fail("out of memory");
    }
}

int32_t rninfoC(const char* source, const char* target) {
    return OntoNewTable(source, target, [](const std::string& from, const std::string& to) {
        std::error_code ec;
        // A rename cannot cross file systems; such a move fails with the system's message, where
        // cpyinfC would copy the content.
        fs::rename(from, to, ec);
        return ec ? Fail("cannot rename " + from + ": " + ec.message()) : 0;
    });
}

// Splits a full name into folder and table: "/data/roads" gives "/data" and "roads", a bare
// "roads" gives "." and "roads". Both buffers need kTextBuffer bytes, and the table need not
// exist.
int32_t infarcC(const char* name, char* directory, char* flag, char* tableName) {
    if (flag) flag[0] = '\0';
    if (directory) directory[0] = '\0';
    if (tableName) tableName[0] = '\0';
    try {
        if (!name || !*name || !directory || !tableName) return Fail("bad INFO table name");
        const fs::path path(name);
        const std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
        // Both outputs may share storage with the name: copy from a private copy.
        const std::string file = path.filename().string();
        if (!CopyOut(folder, directory) || !CopyOut(file, tableName)) return Fail("INFO table name too long");
        return 0;
    } catch (...) {
        return Fail("out of memory");
    }
}

}  // extern "C"
