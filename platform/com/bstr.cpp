/*
 * Allocates each string as one malloc block with a header before the text, so the length is found
 * by stepping back from the pointer and the text may hold embedded nulls. Blocks are made by
 * SysAllocStringLen through Allocate, and SysFreeString steps back to the block's start to free
 * it. A pointer from elsewhere must not reach the functions that read the header.
 */
#include "platform/com/bstr.h"

#include "platform/com/utf16.h"

#include <cstdlib>
#include <cwchar>
#include <limits>

namespace {
// Layout: [uint32 reserved][uint32 length in wchar_t][text][L'\0']; the BSTR points at text.
struct BstrHeader {
    uint32_t reserved;
    uint32_t length;
};
static_assert(sizeof(BstrHeader) == 8);

BstrHeader* HeaderOf(BSTR text) { return reinterpret_cast<BstrHeader*>(text) - 1; }

BSTR Allocate(UINT length) noexcept {
    // Largest length whose header, text and terminator together fit in 32 bits; with a 4-byte
    // wchar_t it is (4294967295 - 8) / 4 - 1 = 1073741820.
    constexpr size_t kMax = (std::numeric_limits<uint32_t>::max() - sizeof(BstrHeader)) / sizeof(wchar_t) - 1;
    if (length > kMax) return nullptr;
    void* block = std::malloc(sizeof(BstrHeader) + (static_cast<size_t>(length) + 1) * sizeof(wchar_t));
    if (!block) return nullptr;
    auto* header = static_cast<BstrHeader*>(block);
    header->reserved = 0;
    header->length = length;
    auto text = reinterpret_cast<BSTR>(header + 1);
    text[length] = L'\0';
    return text;
}
}  // namespace

BSTR SysAllocString(LPCOLESTR text) noexcept {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) noexcept {
    BSTR out = Allocate(len);
    if (!out) return nullptr;
    if (text) std::wmemcpy(out, text, len);
    else std::wmemset(out, L'\0', len);
    return out;
}

void SysFreeString(BSTR text) noexcept {
    if (text) std::free(HeaderOf(text));
}

UINT SysStringLen(BSTR text) noexcept { return text ? HeaderOf(text)->length : 0; }

UINT SysStringByteLen(BSTR text) noexcept {
    if (!text) return 0;
    return static_cast<UINT>(dalk::Utf16ByteLength(std::wstring_view(text, HeaderOf(text)->length)));
}

BOOL SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT len) noexcept {
    if (!target) return FALSE;
    // text may point into *target: copy before freeing.
    BSTR copy = SysAllocStringLen(text, len);
    // On failure the old string is untouched and still belongs to the caller.
    if (!copy) return FALSE;
    SysFreeString(*target);
    *target = copy;
    return TRUE;
}

BOOL SysReAllocString(BSTR* target, LPCOLESTR text) noexcept {
    if (!target) return FALSE;
    if (!text) { SysFreeString(*target); *target = nullptr; return TRUE; }
    return SysReAllocStringLen(target, text, static_cast<UINT>(std::wcslen(text)));
}

namespace dalk {
BSTR CopyBstr(BSTR text) noexcept {
    // Copies by stored length, so text after an embedded null survives.
    return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}
}  // namespace dalk
