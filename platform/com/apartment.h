// COM apartments: no marshalling exists here, so initialisation only keeps the per-thread
// count and mode that Windows keeps, with the same answers (S_OK the first time, S_FALSE
// after, RPC_E_CHANGED_MODE for a different mode).
#pragma once

#include "platform/com/types.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

HRESULT CoInitializeEx(void* reserved, DWORD coinit) noexcept;
HRESULT CoInitialize(void* reserved) noexcept;  // apartment-threaded
// Balances one successful CoInitializeEx (S_OK or S_FALSE); extra calls are ignored.
void CoUninitialize() noexcept;

namespace dalk::com {
// The calling thread's count of unbalanced successful initialisations.
int ApartmentInitCount() noexcept;
// The calling thread's mode (COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED); -1 when the
// thread is not initialised.
int ApartmentMode() noexcept;
}  // namespace dalk::com
