/*
 * Keeps a count and a mode for each thread, so no lock is needed. The first successful
 * initialisation sets the mode, which then holds until the count is back to zero.
 */
#include "platform/com/apartment.h"

namespace {
struct Apartment {
    int count = 0;
    DWORD mode = 0;
};
thread_local Apartment t_apartment;

constexpr DWORD kModeBits = COINIT_APARTMENTTHREADED;  // the other flags do not change the mode
}  // namespace

HRESULT CoInitializeEx(void* /*reserved*/, DWORD coinit) noexcept {
    // COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE (0x6) masks to 0x2, so it matches a plain
    // 0x2.
    DWORD mode = coinit & kModeBits;
    if (t_apartment.count > 0) {
        if (t_apartment.mode != mode) return RPC_E_CHANGED_MODE;
        ++t_apartment.count;
        return S_FALSE;
    }
    t_apartment.mode = mode;
    t_apartment.count = 1;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) noexcept { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() noexcept {
    if (t_apartment.count > 0) --t_apartment.count;
}

namespace dalk::com {
int ApartmentInitCount() noexcept { return t_apartment.count; }
int ApartmentMode() noexcept { return t_apartment.count > 0 ? static_cast<int>(t_apartment.mode) : -1; }
}  // namespace dalk::com
