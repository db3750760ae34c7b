// Tolvek's object streams and document versions.
//
// SaveObject writes an object as its CLSID (16 bytes, as laid out in memory) followed by
// what its IPersistStream::Save writes; a null object is GUID_NULL alone. LoadObject reads
// the CLSID, creates the class through the process class registry, lets it Load the rest
// and answers the requested interface; GUID_NULL reads back as a null object (S_OK).
#pragma once

#include "platform/com/persist.h"

HRESULT SaveObject(IStream* stream, IUnknown* object) noexcept;
HRESULT LoadObject(IStream* stream, REFIID riid, void** object) noexcept;

// The document version a stream was written in. Streams carry no version here, so every
// stream is of the current version (4 unless a test sets another).
constexpr int32_t kYbCurrentDocumentVersion = 4;
int32_t YbStreamGetDocumentVersion(IStream* stream) noexcept;
namespace dalk::tolvek {
void SetDocumentVersionForTests(int32_t version) noexcept;  // negative restores the default
}  // namespace dalk::tolvek
// The save version of a class for a document version, from the class's table indexed by
// document version; a document newer than the table uses its last entry. -1 for a
// negative version, an empty or null table.
int32_t YbStreamGetSaveVersion(int32_t documentVersion, int32_t count, const int16_t* versions) noexcept;
