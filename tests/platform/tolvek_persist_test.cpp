/*
 * Saves COM objects to a stream, loads them back through the class registry, and checks the choice
 * of save version and the conversion log. A saved object is its 16-byte class id followed by what
 * its own Save writes. LoadObject reads the id, gets an instance from the factory registered for
 * it and lets that instance read its state, so the class must be registered before loading and
 * Load must consume exactly what Save wrote.
 */
#include "platform/com/class_registry.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/persist.h"
#include "platform/tolvek/stream_io.h"
#include "platform/win/debug_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Used both for the registration and by SavedPoint::GetClassID; the two must agree or LoadObject
// finds no factory for a saved point.
const CLSID kPointClass = dalk::ParseGuid("{3D7C1B2A-9E8F-4A6B-8C5D-1E2F3A4B5C6D}");

// A persistable double: one int32 of state.
class SavedPoint final : public IPersistStream {
public:
    int32_t value = 0;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // These interfaces form one inheritance chain, so the same pointer serves all three.
        if (riid == uuidof<IUnknown>() || riid == uuidof<IPersist>() || riid == uuidof<IPersistStream>()) {
            *ppv = static_cast<IPersistStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The new count is kept in a local variable because m_refs no longer exists after the
        // delete.
        ULONG left = --m_refs;
        if (!left) delete this;
        return left;
    }
    HRESULT GetClassID(CLSID* clsid) override { *clsid = kPointClass; return S_OK; }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT Load(IStream* stream) override { return YbStreamRead(stream, &value); }
    HRESULT Save(IStream* stream, BOOL) override { return YbStreamWrite(stream, value); }
    // Counts only the state written by Save, not the class id that SaveObject puts in front.
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override { size->QuadPart = 4; return S_OK; }

private:
    std::atomic<ULONG> m_refs{1};
};

// Creates SavedPoint objects for the registry. It lives on the test's stack, so its reference
// counts are constants and Release never deletes; the registration therefore has to be revoked
// before the test returns.
class PointFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = (riid == uuidof<IUnknown>() || riid == uuidof<IClassFactory>()) ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        auto* point = new SavedPoint();
        HRESULT hr = point->QueryInterface(riid, ppv);
        // A new point starts with one reference and QueryInterface adds the caller's. Dropping the
        // first leaves the caller as the sole owner, or deletes the point if the interface was
        // refused.
        point->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

TEST(ObjectStream, SavesClassThenStateAndLoadsThroughTheRegistry) {
    PointFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(dalk::com::RegisterClassObject(kPointClass, &factory, &cookie), S_OK);

    ComPtr<IStream> stream;
    ASSERT_EQ(dalk::CreateMemoryStream(stream.GetAddressOf()), S_OK);
    // Attach takes over the reference the object starts with, so the count stays at 1.
    ComPtr<SavedPoint> point = ComPtr<SavedPoint>::Attach(new SavedPoint());
    // All four bytes differ, so finding 0x04 first at offset 16 proves the little-endian order.
    point->value = 0x01020304;
    ASSERT_EQ(SaveObject(stream.Get(), point.Get()), S_OK);
    // A null object is stored as a class id alone, with no state, which makes 16 + 4 + 16 = 36
    // bytes in all.
    ASSERT_EQ(SaveObject(stream.Get(), nullptr), S_OK);

    std::vector<uint8_t> bytes;
    dalk::ReadAllStreamBytes(stream.Get(), &bytes);
    ASSERT_EQ(bytes.size(), 16u + 4u + 16u);
    GUID written{};
    std::memcpy(&written, bytes.data(), 16);
    EXPECT_EQ(written, kPointClass);
    EXPECT_EQ(bytes[16], 0x04);

    stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    ComPtr<IPersistStream> loaded;
    ASSERT_EQ(LoadObject(stream.Get(), uuidof<IPersistStream>(), loaded.AsVoid()), S_OK);
    ASSERT_TRUE(loaded);
    // The cast holds because the registered factory creates nothing but SavedPoint objects.
    EXPECT_EQ(static_cast<SavedPoint*>(loaded.Get())->value, 0x01020304);
    ComPtr<IPersistStream> absent;
    // Loading goes on at offset 20. The second record yields success with a null pointer, which
    // callers must tell apart from an error.
    ASSERT_EQ(LoadObject(stream.Get(), uuidof<IPersistStream>(), absent.AsVoid()), S_OK);
    EXPECT_FALSE(absent);
    // Past the end: a failure, not a null object.
    EXPECT_EQ(LoadObject(stream.Get(), uuidof<IPersistStream>(), absent.AsVoid()), E_FAIL);

    dalk::com::RevokeClassObject(cookie);
    stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
    // The stream still holds a valid id, but no factory answers to it any more, so the error
    // differs from the one for missing bytes.
    EXPECT_EQ(LoadObject(stream.Get(), uuidof<IPersistStream>(), absent.AsVoid()), REGDB_E_CLASSNOTREG);
}

TEST(ObjectStream, SaveVersionsFromTheClassTable) {
    // Indexed by document version: 0 to 3 give -1 and 4 gives 1. The current document version must
    // be at least 4 for the first check to hold.
    const int16_t table[] = {-1, -1, -1, -1, 1};
    EXPECT_EQ(YbStreamGetSaveVersion(YbStreamGetDocumentVersion(nullptr), 5, table), 1);
    for (int32_t doc = 0; doc <= 3; ++doc) EXPECT_EQ(YbStreamGetSaveVersion(doc, 5, table), -1) << doc;
    // Past the table the last entry applies, so version 9 gives table[4] = 1.
    EXPECT_EQ(YbStreamGetSaveVersion(9, 5, table), 1);
    EXPECT_EQ(YbStreamGetSaveVersion(-1, 5, table), -1);
    dalk::tolvek::SetDocumentVersionForTests(2);
    EXPECT_EQ(YbStreamGetDocumentVersion(nullptr), 2);
    // Passing -1 removes the override.
    dalk::tolvek::SetDocumentVersionForTests(-1);
    EXPECT_EQ(YbStreamGetDocumentVersion(nullptr), kYbCurrentDocumentVersion);
}

TEST(ConversionLog, WritesTheValueToTheDebugger) {
    // Must exist before the log calls, as it collects the debugger output written while it is
    // alive.
    dalk::win::DebugOutputCapture capture;
    // Both values lie outside the 32-bit range; cut to 32 bits, 5000000000 would be printed as
    // 705032704.
    LogCountConversionError(5000000000LL);
    LogOIDConversionError(-3000000000LL);
    std::wstring text = capture.Text();
    EXPECT_NE(text.find(L"5000000000"), std::wstring::npos);
    EXPECT_NE(text.find(L"-3000000000"), std::wstring::npos);
}

}  // namespace
