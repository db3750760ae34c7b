/*
 * Stores an object as its class id followed by its own data, and answers which versions apply.
 * LoadObject must consume exactly what SaveObject wrote, because several objects can follow each
 * other in one stream. The document version is one process-wide value, whichever stream is asked
 * about.
 */
#include "platform/tolvek/persist.h"

#include "platform/com/class_registry.h"
#include "platform/tolvek/stream_io.h"

#include <atomic>

namespace {
std::atomic<int32_t> s_documentVersion{kYbCurrentDocumentVersion};
}  // namespace

HRESULT SaveObject(IStream* stream, IUnknown* object) noexcept {
    if (!stream) return E_POINTER;
    if (!object) return YbStreamWrite(stream, &GUID_NULL, sizeof(GUID));
    ComPtr<IPersistStream> persist;
    HRESULT hr = object->QueryInterface(uuidof<IPersistStream>(), persist.AsVoid());
    if (FAILED(hr)) return hr;
    CLSID clsid{};
    // The class id is fetched before anything is written, so a failure up to here leaves the
    // stream untouched.
    if (FAILED(hr = persist->GetClassID(&clsid))) return hr;
    if (FAILED(hr = YbStreamWrite(stream, &clsid, sizeof clsid))) return hr;
    return persist->Save(stream, TRUE);
}

HRESULT LoadObject(IStream* stream, REFIID riid, void** object) noexcept {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!stream) return E_POINTER;
    CLSID clsid{};
    HRESULT hr = YbStreamRead(stream, &clsid, sizeof clsid);
    if (FAILED(hr)) return hr;
    // A null object is a success, so callers have to test the pointer as well as the result.
    if (clsid == GUID_NULL) return S_OK;
    ComPtr<IPersistStream> persist;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, uuidof<IPersistStream>(), persist.AsVoid());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = persist->Load(stream))) return hr;
    return persist->QueryInterface(riid, object);
}

int32_t YbStreamGetDocumentVersion(IStream*) noexcept { return s_documentVersion.load(); }

namespace dalk::tolvek {
void SetDocumentVersionForTests(int32_t version) noexcept {
    s_documentVersion = version < 0 ? kYbCurrentDocumentVersion : version;
}
}  // namespace dalk::tolvek

int32_t YbStreamGetSaveVersion(int32_t documentVersion, int32_t count, const int16_t* versions) noexcept {
    if (documentVersion < 0 || count <= 0 || !versions) return -1;
    // With the table {1, 2, 3}, document version 1 gives 2, and version 4 is past the end and
    // gives the last entry, 3.
    return versions[documentVersion < count ? documentVersion : count - 1];
}
