// IStream and a growable in-memory stream (what CreateStreamOnHGlobal makes elsewhere).
// Objects persist themselves into it and the tests read the bytes back.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"

#include <cstdint>
#include <vector>

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGTY_STREAM = 2;

struct STATSTG {
    LPOLESTR pwcsName;  // CoTaskMemAlloc'd; null with STATFLAG_NONAME
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

DALK_INTERFACE_(ISequentialStream, IUnknown, "{0C733A30-2A1C-11CE-ADE5-00AA0044077A}") {
    // Reading past the end is not an error: fewer bytes (maybe 0) are read, S_OK.
    virtual HRESULT Read(void* buffer, ULONG bytes, ULONG* bytesRead) = 0;
    virtual HRESULT Write(const void* buffer, ULONG bytes, ULONG* bytesWritten) = 0;
};

DALK_INTERFACE_(IStream, ISequentialStream, "{0000000C-0000-0000-C000-000000000046}") {
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
    virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER bytes, ULARGE_INTEGER* bytesRead,
                           ULARGE_INTEGER* bytesWritten) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER bytes, DWORD lockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER bytes, DWORD lockType) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    // A second seek pointer over the same bytes (writes through one are seen by the other).
    virtual HRESULT Clone(IStream** stream) = 0;
};

// The Windows name of the memory-stream factory. Only a null memory handle is accepted (a new,
// empty stream; this platform has no global-memory handles): E_INVALIDARG otherwise.
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL deleteOnRelease, IStream** stream) noexcept;

namespace dalk {
// A new, empty memory stream (position 0).
HRESULT CreateMemoryStream(IStream** stream) noexcept;
// A memory stream holding a copy of these bytes, positioned at 0.
HRESULT CreateMemoryStream(const void* bytes, size_t size, IStream** stream) noexcept;
// All bytes of a stream (from offset 0 to its size); the seek position is kept.
HRESULT ReadAllStreamBytes(IStream* stream, std::vector<uint8_t>* bytes) noexcept;
}  // namespace dalk
