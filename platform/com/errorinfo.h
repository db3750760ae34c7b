// Rich error information: the per-thread error object that COM methods leave behind
// (SetErrorInfo) and callers pick up once (GetErrorInfo clears it), with the error-object
// factory CreateErrorInfo. Objects that leave error information answer ISupportErrorInfo.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"

DALK_INTERFACE_(ISupportErrorInfo, IUnknown, "{DF0B3D60-548F-101B-8E65-08002B2BD119}") {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

DALK_INTERFACE_(IErrorInfo, IUnknown, "{1CF2B120-547D-101B-8E65-08002B2BD119}") {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};

DALK_INTERFACE_(ICreateErrorInfo, IUnknown, "{22F03340-547D-101B-8E65-08002B2BD119}") {
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPOLESTR source) = 0;
    virtual HRESULT SetDescription(LPOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};

// Replaces the calling thread's error object (null clears it). reserved must be 0.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) noexcept;
// Hands over the thread's error object and clears it; S_FALSE and null when there is none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) noexcept;
// A new, empty error object; it answers IErrorInfo and ICreateErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo** info) noexcept;

namespace dalk::com {
// Builds an error object from these parts and sets it on the calling thread.
HRESULT SetErrorInfoText(REFGUID guid, const wchar_t* source, const wchar_t* description) noexcept;
// True when the calling thread holds an error object (it is left in place).
bool HasErrorInfo() noexcept;
}  // namespace dalk::com
