/*
 * Writes and removes the registry entries of the classes listed in a class map. The exported dalk
 * functions pass the map to RegisterClassRows or UnregisterClassRows, which walk it row by row and
 * stop at the first failure, leaving the rows already handled as they are. A category row goes to
 * the component categories manager; a class row first has its old entries removed and then gets
 * its CLSID key, ProgID keys and categories. Key creation and opening go through the mapped
 * helpers, which may rewrite a path under SOFTWARE\DALK and retry under the current user.
 */
#include "server/registration.h"

#include "platform/com/memory.h"
#include "platform/com/progid.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/resources.h"
#include "platform/win/module.h"
#include "server/module.h"

#include <cwchar>
#include <cwctype>
#include <string>
#include <algorithm>
#include <functional>
#include <new>
#include <vector>

namespace dalk::server {
namespace {

constexpr REGSAM kCreateAccess = KEY_READ | KEY_WRITE;  // 0x2001F
constexpr LCID kCategoryLocale = 1033;

// Closes a key on every path out.
class RegKey {
public:
    RegKey() = default;
    // Copying is disabled because two objects holding the same handle would both close it.
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { Close(); }
    // Closes a key already held before giving out the address, so reusing the object does not leak
    // the earlier handle.
    HKEY* Out() { Close(); return &m_key; }
    HKEY Get() const { return m_key; }
    void Close() {
        if (m_key) RegCloseKey(m_key);
        m_key = nullptr;
    }
private:
    HKEY m_key = nullptr;
};

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::towlower(static_cast<wint_t>(text[i])) != std::towlower(static_cast<wint_t>(prefix[i]))) return false;
    return true;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

// The 256 extra characters leave room for 255 inserted ones and the terminator. A longer insertion
// makes MapDalkRegistryPath fall back to the given path, so the buffer ends up with a usable
// string either way.
std::wstring Mapped(const wchar_t* path, bool* rewritten) {
    std::wstring text = path ? path : L"";
    std::vector<wchar_t> buffer(text.size() + 256);
    *rewritten = MapDalkRegistryPath(text.c_str(), buffer.data(), buffer.size());
    return std::wstring(buffer.data());
}

// The registry expects a size in bytes that includes the terminator: "Both" is passed as 5
// characters times sizeof(wchar_t). A null name sets the key's default value.
bool SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Creates parent\subPath and sets its default value.
bool CreateWithDefault(HKEY parent, const std::wstring& subPath, const std::wstring& value) {
    RegKey key;
    if (CreateMappedRegKey(parent, subPath.c_str(), key.Out(), nullptr) != ERROR_SUCCESS) return false;
    return SetText(key.Get(), nullptr, value);
}

// A model other than 1 or 2, zero included, is registered as "Apartment".
const wchar_t* ThreadingModelText(ULONG model) {
    switch (model) {
        case 1: return L"Free";
        case 2: return L"Both";
        default: return L"Apartment";
    }
}

// Creates a manager for one action and releases it afterwards, so the action must not keep the
// pointer. The result is the action's own code, or the creation failure when the action was not
// run.
HRESULT WithCategoryManager(const std::function<HRESULT(ICatRegister*)>& action) {
    dalk::win::EnsureSystemClassesRegistered();
    ICatRegister* manager = nullptr;
    HRESULT hr = YbCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL, uuidof<ICatRegister>(),
                                  reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) return hr;
    // Covers a creation that reports success but leaves the pointer null.
    if (!manager) return E_FAIL;
    hr = action(manager);
    manager->Release();
    return hr;
}

// Steps 2 to 10 of one class row; the failure code of the first failing step.
HRESULT RegisterClassRow(const ClassObjectMapEntry& row, HMODULE module) {
    std::wstring className = row.className;
    // For a class named "Foo" this gives "dalkOstrelin.Foo" as the version-independent name and
    // "dalkOstrelin.Foo.1" as the versioned one.
    std::wstring viProgId = std::wstring(kLibraryName) + L"." + className;
    std::wstring progId = viProgId + L".1";
    // Clears an earlier registration so that stale subkeys do not survive. The result is ignored:
    // a failed removal does not stop the new registration.
    UnregisterComClass(viProgId.c_str(), *row.pclsid);

    wchar_t clsidText[40];
    if (!FormatClsidText(*row.pclsid, clsidText, 40)) return SELFREG_E_CLASS;
    std::wstring clsidKey = std::wstring(L"CLSID\\") + clsidText;

    {
        // The braces around each group of keys close the handles before the next group starts.
        RegKey classKey, serverKey;
        if (CreateMappedRegKey(HKEY_CLASSES_ROOT, clsidKey.c_str(), classKey.Out(), nullptr) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
        if (!SetText(classKey.Get(), nullptr, viProgId)) return SELFREG_E_CLASS;
        if (CreateMappedRegKey(classKey.Get(), L"InprocServer32", serverKey.Out(), nullptr) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
        wchar_t modulePath[MAX_PATH + 1];
        // On truncation GetModuleFileNameW returns the size it was given, so a length of MAX_PATH
        // is refused along with 0; a shortened path would register a file that cannot be loaded.
        DWORD length = GetModuleFileNameW(module, modulePath, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) return SELFREG_E_CLASS;
        if (!SetText(serverKey.Get(), nullptr, modulePath)) return SELFREG_E_CLASS;
        if (!SetText(serverKey.Get(), L"ThreadingModel", ThreadingModelText(row.threadingModel))) return SELFREG_E_CLASS;
    }
    {
        RegKey viKey;
        if (CreateMappedRegKey(HKEY_CLASSES_ROOT, viProgId.c_str(), viKey.Out(), nullptr) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
        if (!SetText(viKey.Get(), nullptr, viProgId)) return SELFREG_E_CLASS;
        // CLSID leads from the name to the class, and CurVer leads from the version-independent
        // name to the versioned one.
        if (!CreateWithDefault(viKey.Get(), L"CLSID", clsidText)) return SELFREG_E_CLASS;
        if (!CreateWithDefault(viKey.Get(), L"CurVer", progId)) return SELFREG_E_CLASS;
    }
    {
        RegKey versionedKey;
        if (CreateMappedRegKey(HKEY_CLASSES_ROOT, progId.c_str(), versionedKey.Out(), nullptr) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
        if (!SetText(versionedKey.Get(), nullptr, viProgId)) return SELFREG_E_CLASS;
        if (!CreateWithDefault(versionedKey.Get(), L"CLSID", clsidText)) return SELFREG_E_CLASS;
    }
    {
        RegKey classKey;
        // The key exists from the first group; creating it again just opens it and keeps its
        // values.
        if (CreateMappedRegKey(HKEY_CLASSES_ROOT, clsidKey.c_str(), classKey.Out(), nullptr) != ERROR_SUCCESS)
            return SELFREG_E_CLASS;
        wchar_t typeLibText[40];
        FormatClsidText(kTypeLibId, typeLibText, 40);
        if (!CreateWithDefault(classKey.Get(), L"VersionIndependentProgID", viProgId) ||
            !CreateWithDefault(classKey.Get(), L"ProgID", progId) ||
            !CreateWithDefault(classKey.Get(), L"TypeLib", typeLibText))
            return SELFREG_E_CLASS;
    }
    // The automation category is added to every class row, whatever its own list holds. A failure
    // here returns SELFREG_E_CLASS, while one in the row's list returns E_FAIL; null entries in
    // that list are skipped.
    if (FAILED(RegisterClassCategories(*row.pclsid, kCatidAutomationObjects))) return SELFREG_E_CLASS;
    for (const CATID* category : row.categories)
        if (category && FAILED(RegisterClassCategories(*row.pclsid, *category))) return E_FAIL;

    if (row.errorLookupService) {
        wchar_t serviceText[40];
        if (!FormatClsidText(*row.errorLookupService, serviceText, 40)) return E_FAIL;
        std::wstring serviceProgId = L"Error Lookup Service";
        LPOLESTR text = nullptr;
        // The service's registered ProgID is preferred, and the fixed text stays when the lookup
        // fails. CoTaskMemFree accepts null, so the call below needs no test.
        if (SUCCEEDED(ProgIDFromCLSID(*row.errorLookupService, &text)) && text) serviceProgId = text;
        CoTaskMemFree(text);
        if (!CreateWithDefault(HKEY_CLASSES_ROOT, clsidKey + L"\\ExtendedErrors\\" + serviceText, serviceProgId))
            return E_FAIL;
    }
    return S_OK;
}

}  // namespace

int FormatClsidText(const CLSID& clsid, wchar_t* out, size_t outChars) {
    // The text has 38 characters, 32 hex digits, 4 hyphens and 2 braces, so 39 is the smallest
    // buffer that also holds the terminator.
    if (!out || outChars < 39) return 0;
    int written = std::swprintf(out, outChars, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                                static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0],
                                clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5],
                                clsid.Data4[6], clsid.Data4[7]);
    return written > 0 ? written : 0;
}

// With product "P" and version "1.0", "SOFTWARE\DALK\Key" becomes "SOFTWARE\DALK\P1.0\Key", or
// "SOFTWARE\DALK\P\Key" when the installation uses versioned registry keys. On a false result out
// receives the given path, so callers can use the buffer without looking at the result.
bool MapDalkRegistryPath(const wchar_t* path, wchar_t* out, size_t outChars) {
    std::wstring given = path ? path : L"";
    auto copyOut = [&](const std::wstring& text) {
        if (!out || outChars == 0) return;
        // Cuts the text to fit and keeps one place for the terminator; a null or zero-length
        // buffer is left alone.
        size_t chars = std::min(text.size(), outChars - 1);
        std::wmemcpy(out, text.c_str(), chars);
        out[chars] = L'\0';
    };
    std::wstring prefix = (!given.empty() && given[0] == L'\\') ? L"\\SOFTWARE\\DALK" : L"SOFTWARE\\DALK";
    if (!StartsWithNoCase(given, prefix)) {
        copyOut(given);
        return false;
    }
    String product, version, folder;
    std::wstring installation;
    if (SUCCEEDED(DALKSxS::GetCurrentInstallation(&product, &version, &folder))) {
        installation = DALKSxS::InstallUsesVersionedRegKeys() ? std::wstring(product.c_str())
                                                              : std::wstring(product.c_str()) + version.c_str();
    }
    // Takes the prefix from the given path rather than from the constant, which preserves the
    // caller's upper and lower case.
    std::wstring result = given.substr(0, prefix.size());
    if (!installation.empty()) result += L"\\" + installation;
    result += given.substr(prefix.size());
    // Without a known installation nothing was inserted and the two texts are equal, which counts
    // as not rewritten. A result that would not fit is dropped whole instead of being cut, since a
    // shortened path would name another key.
    if (EqualNoCase(result, given) || result.size() + 1 > outChars) {
        copyOut(given);
        return false;
    }
    copyOut(result);
    return true;
}

LONG CreateMappedRegKey(HKEY parent, const wchar_t* subPath, HKEY* key, DWORD* disposition) {
    bool rewritten = false;
    std::wstring path = Mapped(subPath, &rewritten);
    LONG result = RegCreateKeyExW(parent, path.c_str(), 0, const_cast<LPWSTR>(L""), REG_OPTION_NON_VOLATILE,
                                  kCreateAccess, nullptr, key, disposition);
    // The retry under the current user needs both a local-machine parent and a rewritten path; in
    // other cases the first error is returned. Paths such as "CLSID\..." under HKEY_CLASSES_ROOT
    // therefore get a single try.
    if (result != ERROR_SUCCESS && parent == HKEY_LOCAL_MACHINE && rewritten)
        result = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, const_cast<LPWSTR>(L""), REG_OPTION_NON_VOLATILE,
                                 kCreateAccess, nullptr, key, disposition);
    return result;
}

// Follows the same mapping and fallback as CreateMappedRegKey, but a missing key is an error here
// and is not created.
LONG OpenMappedRegKey(HKEY parent, const wchar_t* subPath, HKEY* key) {
    bool rewritten = false;
    std::wstring path = Mapped(subPath, &rewritten);
    LONG result = RegOpenKeyExW(parent, path.c_str(), 0, KEY_ALL_ACCESS, key);
    if (result != ERROR_SUCCESS && parent == HKEY_LOCAL_MACHINE && rewritten)
        result = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, key);
    return result;
}

// Works depth first, because RegDeleteKeyW refuses a key that still has subkeys. Returns false
// when the key cannot be opened, which includes a key that does not exist.
bool DeleteRegistryTree(HKEY parent, const wchar_t* subPath) {
    {
        RegKey key;
        if (OpenMappedRegKey(parent, subPath, key.Out()) != ERROR_SUCCESS) return false;
        for (;;) {
            wchar_t name[MAX_PATH + 1];
            DWORD chars = MAX_PATH + 1;
            // Index 0 is read every time because deleting a child moves the next one into its
            // place; a rising index would skip children. The loop must end when a child cannot be
            // deleted, or it would meet the same name forever.
            if (RegEnumKeyExW(key.Get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            if (!DeleteRegistryTree(key.Get(), name)) break;
        }
    }
    bool rewritten = false;
    std::wstring path = Mapped(subPath, &rewritten);
    LONG result = RegDeleteKeyW(parent, path.c_str());
    if (result != ERROR_SUCCESS && parent == HKEY_LOCAL_MACHINE && rewritten)
        result = RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    return result == ERROR_SUCCESS;
}

bool UnregisterComClass(const wchar_t* nameOrProgId, const CLSID& clsid) {
    std::wstring name = nameOrProgId ? nameOrProgId : L"";
    size_t dot = name.find(L'.');
    // Accepts both forms used in this code: "dalkOstrelin.Foo" from RegisterClassRow is reduced to
    // "Foo", and a bare "Foo" from UnregisterClassRows stays as it is.
    std::wstring classPart = dot == std::wstring::npos ? name : name.substr(dot + 1);

    LPOLESTR registered = nullptr;
    // The lookup has to come before the deletions, since it reads the CLSID entries removed below.
    // Its text supplies the library part, so "dalkOstrelin.Foo.1" yields "dalkOstrelin".
    if (FAILED(ProgIDFromCLSID(clsid, &registered)) || !registered) return true;  // nothing registered
    std::wstring progId = registered;
    CoTaskMemFree(registered);
    std::wstring libraryPart = progId.substr(0, progId.find(L'.'));

    wchar_t clsidText[40];
    if (!FormatClsidText(clsid, clsidText, 40)) return false;
    {
        RegKey clsidRoot;
        if (OpenMappedRegKey(HKEY_CLASSES_ROOT, L"CLSID", clsidRoot.Out()) != ERROR_SUCCESS) return false;
        if (!DeleteRegistryTree(clsidRoot.Get(), clsidText)) return false;
    }
    std::wstring viProgId = libraryPart + L"." + classPart;
    bool result = DeleteRegistryTree(HKEY_CLASSES_ROOT, viProgId.c_str());
    // The versioned key is tried only after the version-independent one is gone, and true needs
    // both deletions to succeed.
    if (result) result = DeleteRegistryTree(HKEY_CLASSES_ROOT, (viProgId + L".1").c_str());
    return result;
}

HRESULT RegisterClassCategories(const CLSID& clsid, const CATID& catid) {
    return WithCategoryManager([&](ICatRegister* manager) {
        // The manager takes a non-const pointer to an array, so a local copy serves as an array of
        // one.
        CATID category = catid;
        return manager->RegisterClassImplCategories(clsid, 1, &category);
    });
}

HRESULT UnregisterClassCategories(const CLSID& clsid, const CATID& catid) {
    return WithCategoryManager([&](ICatRegister* manager) {
        CATID category = catid;
        return manager->UnRegisterClassImplCategories(clsid, 1, &category);
    });
}

HRESULT RegisterClassRows(const ClassObjectMapEntry* map, HMODULE module) {
    HRESULT hr = S_OK;
    // A row without a class name ends the map, so each map needs such a closing row. A null or
    // empty map gives S_OK.
    for (const ClassObjectMapEntry* row = map; row && row->className; ++row) {
        if (row->categoryRow) {
            // In a category row className holds the description and the first category entry the
            // identifier; GUID_NULL stands in when that entry is null.
            hr = WithCategoryManager([&](ICatRegister* manager) {
                CATEGORYINFO info{};
                info.catid = row->categories[0] ? *row->categories[0] : GUID_NULL;
                info.lcid = kCategoryLocale;
                // The structure starts zeroed and at most 127 characters are copied, so a longer
                // description is cut and still terminated.
                std::wcsncpy(info.szDescription, row->className, 127);
                return manager->RegisterCategories(1, &info);
            });
        } else {
            hr = RegisterClassRow(*row, module);
        }
        if (FAILED(hr)) return hr;
    }
    return hr;
}

HRESULT UnregisterClassRows(const ClassObjectMapEntry* map) {
    HRESULT hr = S_OK;
    for (const ClassObjectMapEntry* row = map; row && row->className; ++row) {
        if (row->categoryRow) {
            hr = WithCategoryManager([&](ICatRegister* manager) {
                CATID category = row->categories[0] ? *row->categories[0] : GUID_NULL;
                return manager->UnRegisterCategories(1, &category);
            });
            if (FAILED(hr)) return hr;
            continue;
        }
        // The row's categories are removed while the CLSID key still exists; UnregisterComClass
        // then deletes that key with its subtree.
        for (const CATID* category : row->categories)
            if (category && FAILED(UnregisterClassCategories(*row->pclsid, *category))) return E_FAIL;
        if (!UnregisterComClass(row->className, *row->pclsid)) return SELFREG_E_CLASS;
        hr = S_OK;
    }
    return hr;
}

}  // namespace dalk::server

extern "C" {

HRESULT DllRegisterServer() { return S_OK; }
HRESULT DllUnregisterServer() { return S_OK; }

HRESULT dalkDllRegisterServer() {
    // Exceptions must not cross the C interface, so memory exhaustion becomes E_OUTOFMEMORY and
    // anything else E_FAIL.
    try {
        return dalk::server::RegisterClassRows(dalk::ClassObjectMap(), dalk::server::Module().module);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT dalkDllUnregisterServer() {
    try {
        return dalk::server::UnregisterClassRows(dalk::ClassObjectMap());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // extern "C"
