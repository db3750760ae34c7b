// What frames every legacy callback: the calling thread's singleton of the library by
// CLSID (class context 23), queried for the interface the callback uses (null when either
// step fails), and the guard that keeps an exception from leaving the callback. The one
// definition lives in callback_access.h; this header gives the same names to the
// callbacks of namespace dalk::callbacks.
#pragma once

#include "callbacks/callback_access.h"

namespace dalk::callbacks {

using dalk::callback::Guard;
using dalk::callback::ThreadObject;

}  // namespace dalk::callbacks
