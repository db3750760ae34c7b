/*
 * Moves a block of bytes through an IStream and fails unless all of it was transferred. Null data
 * is accepted only for zero bytes.
 */
#include "platform/tolvek/stream_io.h"

HRESULT YbStreamWrite(IStream* stream, const void* data, ULONG bytes, ULONG* written) noexcept {
    if (written) *written = 0;
    if (!stream || (!data && bytes)) return E_POINTER;
    ULONG count = 0;
    HRESULT hr = stream->Write(data, bytes, &count);
    // The count is handed out before the result is tested, so a caller also sees how far a failed
    // transfer got.
    if (written) *written = count;
    if (FAILED(hr)) return hr;
    return count == bytes ? S_OK : E_FAIL;
}

HRESULT YbStreamRead(IStream* stream, void* data, ULONG bytes, ULONG* read) noexcept {
    if (read) *read = 0;
    if (!stream || (!data && bytes)) return E_POINTER;
    ULONG count = 0;
    HRESULT hr = stream->Read(data, bytes, &count);
    if (read) *read = count;
    if (FAILED(hr)) return hr;
    return count == bytes ? S_OK : E_FAIL;
}
