// The calling thread's library object by CLSID, as a legacy callback makes it.
#pragma once

#include "callbacks/callback_frame.h"

template <class T>
ComPtr<T> Thread(REFCLSID clsid) {
    return dalk::callbacks::ThreadObject<T>(clsid);
}
