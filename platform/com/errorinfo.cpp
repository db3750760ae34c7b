/*
 * Provides the error object and the per-thread slot that holds one. An object is filled through
 * ICreateErrorInfo and read through IErrorInfo, with one reference count behind both. SetErrorInfo
 * stores a counted reference in the slot, and GetErrorInfo moves it out to the caller.
 * SetErrorInfoText runs the storing path in one call: create, fill, query for IErrorInfo, set.
 */
#include "platform/com/errorinfo.h"

#include "platform/com/bstr.h"

#include <atomic>
#include <new>
#include <string>

namespace {

class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Both bases derive from IUnknown, so one is chosen for it; callers that compare IUnknown
        // pointers then see the same object.
        if (riid == uuidof<IUnknown>() || riid == uuidof<IErrorInfo>()) *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == uuidof<ICreateErrorInfo>()) *ppv = static_cast<ICreateErrorInfo*>(this);
        else { *ppv = nullptr; return E_NOINTERFACE; }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The result is kept in a local because m_refs is gone after the delete.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetGUID(GUID* guid) override {
        if (!guid) return E_INVALIDARG;
        *guid = m_guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Give(m_source, source); }
    HRESULT GetDescription(BSTR* description) override { return Give(m_description, description); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return Give(m_helpFile, helpFile); }
    HRESULT GetHelpContext(DWORD* helpContext) override {
        if (!helpContext) return E_INVALIDARG;
        *helpContext = m_helpContext;
        return S_OK;
    }

    HRESULT SetGUID(REFGUID guid) override { m_guid = guid; return S_OK; }
    HRESULT SetSource(LPOLESTR source) override { return Take(m_source, source); }
    HRESULT SetDescription(LPOLESTR description) override { return Take(m_description, description); }
    HRESULT SetHelpFile(LPOLESTR helpFile) override { return Take(m_helpFile, helpFile); }
    HRESULT SetHelpContext(DWORD helpContext) override { m_helpContext = helpContext; return S_OK; }

private:
    ~ErrorObject() = default;

    // Each getter hands out a new BSTR that the caller frees; a field never set gives a non-null
    // string of length 0.
    static HRESULT Give(const std::wstring& text, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT Take(std::wstring& field, const wchar_t* text) {
        try {
            field = text ? text : L"";
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    // Starts at 1: the creator's reference, which CreateErrorInfo passes on without AddRef.
    std::atomic<ULONG> m_refs{1};
    GUID m_guid{};
    std::wstring m_source;
    std::wstring m_description;
    std::wstring m_helpFile;
    DWORD m_helpContext = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadErrorSlot {
    IErrorInfo* info = nullptr;
    ~ThreadErrorSlot() { if (info) info->Release(); }
};
thread_local ThreadErrorSlot t_error;

}  // namespace

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) noexcept {
    if (reserved != 0) return E_INVALIDARG;
    // Taking the new reference before dropping the old one keeps the object alive when the same
    // one is set again.
    if (info) info->AddRef();
    IErrorInfo* old = t_error.info;
    t_error.info = info;
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) noexcept {
    if (reserved != 0 || !info) return E_INVALIDARG;
    *info = t_error.info;
    // The slot's reference passes to the caller, so the count does not change.
    t_error.info = nullptr;
    return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) noexcept {
    if (!info) return E_INVALIDARG;
    auto* object = new (std::nothrow) ErrorObject();
    *info = object;
    return object ? S_OK : E_OUTOFMEMORY;
}

namespace dalk::com {
HRESULT SetErrorInfoText(REFGUID guid, const wchar_t* source, const wchar_t* description) noexcept {
    ICreateErrorInfo* create = nullptr;
    HRESULT hr = CreateErrorInfo(&create);
    if (FAILED(hr)) return hr;
    // Takes over the creation reference, so the early returns below release the object.
    ComPtr<ICreateErrorInfo> holder = ComPtr<ICreateErrorInfo>::Attach(create);
    create->SetGUID(guid);
    if (FAILED(hr = create->SetSource(const_cast<LPOLESTR>(source)))) return hr;
    if (FAILED(hr = create->SetDescription(const_cast<LPOLESTR>(description)))) return hr;
    ComPtr<IErrorInfo> info;
    hr = holder.As(info);
    if (FAILED(hr)) return hr;
    // The slot takes its own reference, so the object outlives both local pointers. If an earlier
    // step fails, the thread keeps its previous error object.
    return SetErrorInfo(0, info.Get());
}

bool HasErrorInfo() noexcept { return t_error.info != nullptr; }
}  // namespace dalk::com
