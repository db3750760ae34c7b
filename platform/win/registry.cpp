/*
 * Keeps a registry in process memory: three root keys, each with a tree of nodes holding values
 * and child keys. The Reg functions take one shared lock, reject handles whose key was deleted,
 * and walk a backslash path from the handle's node. A handle shares ownership of its node, so a
 * deleted key stays in memory, marked as deleted, until its last handle is closed. The component
 * category manager in the second half stores its records through these same functions, and is
 * reached through a class factory that must first be registered as a class provider.
 */
#include "platform/win/registry.h"

#include <charconv>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <cwchar>
#include <new>

namespace {
constexpr DWORD MAX_KEY_CHARS = 261;

// Makes the map keys that give names their case-blind match. Lookups have to fold exactly as
// inserts did, so any new access to the maps must go through here too. towlower follows the
// process's C locale.
std::wstring Lower(const std::wstring& text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
}

// The bytes are kept exactly as the caller passed them, terminator included if it was counted. The
// name keeps the spelling of the latest write, while the map key is folded.
struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// A parent owns its children; the link back is a plain pointer. It stays valid for a node that is
// not marked deleted, because a key leaves the tree only when it has no children or when its whole
// subtree is marked first.
struct Node {
    std::wstring name;
    std::wstring path;  // full path from the root name
    Node* parent = nullptr;
    bool deleted = false;
    std::map<std::wstring, std::shared_ptr<Node>> children;  // keyed by lower-case name
    std::map<std::wstring, Value> values;                    // keyed by lower-case name
};

}  // namespace

// What an HKEY points to. Opening the same key twice gives two of these on one node, and each has
// to be closed by itself.
struct RegistryKey {
    std::shared_ptr<Node> node;
    bool predefined = false;
};

namespace {

// A local static is built on first use, so the lock is ready even for calls made during static
// initialisation. The mutex is not recursive: code that holds it must use helpers such as Find and
// not the Reg functions.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// Holds the predicate that can make key creation fail; empty means no forced failures. Read and
// replaced under Lock().
std::function<bool(const std::wstring&)>& CreateFailure() {
    static std::function<bool(const std::wstring&)> predicate;
    return predicate;
}

RegistryKey* MakeRoot(const wchar_t* name) {
    auto* key = new RegistryKey;  // the roots live for the whole process
    key->node = std::make_shared<Node>();
    key->node->name = name;
    key->node->path = name;
    key->predefined = true;
    return key;
}

// Splits "A\B\C" into its parts; empty parts (doubled or edge backslashes) are skipped.
std::vector<std::wstring> SplitPath(LPCWSTR subKey) {
    // A null or empty path gives no parts, which callers take as the key itself. "A\\B" with a
    // doubled backslash gives "A" and "B".
    std::vector<std::wstring> parts;
    if (!subKey) return parts;
    std::wstring current;
    for (const wchar_t* p = subKey; *p; ++p) {
        if (*p == L'\\') {
            // A moved-from string has no defined content, so it is cleared before it collects the
            // next part.
            if (!current.empty()) parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(*p);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// Call with the lock held, since deletion sets the flag under it. A handle that was already closed
// cannot be recognised here, because its memory is gone.
bool Usable(HKEY key) { return key && key->node && !key->node->deleted; }

// Without parts the answer is the starting node. The plain pointer is good only while the lock is
// held, so a handle that outlives the call needs Share.
Node* Find(Node* from, const std::vector<std::wstring>& parts) {
    Node* node = from;
    for (const std::wstring& part : parts) {
        auto it = node->children.find(Lower(part));
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node;
}

// Gets the owning pointer from the parent's map. A root has no parent and gives null, which is why
// callers with an empty path copy the handle's own pointer instead. The node must still be
// attached, or at() throws.
std::shared_ptr<Node> Share(Node* node) {
    if (!node->parent) return nullptr;
    return node->parent->children.at(Lower(node->name));
}

// Marks the whole subtree, so handles open on deeper keys stop working too.
void MarkDeleted(Node& node) {
    node.deleted = true;
    for (auto& [name, child] : node.children) MarkDeleted(*child);
}

// Takes each wchar_t as one complete code point and does not join surrogate pairs. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
std::string Utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Drops trailing NULs, so a value stored with or without its terminator reads the same. Bytes that
// do not fill a whole character are ignored. The type is not looked at; that is up to the caller.
std::wstring StringValue(const Value& value) {
    std::wstring text;
    size_t chars = value.data.size() / sizeof(wchar_t);
    text.resize(chars);
    if (chars) std::memcpy(text.data(), value.data.data(), chars * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// Writes the key's full path, then its values, then its child keys. The maps are sorted by folded
// name, so the same content gives the same text whatever order it was written in.
void DumpNode(const Node& node, std::string& out) {
    out += Utf8(node.path);
    out += '\n';
    for (const auto& [lower, value] : node.values) {
        out += "  ";
        // "@" stands for the unnamed default value.
        out += value.name.empty() ? std::string("@") : "\"" + Utf8(value.name) + "\"";
        out += " = ";
        // Only a REG_DWORD of the right size is printed as a number, in decimal; anything else is
        // shown as text.
        if (value.type == REG_DWORD && value.data.size() == sizeof(DWORD)) {
            DWORD number;
            std::memcpy(&number, value.data.data(), sizeof number);
            char digits[16];
            auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
            out += "dword:" + std::string(digits, end);
        } else {
            out += "\"" + Utf8(StringValue(value)) + "\"";
        }
        out += '\n';
    }
    for (const auto& [lower, child] : node.children) DumpNode(*child, out);
}

}  // namespace

// Set during static initialisation. An initialiser in another source file that runs earlier still
// sees null, which Usable rejects.
const HKEY HKEY_CLASSES_ROOT = MakeRoot(L"HKEY_CLASSES_ROOT");
const HKEY HKEY_CURRENT_USER = MakeRoot(L"HKEY_CURRENT_USER");
const HKEY HKEY_LOCAL_MACHINE = MakeRoot(L"HKEY_LOCAL_MACHINE");

// Opens the key, making any missing key along the path. The reserved, class, access and security
// arguments are ignored. The caller owns the new handle and gives it back with RegCloseKey.
LONG RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, void*, HKEY* result,
                     DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(Lock());
    if (!Usable(parent)) return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> parts = SplitPath(subKey);
    std::wstring fullPath = parent->node->path;
    for (const std::wstring& part : parts) fullPath += L"\\" + part;
    // Asked before any node is made, so a refusal leaves the tree unchanged; it is asked for
    // existing keys as well. The predicate runs under the lock and must not call registry
    // functions.
    if (CreateFailure() && CreateFailure()(fullPath)) return ERROR_ACCESS_DENIED;

    Node* node = parent->node.get();
    bool created = false;
    for (const std::wstring& part : parts) {
        // The index operator adds an empty slot for a missing name, which is filled at once. An
        // existing key keeps the spelling it was created with.
        auto& slot = node->children[Lower(part)];
        if (!slot) {
            slot = std::make_shared<Node>();
            slot->name = part;
            slot->path = node->path + L"\\" + part;
            slot->parent = node;
            created = true;
        } else {
            created = false;
        }
        node = slot.get();
    }
    auto* key = new RegistryKey;
    key->node = parts.empty() ? parent->node : Share(node);
    *result = key;
    // Tells about the last part of the path: with "A" present, creating "A\B" reports a new key,
    // and doing it again an opened one. An empty path reports an opened key.
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

// Unlike creation this adds nothing: one missing part anywhere in the path ends in
// ERROR_FILE_NOT_FOUND.
LONG RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD, REGSAM, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(Lock());
    if (!Usable(parent)) return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> parts = SplitPath(subKey);
    Node* node = Find(parent->node.get(), parts);
    if (!node) return ERROR_FILE_NOT_FOUND;
    auto* key = new RegistryKey;
    key->node = parts.empty() ? parent->node : Share(node);
    *result = key;
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    // The root handles are shared by the whole process, so closing one must leave it usable.
    if (key->predefined) return ERROR_SUCCESS;
    std::lock_guard guard(Lock());
    // Frees the handle only. The node stays as long as the tree or another handle holds it; for a
    // deleted key the last close frees it.
    delete key;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
    if (cbData && !data) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(Lock());
    if (!Usable(key)) return ERROR_INVALID_HANDLE;
    // A null name and an empty name both mean the default value.
    std::wstring valueName = name ? name : L"";
    // Adds the value or finds the existing one; name, type and data are then all replaced.
    Value& value = key->node->values[Lower(valueName)];
    value.name = valueName;
    value.type = type;
    value.data.assign(data, data + cbData);
    return ERROR_SUCCESS;
}

// With null data this only reports type and size, so a caller can ask for the size first and then
// fetch the bytes.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD*, DWORD* type, BYTE* data, DWORD* cbData) {
    if (data && !cbData) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(Lock());
    if (!Usable(key)) return ERROR_INVALID_HANDLE;
    auto it = key->node->values.find(Lower(name ? name : L""));
    if (it == key->node->values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& value = it->second;
    if (type) *type = value.type;
    auto size = static_cast<DWORD>(value.data.size());
    if (data) {
        // A 12-byte value and an 8-byte buffer give ERROR_MORE_DATA with the size set to 12. The
        // type is already filled in, but no data is copied.
        if (*cbData < size) {
            *cbData = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (size) std::memcpy(data, value.data.data(), size);
    }
    if (cbData) *cbData = size;
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) {
    std::lock_guard guard(Lock());
    if (!Usable(key)) return ERROR_INVALID_HANDLE;
    return key->node->values.erase(Lower(name ? name : L"")) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// The index counts children in the order of their folded names. Creating or deleting a key between
// calls shifts the positions, so a loop that deletes as it goes should keep asking for index 0.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD*, LPWSTR, DWORD*, void*) {
    if (!name || !nameChars) return ERROR_INVALID_PARAMETER;
    std::lock_guard guard(Lock());
    if (!Usable(key)) return ERROR_INVALID_HANDLE;
    auto& children = key->node->children;
    if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
    auto it = children.begin();
    std::advance(it, index);
    const std::wstring& childName = it->second->name;
    // The count includes the terminator on the way in but not on the way out: "Word" needs room
    // for 5 and answers 4. When the room is too small the count is left unchanged.
    if (childName.size() + 1 > *nameChars) return ERROR_MORE_DATA;
    std::wmemcpy(name, childName.c_str(), childName.size() + 1);
    *nameChars = static_cast<DWORD>(childName.size());
    return ERROR_SUCCESS;
}

LONG RegDeleteKeyW(HKEY parent, LPCWSTR subKey) {
    std::lock_guard guard(Lock());
    if (!Usable(parent)) return ERROR_INVALID_HANDLE;
    std::vector<std::wstring> parts = SplitPath(subKey);
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // a key cannot delete itself this way
    Node* node = Find(parent->node.get(), parts);
    if (!node) return ERROR_FILE_NOT_FOUND;
    // Only a key without children can be deleted; its values go with it.
    if (!node->children.empty()) return ERROR_ACCESS_DENIED;
    Node* owner = node->parent;
    // Must come before the erase, as Share looks the node up in its parent's map. It also keeps
    // the node alive until the function ends.
    std::shared_ptr<Node> keep = Share(node);
    // Handles still open on this key get ERROR_INVALID_HANDLE from now on.
    MarkDeleted(*node);
    owner->children.erase(Lower(node->name));
    return ERROR_SUCCESS;
}

// Reads a value as a number, and answers the default for a missing key or value, another type, or
// text that is not a number. It must not take the lock itself, because the functions it calls do.
int32_t GetRegInt(HKEY root, LPCWSTR subKey, LPCWSTR valueName, int32_t defaultValue) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return defaultValue;
    int32_t result = defaultValue;
    DWORD type = REG_NONE, size = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<BYTE> data(size);
        // The lock is free between the two queries. If the value has grown meanwhile, this one
        // fails and the default stands.
        if (RegQueryValueExW(key, valueName, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            if (type == REG_DWORD && size == sizeof(DWORD)) {
                DWORD number;
                std::memcpy(&number, data.data(), sizeof number);
                // The bits are kept, so a stored 0xFFFFFFFF comes back as -1.
                result = static_cast<int32_t>(number);
            } else if (type == REG_SZ) {
                Value text;
                text.data = data;
                std::string narrow = Utf8(StringValue(text));
                int32_t parsed = 0;
                auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), parsed);
                // The whole text has to be a decimal number: "12" gives 12, while "12x", " 12" and
                // "+12" leave the default.
                if (ec == std::errc() && end == narrow.data() + narrow.size() && !narrow.empty()) result = parsed;
            }
        }
    }
    RegCloseKey(key);
    return result;
}

namespace dalk::win {

// Looks the value up under a single lock without opening a handle. The output is written only on
// success, and may be null to test just for presence.
bool RegReadString(HKEY root, const std::wstring& subKey, const std::wstring& valueName, std::wstring* value) {
    std::lock_guard guard(Lock());
    if (!Usable(root)) return false;
    Node* node = Find(root->node.get(), SplitPath(subKey.c_str()));
    if (!node) return false;
    auto it = node->values.find(Lower(valueName));
    if (it == node->values.end() || it->second.type != REG_SZ) return false;
    if (value) *value = StringValue(it->second);
    return true;
}

// Gives an empty text when the key does not exist.
std::string RegistryDump(HKEY root, const std::wstring& subKey) {
    std::lock_guard guard(Lock());
    std::string out;
    if (!Usable(root)) return out;
    if (Node* node = Find(root->node.get(), SplitPath(subKey.c_str()))) DumpNode(*node, out);
    return out;
}

// Empties the three roots but keeps the root nodes, so the predefined handles go on working. The
// create-failure predicate stays set.
void RegistryClear() {
    std::lock_guard guard(Lock());
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        // Marking has to come before the clear: nodes held by open handles outlive it, and the
        // mark is what makes those handles unusable.
        for (auto& [name, child] : root->node->children) MarkDeleted(*child);
        root->node->children.clear();
        root->node->values.clear();
    }
}

// An empty function turns the forced failures off again.
void SetRegistryCreateFailure(std::function<bool(const std::wstring& fullPath)> predicate) {
    std::lock_guard guard(Lock());
    CreateFailure() = std::move(predicate);
}

}  // namespace dalk::win

// ---- component categories --------------------------------------------------------------
#include "platform/com/class_registry.h"
#include "platform/com/guid_text.h"

namespace {

// The size is in bytes and counts the terminator: "ab" with a four-byte wchar_t is stored as 12
// bytes.
LONG WriteText(HKEY key, LPCWSTR name, const std::wstring& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Asks only for the first child. A key that cannot be opened counts as having none.
bool KeyHasChildren(HKEY parent, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    wchar_t name[MAX_KEY_CHARS];
    DWORD chars = MAX_KEY_CHARS;
    bool any = RegEnumKeyExW(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return any;
}

// Records component categories under HKEY_CLASSES_ROOT. A category is a key under "Component
// Categories" with its description; a class's membership is a key below the class's own CLSID
// entry. The object has no state but its reference count and deletes itself, so it must be created
// with new.
class CategoryManager final : public ICatRegister {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == uuidof<IUnknown>() || riid == uuidof<ICatRegister>()) {
            *ppv = static_cast<ICatRegister*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refCount; }
    ULONG Release() override {
        // The count is taken into a local because the members are gone after the delete.
        ULONG count = --m_refCount;
        if (count == 0) delete this;
        return count;
    }

    // Stops at the first failure; categories written before it stay registered.
    HRESULT RegisterCategories(ULONG count, CATEGORYINFO* categories) override {
        if (count && !categories) return E_POINTER;
        for (ULONG index = 0; index < count; ++index) {
            std::wstring path = L"Component Categories\\" + dalk::GuidToString(categories[index].catid);
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                                nullptr) != ERROR_SUCCESS)
                return E_FAIL;
            wchar_t lcid[16];
            // The description's value name is the locale id in hexadecimal: 1033 becomes "409", so
            // one category can hold a description per locale.
            std::swprintf(lcid, 16, L"%x", static_cast<unsigned>(categories[index].lcid));
            // Reads at most 127 characters, so a description without a terminator does not run on.
            std::wstring description(categories[index].szDescription,
                                     wcsnlen(categories[index].szDescription, 127));
            LONG written = WriteText(key, lcid, description);
            // Closed before the result is tested, so a failed write does not leak the handle.
            RegCloseKey(key);
            if (written != ERROR_SUCCESS) return E_FAIL;
        }
        return S_OK;
    }
    HRESULT UnRegisterCategories(ULONG count, CATID* categories) override {
        if (count && !categories) return E_POINTER;
        for (ULONG index = 0; index < count; ++index) {
            std::wstring path = L"Component Categories\\" + dalk::GuidToString(categories[index]);
            // The result is ignored on purpose of the contract here: a category that was not
            // registered still ends in S_OK.
            RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
        }
        return S_OK;
    }
    HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* categories) override {
        return WriteClassCategories(clsid, count, categories, L"Implemented Categories");
    }
    HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* categories) override {
        return RemoveClassCategories(clsid, count, categories, L"Implemented Categories");
    }
    HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* categories) override {
        return WriteClassCategories(clsid, count, categories, L"Required Categories");
    }
    HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* categories) override {
        return RemoveClassCategories(clsid, count, categories, L"Required Categories");
    }

private:
    // The key's existence is the whole record, so no value is written. Creating it also makes the
    // missing keys above it, and registering twice changes nothing.
    static HRESULT WriteClassCategories(REFCLSID clsid, ULONG count, CATID* categories, const wchar_t* kind) {
        if (count && !categories) return E_POINTER;
        for (ULONG index = 0; index < count; ++index) {
            std::wstring path = L"CLSID\\" + dalk::GuidToString(clsid) + L"\\" + kind + L"\\" +
                                dalk::GuidToString(categories[index]);
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                                nullptr) != ERROR_SUCCESS)
                return E_FAIL;
            RegCloseKey(key);
        }
        return S_OK;
    }
    static HRESULT RemoveClassCategories(REFCLSID clsid, ULONG count, CATID* categories, const wchar_t* kind) {
        if (count && !categories) return E_POINTER;
        std::wstring parent = L"CLSID\\" + dalk::GuidToString(clsid) + L"\\" + kind;
        for (ULONG index = 0; index < count; ++index)
            RegDeleteKeyW(HKEY_CLASSES_ROOT, (parent + L"\\" + dalk::GuidToString(categories[index])).c_str());
        // Once the last category is gone, the key that grouped them is removed too. The class's
        // own key stays.
        if (!KeyHasChildren(HKEY_CLASSES_ROOT, parent)) RegDeleteKeyW(HKEY_CLASSES_ROOT, parent.c_str());
        return S_OK;
    }

    // Starts at one for the creator, who has to release it.
    std::atomic<ULONG> m_refCount{1};
};

// Makes category managers. The one instance is a static object, so its counts are fixed numbers
// and a Release never destroys it.
class CategoryManagerFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IClassFactory>()) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;  // static object: no count
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* manager = new (std::nothrow) CategoryManager;
        if (!manager) return E_OUTOFMEMORY;
        HRESULT hr = manager->QueryInterface(riid, ppv);
        // Drops the creator's reference. After a successful query the count goes from 2 to 1 and
        // the caller owns the object; after a failed one it goes from 1 to 0 and the object is
        // deleted.
        manager->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

CategoryManagerFactory s_categoryManagerFactory;

}  // namespace

namespace dalk::win {

// Class provider for the category manager alone. The interface asked for is one of the factory,
// not of the manager it creates.
HRESULT SystemClassGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (clsid != CLSID_StdComponentCategoriesMgr) return CLASS_E_CLASSNOTAVAILABLE;
    return s_categoryManagerFactory.QueryInterface(riid, ppv);
}

// May be called repeatedly and from several threads: the provider is registered once, and callers
// arriving meanwhile wait until that is done.
void EnsureSystemClassesRegistered() {
    static std::once_flag once;
    std::call_once(once, [] { dalk::com::RegisterClassProvider(&SystemClassGetClassObject); });
}

}  // namespace dalk::win
