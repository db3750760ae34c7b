// GEOUTIL_GetShapefileBaseName: a feature symbol's stored name to the name its workspace
// opens it by.
#include "platform/pramlet/output_names.h"

#include <cwctype>

std::wstring GEOUTIL_GetShapefileBaseName(const std::wstring& name) {
    const size_t slash = name.find_last_of(L"/\\");
    std::wstring base = slash == std::wstring::npos ? name : name.substr(slash + 1);
    if (base.size() > 4 && base[base.size() - 4] == L'.' && std::towlower(base[base.size() - 3]) == L's' &&
        std::towlower(base[base.size() - 2]) == L'h' && std::towlower(base[base.size() - 1]) == L'p')
        base.resize(base.size() - 4);
    return base;
}
