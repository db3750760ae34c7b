// The calling thread's singleton of the library by CLSID, as every legacy callback reaches
// it (class context 23), queried for the interface the callback uses; null when either
// step fails.
#pragma once

#include "platform/tolvek/create_instance.h"

namespace dalk::callbacks {

template <class T>
ComPtr<T> ThreadObject(REFCLSID clsid) {
    ComPtr<IUnknown> object;
    ComPtr<T> answer;
    if (SUCCEEDED(YbCreateInstance(clsid, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) && object)
        object.As(answer);
    return answer;
}

}  // namespace dalk::callbacks
