/*
 * Answers two INFO requests without touching an index or a record: one checks that the named
 * table's dBASE file is there, the other refuses each call and leaves a reason for infmsgC.
 */
#include "platform/legacy/fendal/info_index.h"

#include "platform/legacy/fendal/info_files.h"

#include <filesystem>
#include <string>

extern "C" int32_t inxit2C(const char* table, const char*, int32_t, int32_t) {
    try {
        if (!table || !*table) {
            dalk::fendal::SetReason("no INFO table named");
            return -1;
        }
        const std::filesystem::path full(table);
        // A bare name has no parent path and is looked up in the current folder: "roads" gives
        // folder "." and name "roads".
        const std::string folder = full.has_parent_path() ? full.parent_path().string() : std::string(".");
        const std::string file = dalk::fendal::NamedTableFile(full.filename().string().c_str(), folder.c_str());
        std::error_code error;
        if (file.empty() || !std::filesystem::is_regular_file(file, error)) {
            dalk::fendal::SetReason("INFO table " + std::string(table) + " does not exist");
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int32_t inflinC(int32_t, double, char*, const char*, int32_t, int32_t* found, int32_t* record,
                           int32_t* third) {
    // The outputs are set before the refusal, so a caller that reads only them sees no match; each
    // pointer may be null.
    if (found) *found = 0;
    if (record) *record = -1;
    if (third) *third = 0;
    dalk::fendal::SetReason("INFO channels are not kept on this platform");
    return -1;
}
