// Tolvek's object creation by CLSID: everything goes through the process class registry
// (platform/com/class_registry.h), where the host and tests register their classes and the
// library its DllGetClassObject. Class context 23 and 1 are both in-process.
#pragma once

#include "platform/com/class_registry.h"

HRESULT YbCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) noexcept;

template <class T>
HRESULT YbCreateInstance(REFCLSID clsid, T** out, DWORD clsctx = CLSCTX_ALL) noexcept {
    return YbCreateInstance(clsid, nullptr, clsctx, uuidof<T>(), reinterpret_cast<void**>(out));
}
