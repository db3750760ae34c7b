// The process class registry: every creation by CLSID (CoCreateInstance, Tolvek's
// YbCreateInstance, the host's own) goes through it. Class objects registered by the host
// and by tests are consulted first (a later registration of the same CLSID wins), then the
// class providers (a loaded module's DllGetClassObject) in registration order. Thread-safe.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;  // 23

namespace dalk::com {
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
// Registers a class object (normally an IClassFactory) for a CLSID; the registry holds a
// reference until revoked. cookie receives a non-zero handle.
HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD* cookie);
HRESULT RevokeClassObject(DWORD cookie);  // unknown cookie: E_INVALIDARG
// Adds a module's DllGetClassObject; adding the same function twice keeps one entry.
void RegisterClassProvider(GetClassObjectFn fn);
void UnregisterClassProvider(GetClassObjectFn fn);
}  // namespace dalk::com

// Class context must include CLSCTX_INPROC_SERVER (1 and 23 both do), else
// REGDB_E_CLASSNOTREG. No registration and no provider answering: REGDB_E_CLASSNOTREG.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid, void** ppv);
// A non-null outer requires riid == IID_IUnknown, else CLASS_E_NOAGGREGATION.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv);
