/*
 * Offers two separate services: cutting the extension off a file name, and numbered bit tables
 * that grow as bits are set. bitcreC gives a handle, bitsetC and bittstC use it, and bitfreC ends
 * it. All tables share one map and one lock.
 */
#include "platform/legacy/lumbro/bit_names.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct BitTables {
    std::mutex lock;
    std::unordered_map<int32_t, std::vector<uint64_t>> tables;
    int32_t next = 1;
};

BitTables& Tables() {
    // Never deleted, so calls made during static destruction still find it.
    static BitTables* tables = new BitTables;
    return *tables;
}

}  // namespace

extern "C" {

// Only a dot in the last path part counts: "a/grid.tif" gives "a/grid" and 1, while "a.b/grid"
// stays whole and gives 0. memmove allows out to be name itself.
int32_t enameC(const char* name, char* out) {
    if (!name || !out) return -1;
    const size_t length = std::strlen(name);
    size_t keep = length;
    for (size_t i = length; i-- > 0;) {
        if (name[i] == '/' || name[i] == '\\') break;
        if (name[i] == '.') {
            keep = i;
            break;
        }
    }
    std::memmove(out, name, keep);
    out[keep] = 0;
    return keep < length ? 1 : 0;
}

int32_t bitcreC(int32_t* handle) {
    if (!handle) return -1;
    try {
        BitTables& all = Tables();
        std::lock_guard guard(all.lock);
        // Numbers run from 1 to 999,999 and then wrap, and emplace refuses one still in use. The
        // attempts cover the whole range, so failure means that none is free; 0 is never a handle.
        for (int32_t attempt = 0; attempt < 1000000; ++attempt) {
            const int32_t id = all.next;
            all.next = all.next >= 999999 ? 1 : all.next + 1;
            if (all.tables.emplace(id, std::vector<uint64_t>()).second) {
                *handle = id;
                return 0;
            }
        }
    } catch (...) {
        // no room for another table
    }
    *handle = 0;
    return -1;
}

int32_t bitsetC(int32_t bit, int32_t value, int32_t handle) {
    if (bit < 0 || bit >= kBitTableLimit) return -1;
    try {
        BitTables& all = Tables();
        std::lock_guard guard(all.lock);
        auto found = all.tables.find(handle);
        if (found == all.tables.end()) return -1;
        std::vector<uint64_t>& words = found->second;
        const size_t word = static_cast<size_t>(bit) / 64;
        const uint64_t mask = uint64_t{1} << (bit % 64);
        if (word >= words.size()) {
            // Bits past the stored words already read as 0, so clearing one needs no growth.
            if (!value) return 0;
            // Bit 130 lies in word 2 at position 2, so the table grows to three words with the new
            // ones zero.
            words.resize(word + 1, 0);
        }
        if (value)
            words[word] |= mask;
        else
            words[word] &= ~mask;
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t bittstC(int32_t bit, int32_t handle) {
    BitTables& all = Tables();
    std::lock_guard guard(all.lock);
    auto found = all.tables.find(handle);
    if (found == all.tables.end()) return -1;
    // A negative bit reads as 0 here, though bitsetC refuses it; -1 is kept for an unknown handle.
    if (bit < 0) return 0;
    const size_t word = static_cast<size_t>(bit) / 64;
    return word < found->second.size() && (found->second[word] >> (bit % 64) & 1) ? 1 : 0;
}

int32_t bitfreC(int32_t handle) {
    BitTables& all = Tables();
    std::lock_guard guard(all.lock);
    return all.tables.erase(handle) ? 0 : -1;
}
}
