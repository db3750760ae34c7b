// Localised resources and side-by-side installation. The library's own module is its
// resource module here (no satellite resource libraries), and its string table is built in.
#pragma once

#include "platform/com/types.h"
#include "platform/tolvek/string.h"

namespace dalk {
// Copies string resource id into buffer (truncated to size-1 characters) and answers the
// characters copied; 0 for an unknown id or a null buffer. size 0 is not supported (0).
int LoadStringW(HINSTANCE module, UINT id, wchar_t* buffer, int size) noexcept;
// The text itself, or null for an unknown id.
const wchar_t* FindStringResource(UINT id) noexcept;
}  // namespace dalk

struct DALKLocale {
    // No satellite module exists: null, meaning "use the module itself".
    static HINSTANCE LoadLocalizedRes(HINSTANCE module) noexcept;
};

// Side-by-side installations do not exist here; the activation guard does nothing.
class DALKSxS {
public:
    DALKSxS() noexcept = default;
    explicit DALKSxS(HINSTANCE) noexcept {}
    DALKSxS(const DALKSxS&) = delete;
    DALKSxS& operator=(const DALKSxS&) = delete;
    // The installation's product name, version and folder: "dalkOstrelin", "1.0" and the
    // folder of the library.
    static HRESULT GetCurrentInstallation(String* product, String* version, String* folder);
    // False: registry paths are not versioned.
    static bool InstallUsesVersionedRegKeys() noexcept { return false; }
};
