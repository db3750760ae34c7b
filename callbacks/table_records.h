// Legacy record buffers of host table rows: the layout that the record callbacks of the
// callback manager (table_records.cpp) write and read, exposed for the engine's readers
// of table symbols and for tests.
//
// Fields are laid out in field order from the object id: a field at position p is at byte
// 4 * p, and the next field's position is p plus this field's length (a length of 0 takes
// the table symbol's item width). Integers and floats take 4 bytes, doubles and dates 8,
// texts their narrow bytes and a NUL within the 4 * length bytes of their field.
#pragma once

#include "platform/legacy/dravis/symtbl_slots.h"

#include <cstddef>

namespace dalk {

// The most a record callback ever writes into or reads from a caller's buffer.
inline constexpr size_t kMaxRecordBytes = kSymtblRecordBytes;

}  // namespace dalk
