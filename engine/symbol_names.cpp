/*
 * Translates between ids and "__" names, maps ids to kinds through fixed ranges and finds free
 * ids. Nothing here keeps state: the allocator reads the caller's id list, and the caller inserts
 * the new id at the position it receives.
 */
#include "engine/symbol_names.h"

#include <algorithm>
#include <limits>

namespace dalk {

// "__1001.tif" gives 1001, while "__", "__.tif" and "__12a" are refused. `id` may be null when
// only the test matters.
bool ParseSymbolName(std::wstring_view text, LONG* id) {
    if (id) *id = -1;
    if (text.size() < 3 || text[0] != L'_' || text[1] != L'_') return false;
    std::wstring_view digits = text.substr(2);
    if (size_t dot = digits.find(L'.'); dot != std::wstring_view::npos) digits = digits.substr(0, dot);
    if (digits.empty()) return false;
    int64_t value = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') return false;
        // Clamping at every digit keeps the 64-bit product from overflowing however long the run
        // is.
        value = std::min<int64_t>(value * 10 + (c - L'0'), std::numeric_limits<LONG>::max());
    }
    if (id) *id = static_cast<LONG>(value);
    return true;
}

std::wstring MakeSymbolName(LONG id) { return L"__" + std::to_wstring(id); }

LONG KindOfId(LONG id) {
    if (id >= kFirstRasterId) return kSymbolRaster;
    if (id >= kFirstFeatureId && id <= kLastFeatureId) return kSymbolFeature;
    if (id >= kFirstTableId && id <= kLastTableId) return kSymbolTable;
    return kSymbolAny;
}

LONG FirstIdOfKind(LONG kind) {
    switch (kind) {
    case kSymbolRaster: return kFirstRasterId;
    case kSymbolFeature: return kFirstFeatureId;
    case kSymbolTable: return kFirstTableId;
    default: return -1;
    }
}

LONG LastIdOfKind(LONG kind) {
    switch (kind) {
    case kSymbolRaster: return std::numeric_limits<LONG>::max();
    case kSymbolFeature: return kLastFeatureId;
    case kSymbolTable: return kLastTableId;
    default: return -1;
    }
}

// On false neither output is written. The ids may be unsorted or repeated, since the search runs
// on a sorted copy of those within the kind's range.
bool AllocateId(const std::vector<LONG>& ids, LONG kind, LONG* id, size_t* position) {
    LONG first = FirstIdOfKind(kind);
    LONG last = LastIdOfKind(kind);
    if (first < 0) return false;
    std::vector<LONG> used;
    used.reserve(ids.size());
    for (LONG value : ids)
        if (value >= first && value <= last) used.push_back(value);
    std::sort(used.begin(), used.end());
    // Held in 64 bits so that it can step past the largest LONG, the raster range's end, and be
    // recognised as full.
    int64_t candidate = first;
    for (LONG value : used) {
        if (value > candidate) break;
        // Repeated ids fall below the candidate and are skipped. With first = F and used F, F,
        // F+1, F+3, the candidate goes to F+1, stays, goes to F+2, and F+3 ends the loop: F+2 is
        // free.
        if (value == candidate) ++candidate;
    }
    if (candidate > last) return false;
    *id = static_cast<LONG>(candidate);
    // Before the first entry with a larger id: a sorted list stays sorted.
    size_t at = ids.size();
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] > candidate) { at = i; break; }
    *position = at;
    return true;
}

}  // namespace dalk
