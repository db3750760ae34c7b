/*
 * Gathers the items of a new INFO table in memory and writes them through GDAL as one dBASE file
 * when the definition is closed. ginfdefC starts a definition and gives its handle, infadiC adds
 * items, and infclsC writes the file or infabtC drops the definition. Definitions live in one map
 * under a mutex, while the failure reason belongs to each thread. The remaining routines split
 * table paths, make folders, and test for or remove table files.
 */
#include "platform/legacy/fendal/info_tables.h"

#include "platform/legacy/fendal/info_files.h"

#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct InfoItem {
    std::string name;
    int32_t type = 0;
    int32_t width = 0;
    // -1 and 0 both mean no decimals, as FieldOf only tests for more than 0.
    int32_t decimals = -1;
};

struct InfoDefinition {
    std::string file;
    // The order of adding is the order of the fields in the file.
    std::vector<InfoItem> items;
};

// Guards s_definitions. It is not recursive and is held during calls to NewHandle, ReleaseHandle
// and CloseChannel, so those must not come back into a routine here that locks it.
std::mutex s_definitionsMutex;
std::map<int32_t, InfoDefinition> s_definitions;

// Successful calls here do not clear it, so it means something only right after a failure.
thread_local std::string t_lastReason;

int32_t Fail(int32_t code, std::string reason) {
    t_lastReason = std::move(reason);
    return code;
}

bool CopyOut(const std::string& text, char* out) {
    // The terminator counts: 4,095 characters fit, 4,096 do not. The caller's buffer must have
    // room for kInfoPathMax bytes.
    if (!out || text.size() + 1 > static_cast<size_t>(kInfoPathMax)) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool IsShortEnough(const char* text) { return text && std::strlen(text) < static_cast<size_t>(kInfoPathMax); }

using dalk::fendal::TableFile;

// The vector driver that creates files with the given extension.
GDALDriver* DriverForExtension(const char* extension) {
    GDALAllRegister();
    GDALDriverManager* manager = GetGDALDriverManager();
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver* driver = manager->GetDriver(i);
        if (!driver->GetMetadataItem(GDAL_DCAP_VECTOR) || !driver->GetMetadataItem(GDAL_DCAP_CREATE)) continue;
        const char* extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        // A driver may give a list of extensions or only a single one; the list is preferred.
        if (!extensions) extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
        if (!extensions) continue;
        // Blanks around both the list and the extension make the search match whole words, so
        // "dbf" is not found inside a longer extension.
        std::string list = std::string(" ") + extensions + " ";
        if (list.find(std::string(" ") + extension + " ") != std::string::npos) return driver;
    }
    return nullptr;
}

// Turns an item into a field definition, or returns false for an unknown type. A type 4 item with
// 2 decimals becomes a real field of precision 2; with 0 or -1 it becomes an integer field.
bool FieldOf(const InfoItem& item, OGRFieldDefn& field) {
    OGRFieldType type;
    switch (item.type) {
    case 1: type = OFTDate; break;
    case 2: type = OFTString; break;
    case 3:
    case 5: type = OFTInteger; break;
    case 4: type = item.decimals > 0 ? OFTReal : OFTInteger; break;
    case 6: type = OFTReal; break;
    default: return false;
    }
    field.SetName(item.name.c_str());
    field.SetType(type);
    if (type == OFTString) field.SetWidth(item.width > 0 ? item.width : 1);
    if (type == OFTInteger && item.width > 0) field.SetWidth(item.width);
    if (type == OFTReal && item.type == 4) {
        field.SetWidth(item.width > 0 ? item.width : 19);
        field.SetPrecision(item.decimals);
    }
    return true;
}

std::string GdalReason(const char* fallback) {
    const char* message = CPLGetLastErrorMsg();
    return (message && *message) ? std::string(message) : std::string(fallback);
}

// Returns 1 without a driver, 2 when the file cannot be created and 3 for a later failure, after
// removing the partial file. The first failure fills reason, and every later step tests it, so a
// null layer is never used.
int32_t WriteTable(const InfoDefinition& definition) {
    GDALDriver* driver = DriverForExtension("dbf");
    if (!driver) return Fail(1, "no driver writes dBASE files");
    CPLErrorReset();
    GDALDataset* dataset = driver->Create(definition.file.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!dataset) return Fail(2, GdalReason("cannot create the table file"));
    std::string reason;
    OGRLayer* layer = dataset->CreateLayer(fs::path(definition.file).stem().string().c_str(), nullptr, wkbNone, nullptr);
    if (!layer) reason = GdalReason("cannot create the table layer");
    for (const InfoItem& item : definition.items) {
        if (!reason.empty()) break;
        OGRFieldDefn field("", OFTString);
        if (!FieldOf(item, field)) reason = "unknown item type of " + item.name;
        else if (layer->CreateField(&field, FALSE) != OGRERR_NONE) reason = GdalReason("cannot add an item");
    }
    if (reason.empty() && layer->SyncToDisk() != OGRERR_NONE) reason = GdalReason("cannot write the table");
    // Closing can still write, and its errors show only in GDAL's error state; clearing that first
    // makes sure an error found afterwards comes from the close.
    CPLErrorReset();
    GDALClose(dataset);
    if (reason.empty() && CPLGetLastErrorType() >= CE_Failure) reason = GdalReason("cannot close the table");
    if (!reason.empty()) {
        // Removal comes before Fail because ginfdelC may keep a reason of its own, which would
        // otherwise hide the one that matters.
        ginfdelC(fs::path(definition.file).filename().string().c_str(),
                 fs::path(definition.file).parent_path().string().c_str(), 0);
        return Fail(3, reason);
    }
    return 0;
}

}  // namespace

extern "C" {

// "/data/info/roads" gives folder "/data/info" and name "roads", and a bare "roads" gives folder
// ".". A path ending in a slash has no file name and is refused.
int32_t infpthC(const char* path, char* infoPath, int32_t* flag, char* name) {
    if (!path || !*path || !IsShortEnough(path) || !infoPath || !flag || !name) return Fail(1, "bad INFO path");
    fs::path full(path);
    std::string file = full.filename().string();
    if (file.empty() || file == "." || file == "..") return Fail(1, "an INFO path needs a table name");
    std::string folder = full.parent_path().string();
    if (folder.empty()) folder = ".";
    if (!CopyOut(folder, infoPath) || !CopyOut(file, name)) return Fail(1, "INFO path too long");
    *flag = 0;
    return 0;
}

int32_t gcreiftC(const char* infoPath) {
    if (!infoPath || !*infoPath) return Fail(-1, "empty INFO folder");
    std::error_code ec;
    if (fs::is_directory(infoPath, ec)) return 0;
    if (!fs::create_directories(infoPath, ec) || ec) return Fail(-1, "cannot make the INFO folder: " + ec.message());
    return 0;
}

int32_t ginfexfC(const char* name, const char* infoPath, int32_t) {
    // Null arguments count as an existing table, so the caller is not told that the name is free.
    if (!name || !infoPath) return 1;
    std::error_code ec;
    return fs::exists(TableFile(name, infoPath), ec) ? 1 : 0;
}

int32_t ginfdefC(const char* name, const char* infoPath, int32_t, int32_t, int32_t* handle) {
    if (!name || !*name || !infoPath || !handle) return Fail(1, "bad table definition");
    *handle = 0;
    std::string file = TableFile(name, infoPath);
    std::error_code ec;
    if (fs::exists(file, ec)) return Fail(1, "the table exists: " + file);
    try {
        std::lock_guard<std::mutex> lock(s_definitionsMutex);
        // A table being defined has no file yet, so the test on disk cannot see it; this scan
        // stops two definitions from aiming at one file.
        for (const auto& [id, definition] : s_definitions)
            if (definition.file == file) return Fail(1, "the table is being defined: " + file);
        // Definitions and open tables share one set of numbers, so infclsC knows either.
        const int32_t id = dalk::fendal::NewHandle();
        if (id == 0) return Fail(1, "too many open INFO tables");
        s_definitions[id].file = file;
        *handle = id;
    } catch (const std::bad_alloc&) {
        return Fail(1, "out of memory");
    }
    return 0;
}

int32_t infadiC(int32_t handle, int32_t, const char* item, const char*, const char*, int32_t type, int32_t width,
                int32_t, int32_t decimals, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    if (!item || !*item) return Fail(1, "empty item name");
    if (type < 1 || type > 6) return Fail(1, "unknown item type");
    try {
        std::lock_guard<std::mutex> lock(s_definitionsMutex);
        auto found = s_definitions.find(handle);
        if (found == s_definitions.end()) return Fail(1, "bad INFO handle");
        // Names are compared without regard to case: "Area" after "AREA" is a repeat.
        for (const InfoItem& existing : found->second.items)
            if (strcasecmp(existing.name.c_str(), item) == 0) return Fail(1, std::string("repeated item ") + item);
        found->second.items.push_back(InfoItem{item, type, width, decimals});
    } catch (const std::bad_alloc&) {
        return Fail(1, "out of memory");
    }
    return 0;
}

// Ends the handle whether or not the write succeeds, so a failed table must be defined anew.
int32_t infclsC(int32_t handle) {
    InfoDefinition definition;
    {
        std::lock_guard<std::mutex> lock(s_definitionsMutex);
        auto found = s_definitions.find(handle);
        if (found == s_definitions.end()) {
            // A number that is no definition may be the channel of an open table, as both come
            // from NewHandle.
            if (dalk::fendal::CloseChannel(handle)) return 0;
            return Fail(1, "bad INFO handle");
        }
        // The definition is moved out under the lock and written after it is released, so slow
        // disk work does not hold up other definitions.
        definition = std::move(found->second);
        s_definitions.erase(found);
    }
    // The number is given back only after its map entry is gone; otherwise a new definition could
    // get a number still in use here.
    dalk::fendal::ReleaseHandle(handle);
    return WriteTable(definition);
}

// Nothing reaches the disk before infclsC, so dropping the map entry is enough.
int32_t infabtC(int32_t handle) {
    std::lock_guard<std::mutex> lock(s_definitionsMutex);
    if (!s_definitions.erase(handle)) return Fail(1, "bad INFO handle");
    dalk::fendal::ReleaseHandle(handle);
    return 0;
}

int32_t ginfdelC(const char* name, const char* infoPath, int32_t) {
    if (!name || !infoPath) return 1;
    std::string file = TableFile(name, infoPath);
    std::error_code ec;
    fs::remove(file, ec);
    // A dBASE table may come with a code-page file beside it.
    fs::path cpg = fs::path(file).replace_extension(".cpg");
    fs::remove(cpg, ec);
    // Success means that no table file is left, so removing one that never existed also gives 0. A
    // leftover code-page file is not reported.
    return fs::exists(file, ec) ? Fail(1, "cannot remove " + file) : 0;
}

// The pointer refers to the thread's own string and holds only until that thread's next reason is
// set; copy the text to keep it.
const char* infmsgC() { return t_lastReason.c_str(); }

}  // extern "C"

namespace dalk::fendal {
void SetReason(std::string reason) { t_lastReason = std::move(reason); }
}  // namespace dalk::fendal

extern "C" {

}  // extern "C"
