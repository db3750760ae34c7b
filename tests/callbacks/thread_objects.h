// The calling thread's library object by CLSID, as a legacy callback makes it.
#pragma once

#include "platform/tolvek/create_instance.h"

template <class T>
ComPtr<T> Thread(REFCLSID clsid) {
    ComPtr<IUnknown> object;
    ComPtr<T> answer;
    if (SUCCEEDED(YbCreateInstance(clsid, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) && object)
        object.As(answer);
    return answer;
}
