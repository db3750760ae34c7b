// How a legacy callback reaches the calling thread's objects and keeps exceptions in: the
// thread's singleton by CLSID (class context 23, asked for IUnknown, then queried), and a
// body whose exception becomes the callback's failure code. Used by the call-table
// callbacks (symtbl_callbacks.cpp, symtbl_tables.cpp) and the table helpers.
#pragma once

#include "platform/com/unknown.h"
#include "platform/tolvek/create_instance.h"

#include <cstdint>

namespace dalk::callback {

template <class T>
ComPtr<T> ThreadObject(REFCLSID clsid) {
    ComPtr<IUnknown> object;
    ComPtr<T> answer;
    if (SUCCEEDED(YbCreateInstance(clsid, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) && object)
        object.As(answer);
    return answer;
}

template <class Fn>
int32_t Guard(int32_t failure, Fn&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace dalk::callback
