// What frames every legacy callback: the calling thread's singleton of the library by
// CLSID (class context 23), queried for the interface the callback uses (null when either
// step fails), and the guard that keeps an exception from leaving the callback. The
// callback manager and its helpers make their host objects through the same Create.
#pragma once

#include "platform/tolvek/create_instance.h"

#include <cstdint>

namespace dalk::callbacks {

// An object of the class by CLSID (class context 23) queried for T; null when either step
// fails. The library's singletons answer the calling thread's own one.
template <class T>
ComPtr<T> Create(REFCLSID clsid) {
    ComPtr<IUnknown> object;
    ComPtr<T> answer;
    if (SUCCEEDED(YbCreateInstance(clsid, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) && object)
        object.As(answer);
    return answer;
}

template <class T>
ComPtr<T> ThreadObject(REFCLSID clsid) {
    return Create<T>(clsid);
}

// Runs a callback body; an exception becomes the failure code.
template <class Fn>
int32_t Guard(int32_t failure, Fn&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace dalk::callbacks
