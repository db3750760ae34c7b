/*
 * Forwards to CoCreateInstance and turns exceptions into HRESULTs, since one leaving a noexcept
 * function ends the program.
 */
#include "platform/tolvek/create_instance.h"

HRESULT YbCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) noexcept {
    try {
        return CoCreateInstance(clsid, outer, clsctx, riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
