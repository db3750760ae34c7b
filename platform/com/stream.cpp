/*
 * Provides an in-memory IStream and helpers to create one and to read a whole stream. The bytes
 * live in a Buffer held by shared_ptr, so a stream and its clones see each other's writes and size
 * changes, while each keeps its own position. Access to the bytes takes the buffer's mutex.
 * Failures come back as HRESULTs, with allocation errors caught before they leave a method.
 */
#include "platform/com/stream.h"

#include "platform/com/memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace {

// The bytes, shared by a stream and its clones.
struct Buffer {
    // Guards bytes, which several streams may share; a position belongs to one stream and lies
    // outside the Buffer.
    std::mutex mutex;
    std::vector<uint8_t> bytes;
};

// Starts with one reference, owned by whoever created it, and deletes itself when the last is
// released. The Buffer lives on while another clone holds it.
class MemoryStream final : public IStream {
public:
    explicit MemoryStream(std::shared_ptr<Buffer> buffer, uint64_t position = 0)
        : m_buffer(std::move(buffer)), m_position(position) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == uuidof<IUnknown>() || riid == uuidof<ISequentialStream>() || riid == uuidof<IStream>()) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because the members are gone after delete this.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT Read(void* buffer, ULONG bytes, ULONG* bytesRead) override {
        if (bytesRead) *bytesRead = 0;
        if (!buffer && bytes) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(m_buffer->mutex);
        const auto& data = m_buffer->bytes;
        // The position may lie beyond the end after a seek or after SetSize shrank the buffer; the
        // test keeps the unsigned subtraction from wrapping.
        uint64_t available = m_position < data.size() ? data.size() - m_position : 0;
        auto count = static_cast<ULONG>(std::min<uint64_t>(available, bytes));
        if (count) std::memcpy(buffer, data.data() + m_position, count);
        m_position += count;
        if (bytesRead) *bytesRead = count;
        // Reaching the end is no error: the call succeeds with a smaller count, possibly 0, so
        // callers must look at bytesRead.
        return S_OK;
    }

    HRESULT Write(const void* buffer, ULONG bytes, ULONG* bytesWritten) override {
        if (bytesWritten) *bytesWritten = 0;
        if (!buffer && bytes) return STG_E_INVALIDPOINTER;
        // Returning here means that an empty write after a seek past the end does not enlarge the
        // buffer.
        if (bytes == 0) return S_OK;
        try {
            std::lock_guard lock(m_buffer->mutex);
            auto& data = m_buffer->bytes;
            uint64_t end = m_position + bytes;
            if (end > data.max_size()) return STG_E_MEDIUMFULL;
            // With 4 bytes stored and position 10, writing 2 bytes gives end 12: bytes 4 to 9
            // become zero and the data lands at 10 and 11. If resize throws, the position has not
            // moved.
            if (end > data.size()) data.resize(static_cast<size_t>(end));  // a gap after a seek reads as zeros
            std::memcpy(data.data() + m_position, buffer, bytes);
            m_position = end;
            if (bytesWritten) *bytesWritten = bytes;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        } catch (...) {
            return E_FAIL;
        }
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        int64_t base = 0;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<int64_t>(m_position); break;
        case STREAM_SEEK_END: {
            std::lock_guard lock(m_buffer->mutex);
            base = static_cast<int64_t>(m_buffer->bytes.size());
            break;
        }
        default: return STG_E_INVALIDFUNCTION;
        }
        // The first test refuses a target before the start, such as -11 from position 10; the
        // second avoids signed overflow. Targets beyond the current end are accepted.
        if ((move.QuadPart < 0 && base + move.QuadPart < 0) ||
            (move.QuadPart > 0 && base > std::numeric_limits<int64_t>::max() - move.QuadPart))
            return STG_E_INVALIDFUNCTION;
        m_position = static_cast<uint64_t>(base + move.QuadPart);
        if (newPosition) newPosition->QuadPart = m_position;
        return S_OK;
    }

    // Affects every clone, since the bytes are shared, but moves no position. Added bytes are
    // zero.
    HRESULT SetSize(ULARGE_INTEGER newSize) override {
        try {
            std::lock_guard lock(m_buffer->mutex);
            if (newSize.QuadPart > m_buffer->bytes.max_size()) return STG_E_MEDIUMFULL;
            m_buffer->bytes.resize(static_cast<size_t>(newSize.QuadPart));
            return S_OK;
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        } catch (...) {
            return E_FAIL;
        }
    }

    HRESULT CopyTo(IStream* target, ULARGE_INTEGER bytes, ULARGE_INTEGER* bytesRead, ULARGE_INTEGER* bytesWritten) override {
        if (bytesRead) bytesRead->QuadPart = 0;
        if (bytesWritten) bytesWritten->QuadPart = 0;
        if (!target) return STG_E_INVALIDPOINTER;
        uint64_t remaining = bytes.QuadPart;
        uint8_t chunk[65536];
        // Copies in chunks: 150000 bytes go as 65536, 65536 and 18928. Read has dropped the mutex
        // before target->Write runs, so the target may be a clone that locks the same buffer.
        while (remaining > 0) {
            ULONG want = static_cast<ULONG>(std::min<uint64_t>(remaining, sizeof chunk));
            ULONG got = 0;
            HRESULT hr = Read(chunk, want, &got);
            if (FAILED(hr)) return hr;
            // The source ended early; the copy still succeeds, and bytesRead tells how much was
            // there.
            if (got == 0) break;
            if (bytesRead) bytesRead->QuadPart += got;
            ULONG put = 0;
            hr = target->Write(chunk, got, &put);
            // Added before the result is tested, so that a failing write still reports the part it
            // stored. The source position is by then past the whole chunk.
            if (bytesWritten) bytesWritten->QuadPart += put;
            if (FAILED(hr)) return hr;
            if (put != got) return STG_E_MEDIUMFULL;
            remaining -= got;
        }
        return S_OK;
    }

    // Writes reach the shared buffer at once, so Commit has nothing left to do and Revert undoes
    // nothing.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* stat, DWORD flags) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        if (flags != STATFLAG_DEFAULT && flags != STATFLAG_NONAME) return STG_E_INVALIDFLAG;
        // Leaves the name pointer null, so both accepted flags give the same answer.
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        std::lock_guard lock(m_buffer->mutex);
        stat->cbSize.QuadPart = m_buffer->bytes.size();
        return S_OK;
    }

    // The clone begins at this stream's position and then moves independently; its first reference
    // belongs to the caller.
    HRESULT Clone(IStream** stream) override {
        if (!stream) return STG_E_INVALIDPOINTER;
        *stream = new (std::nothrow) MemoryStream(m_buffer, m_position);
        return *stream ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~MemoryStream() = default;

    std::atomic<ULONG> m_refs{1};
    std::shared_ptr<Buffer> m_buffer;
    uint64_t m_position;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL, IStream** stream) noexcept {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    // Only a null handle is accepted, because the bytes are kept in a vector. The BOOL argument is
    // ignored for the same reason.
    if (hGlobal) return E_INVALIDARG;
    return dalk::CreateMemoryStream(stream);
}

namespace dalk {

HRESULT CreateMemoryStream(IStream** stream) noexcept { return CreateMemoryStream(nullptr, 0, stream); }

HRESULT CreateMemoryStream(const void* bytes, size_t size, IStream** stream) noexcept {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    try {
        auto buffer = std::make_shared<Buffer>();
        if (size) {
            if (!bytes) return E_POINTER;
            // The stream works on its own copy, so the caller's memory may go away afterwards.
            // With size 0, bytes may be null.
            buffer->bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
        }
        *stream = new MemoryStream(std::move(buffer));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ReadAllStreamBytes(IStream* stream, std::vector<uint8_t>* bytes) noexcept {
    if (!stream || !bytes) return E_POINTER;
    try {
        ULARGE_INTEGER position{};
        // Moving by zero from the current position only asks where the stream stands, so that it
        // can be put back later.
        HRESULT hr = stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_CUR, &position);
        if (FAILED(hr)) return hr;
        STATSTG stat{};
        hr = stream->Stat(&stat, STATFLAG_NONAME);
        if (FAILED(hr)) return hr;
        // Read takes a ULONG count, so a larger stream cannot be fetched in the single call below.
        if (stat.cbSize.QuadPart > std::numeric_limits<ULONG>::max()) return E_OUTOFMEMORY;
        bytes->assign(static_cast<size_t>(stat.cbSize.QuadPart), 0);
        hr = stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
        // Stays 0 for an empty stream, which matches the empty vector in the check below.
        ULONG read = 0;
        if (SUCCEEDED(hr) && !bytes->empty()) hr = stream->Read(bytes->data(), static_cast<ULONG>(bytes->size()), &read);
        // Runs even if the read failed. A read error is reported first, then a short read, and
        // only then the result of restoring the position.
        HRESULT restore = stream->Seek(LARGE_INTEGER{static_cast<int64_t>(position.QuadPart)}, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        if (read != bytes->size()) return STG_E_READFAULT;
        return restore;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace dalk
