// Symbol names and ids of the symbol table: "__" followed by an entry's id, the id ranges
// of the three kinds, and the allocation rule for new ids. Used by VUSymbolTable and by
// callers that tell symbol names from dataset names without a table at hand.
#pragma once

#include "engine/vu_symbol_table_interfaces.h"

#include <string>
#include <string_view>
#include <vector>

namespace dalk {

// The id of a symbol name: "__", then decimal digits up to the end or the first ".".
// False (id -1) for anything else; a digit run beyond 32 bits reads as the largest id.
bool ParseSymbolName(std::wstring_view text, LONG* id);
std::wstring MakeSymbolName(LONG id);

// The kind whose range holds the id (0 for none).
LONG KindOfId(LONG id);
LONG FirstIdOfKind(LONG kind);
LONG LastIdOfKind(LONG kind);

// The smallest unused id of the kind's range and the position that keeps `ids` (ascending)
// sorted. Unlike a scan for the first gap it never repeats an id that is in use, also when
// copies or replacements have left the list out of order. False when the range is full.
bool AllocateId(const std::vector<LONG>& ids, LONG kind, LONG* id, size_t* position);

}  // namespace dalk
