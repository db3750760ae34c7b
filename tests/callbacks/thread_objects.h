// The calling thread's library object by CLSID, as a legacy callback makes it.
#pragma once

#include "callbacks/callback_frame.h"

template <class T>
ComPtr<T> Thread(REFCLSID clsid) {
    return dalk::callbacks::ThreadObject<T>(clsid);
}

#include "server/module.h"

// Fills the call tables as the library's first class request does. Engine fixtures clear
// every table when they end; the tests after them in one process expect a loaded library.
inline void RestoreLibraryHooks() {
    dalk::server::ModuleState state;
    state.hookRows = dalk::server::ModuleHookRows();
    state.installDataCallbacks = dalk::server::Module().installDataCallbacks;
    dalk::server::RunLegacyStartup(state);
}
