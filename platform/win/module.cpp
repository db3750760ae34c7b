/*
 * Answers Windows module calls from the dynamic loader's list of loaded objects. A handle is the
 * address of an object's ELF header: GetModuleHandleW computes it from the program headers, while
 * ModuleFromAddress and GetModuleFileNameW use the base that dladdr reports, so the two must agree
 * for a handle to be turned back into a path. Names cross between wchar_t and the loader's bytes
 * as UTF-8.
 */
#include "platform/win/module.h"

#include "platform/win/thread.h"

#include <dlfcn.h>
#include <link.h>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

std::wstring Widen(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t code = c;
        // The lead byte tells how many bytes follow, and the mask keeps its payload: C3 A9 gives
        // 3, then 3 * 64 + 0x29 = 0xE9. A sequence cut off by the end of the text yields the bits
        // read so far.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) code = c & (0x3F >> extra);
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        out.push_back(static_cast<wchar_t>(code));
    }
    return out;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) { out.push_back(static_cast<char>(c)); continue; }
        if (c < 0x800) { out.push_back(static_cast<char>(0xC0 | (c >> 6))); }
        else if (c < 0x10000) { out.push_back(static_cast<char>(0xE0 | (c >> 12))); out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F))); }
        else { out.push_back(static_cast<char>(0xF0 | (c >> 18))); out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F))); out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F))); }
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string RealPath(const char* path) {
    char resolved[PATH_MAX];
    // A path that cannot be resolved is kept as it was given.
    if (path && ::realpath(path, resolved)) return resolved;
    return path ? path : "";
}

std::string ExecutablePath() { return RealPath("/proc/self/exe"); }

// Address of a loaded object's ELF header: the first loadable segment with file offset 0.
void* HeaderAddress(const dl_phdr_info* info) {
    // dlpi_addr is an offset, not always the start of the image: an executable linked at a fixed
    // address has 0 there, so p_vaddr must be added.
    for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type == PT_LOAD && header.p_offset == 0)
            return reinterpret_cast<void*>(info->dlpi_addr + header.p_vaddr);
    }
    return reinterpret_cast<void*>(info->dlpi_addr);
}

struct Search {
    std::string suffix;
    void* base = nullptr;
};

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    Search search;
    if (moduleName) search.suffix = Narrow(moduleName);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            // The name is matched as a suffix, so libm.so.6 finds /lib/libm.so.6. A nonzero answer
            // ends the walk at the first match; with none, base stays null.
            bool match = s->suffix.empty()  // the first object listed is the executable
                             ? true
                             : !name.empty() && name.size() >= s->suffix.size() &&
                                   name.compare(name.size() - s->suffix.size(), s->suffix.size(), s->suffix) == 0;
            if (!match) return 0;
            s->base = HeaderAddress(info);
            return 1;
        },
        &search);
    return search.base;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (!fileName || size == 0) {
        SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        return 0;
    }
    std::string path;
    if (!module || module == GetModuleHandleW(nullptr)) {
        path = ExecutablePath();
    } else {
        Dl_info info{};
        // dladdr accepts addresses inside an object, so the base is compared to refuse one that is
        // not a handle.
        if (!dladdr(module, &info) || info.dli_fbase != module || !info.dli_fname) {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
            return 0;
        }
        path = RealPath(info.dli_fname);
    }
    std::wstring wide = Widen(path);
    if (wide.size() + 1 > size) {
        // Size 5 for /bin/app stores /bin and a terminator and answers 5; a full copy answers the
        // length without the terminator.
        wide.resize(size - 1);
        std::wmemcpy(fileName, wide.c_str(), wide.size() + 1);
        SetLastError(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        return size;
    }
    std::wmemcpy(fileName, wide.c_str(), wide.size() + 1);
    return static_cast<DWORD>(wide.size());
}

// Neither this call nor the next changes anything: this one just tests for null, and FreeLibrary
// unloads nothing.
BOOL DisableThreadLibraryCalls(HMODULE module) { return module ? TRUE : FALSE; }
BOOL FreeLibrary(HMODULE) { return TRUE; }

namespace dalk::win {
HMODULE ModuleFromAddress(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}
}  // namespace dalk::win
