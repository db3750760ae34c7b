#include "callbacks/info_table_hooks.h"

#include "callbacks/legacy_conventions.h"
#include "callbacks/callback_frame.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/clsids.h"
#include "platform/host/services.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/fendal/info_files.h"
#include "platform/legacy/fendal/info_tables.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/pramlet/info_mutex.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/string816.h"
#include "platform/tolvek/sync.h"
#include "server/class_map.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace dalk {
namespace {

using callbacks::ThreadObject;
using callbacks::Guard;
using namespace legacy_result;

ComPtr<IVUTableIOCallbacks> ManagerTableIo() { return ThreadObject<IVUTableIOCallbacks>(kClsidVUCallbackManager); }

std::atomic<TableIoSource> s_tableIoSource{&ManagerTableIo};

ComPtr<IVUTableIOCallbacks> TableIo() { return s_tableIoSource.load()(); }


// ---- the INFO lock ----

class InfoLock {
public:
    explicit InfoLock(const std::string& folder)
        : m_name(InfoLockName(folder.c_str())), m_mutex(FALSE, m_name.c_str(), nullptr) {
        if (m_mutex.IsValid()) m_hold.emplace(m_mutex);
    }
    bool Held() const { return m_hold.has_value(); }

private:
    std::wstring m_name;
    YbMutex m_mutex;
    std::optional<YbAutoLock> m_hold;
};

// Calls the legacy routine holding the INFO lock of the folder; the failure code when the
// lock cannot be made.
template <class Fn>
int32_t UnderLock(const char* folder, int32_t failure, Fn&& call) {
    return Guard(failure, [&] {
        InfoLock lock(folder ? folder : "");
        return lock.Held() ? call() : failure;
    });
}

constexpr size_t kNameBuffer = 260;

// The INFO directory of a full table name: the name normalised by the base library and
// split by infarcC. Empty when the name does not fit its 260-byte buffers.
std::string InfoDirectoryOf(const char* name) {
    if (!name || std::strlen(name) >= kNameBuffer) return {};
    char raw[kNameBuffer], normal[kNameBuffer], directory[kNameBuffer], scratch[9];
    std::strcpy(raw, name);
    if (anameC(raw, normal, 0) != 0) return {};
    if (infarcC(normal, directory, scratch, raw) != 0) return {};
    return directory;
}

// Copy grid, copy INFO and rename: the target's and the source's folder are both held.
// Two callbacks that meet on the same pair of folders in opposite directions would each
// wait for the other's second lock, so the pair is always taken in one order (by lock
// name); one folder is taken twice, which the lock allows its owner.
template <class Fn>
int32_t UnderTwoLocks(const char* source, const char* target, Fn&& call) {
    return Guard(-1, [&] {
        const std::string targetFolder = InfoDirectoryOf(target);
        const std::string sourceFolder = InfoDirectoryOf(source);
        if (targetFolder.empty() || sourceFolder.empty()) return -1;
        const int32_t length = static_cast<int32_t>(std::max(targetFolder.size(), sourceFolder.size()));
        const bool same = strincmp(sourceFolder.c_str(), targetFolder.c_str(), length) == 0;
        const std::string& second = same ? targetFolder : sourceFolder;
        const bool targetFirst = same || InfoLockName(targetFolder.c_str()) <= InfoLockName(second.c_str());
        InfoLock first(targetFirst ? targetFolder : second);
        InfoLock other(targetFirst ? second : targetFolder);
        return first.Held() && other.Held() ? call() : -1;
    });
}

// ---- symbols behind INFO names ----

struct Resolved {
    LONG kind = 0;
    LONG id = 0;
    LONG index = -1;
};

Resolved ResolveId(LONG id) {
    Resolved answer;
    answer.id = id;
    auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
    auto rasters = ThreadObject<IVURasterSymbolTable>(kClsidVUSymbolTable);
    auto symbols = ThreadObject<IVUSymbolTable>(kClsidVUSymbolTable);
    if (!tables || !rasters || !symbols) return answer;
    BString name;
    tables->GetSymbolNameFromId(id, &name);
    if (!name.c_str() || !*name.c_str()) {
        name = BString();
        rasters->GetSymbolNameFromId(id, &name);
    }
    if (!name.c_str() || !*name.c_str()) return answer;
    LONG kind = 0, index = -1;
    symbols->Find(name, &kind, &index);
    answer.kind = kind;
    answer.index = index;
    return answer;
}

// An INFO name read as a number by the host's number formatter; a name that is no number
// (or none a symbol id could be) names no symbol.
Resolved ResolveInfoTable(const char* name) {
    if (!name) return {};
    ComPtr<INumberFormat> format = ThreadObject<INumberFormat>(host::CLSID_NumberFormat);
    double value = 0;
    if (!format || FAILED(format->StringToValue(BString(name), &value)) || !std::isfinite(value) ||
        value <= -2147483649.0 || value >= 2147483648.0)
        return {};
    return ResolveId(static_cast<LONG>(std::trunc(value)));
}

// Handles the callbacks open for table symbols. The symbol keeps the handle's address
// as its table handle, so the handle lives on (per thread, by table id, replaced when that
// id is opened again); its descriptor is given back at once, as nothing reads it after
// the open.
std::map<LONG, std::unique_ptr<ValueTableHandle>>& OpenHandles() {
    thread_local std::map<LONG, std::unique_ptr<ValueTableHandle>> handles;
    return handles;
}

// Frees the descriptor of a handle through the table I/O without closing its table
// symbol (a handle whose table id is no table id closes nothing but its descriptor).
void ReleaseDescriptor(IVUTableIOCallbacks* io, ValueTableHandle& handle) {
    if (!handle.descriptor) return;
    ValueTableHandle copy = handle;
    copy.tableId = -1;
    io->CloseValueTable(&copy);
    handle.descriptor = nullptr;
}

// Opens the value table of a symbol into a kept handle; null when the open fails.
ValueTableHandle* OpenKept(IVUTableIOCallbacks* io, const char* name, LONG mode) {
    auto handle = std::make_unique<ValueTableHandle>();
    *handle = {};
    const HRESULT hr = io->OpenValueTable(BString(name), mode, handle.get());
    ReleaseDescriptor(io, *handle);
    if (hr != S_OK) return nullptr;
    auto& kept = OpenHandles()[handle->tableId];
    kept = std::move(handle);
    return kept.get();
}

std::string Narrow(const String& text) { return String816Helper::convert(text.c_str()); }

Resolved SymbolOf(const char* name) noexcept {
    try {
        return ResolveInfoTable(name);
    } catch (...) {
        return {};
    }
}

Resolved SymbolOfId(LONG id) noexcept {
    try {
        return ResolveId(id);
    } catch (...) {
        return {};
    }
}

}  // namespace

std::wstring InfoLockName(const char* folder) {
    std::wstring name;
    const String816 wide(folder ? folder : "");
    if (FAILED(GEOUTIL_GetWorkspaceForMutex(wide.wide(), name, nullptr))) return L"INFO_Workspace:";
    return name;
}

TableIoSource SetInfoTableIoSource(TableIoSource source) {
    return s_tableIoSource.exchange(source ? source : &ManagerTableIo);
}

namespace {
std::mutex s_enginePathLock;
char s_enginePath[kEngineFilePathChars] = {};
}  // namespace

std::string EngineWorkspacePath() {
    std::lock_guard<std::mutex> hold(s_enginePathLock);
    return s_enginePath;
}

}  // namespace dalk

using namespace dalk;

extern "C" {

int32_t InfoOpenCallback(const char* name, const char* path, int64_t argument, int32_t mode, int32_t* channel,
                         int32_t* rowCount, int32_t* recordLength) {
    const Resolved symbol = SymbolOf(name);
    if (symbol.index >= 0) {
        return Guard(-1, [&] {
            ComPtr<IVUTableIOCallbacks> io = TableIo();
            ValueTableHandle* handle = io ? OpenKept(io.Get(), name, mode) : nullptr;
            if (!handle) return -1;
            if (channel) *channel = handle->tableId;
            if (rowCount) *rowCount = handle->rowCount;
            if (recordLength) *recordLength = handle->recordLength;
            return 0;
        });
    }
    return UnderLock(path, -1, [&] { return infopnC(name, path, argument, mode, channel, rowCount, recordLength); });
}

int32_t InfoDefineCallback(const char* name, const char* path, int32_t flag, int32_t templateId, int32_t* tableId) {
    const Resolved symbol = SymbolOf(name);
    if (symbol.index >= 0) {
        return Guard(-1, [&] {
            ComPtr<IVUTableIOCallbacks> io = TableIo();
            return ZeroStatus(io ? io->DefineInfoTable(BString(name), templateId, tableId) : E_FAIL);
        });
    }
    return Guard(-1, [&] {
        const std::string shortPath =
            String816Helper::convert(GEOUTIL_GetShortenDataPath(String816(path ? path : "").wide()).c_str());
        return UnderLock(shortPath.c_str(), -1,
                         [&] { return infdefC(name, shortPath.c_str(), flag, templateId, tableId); });
    });
}

int32_t InfoCloseCallback(int32_t channel) {
    return Guard(0, [&] {
        if (SymbolOfId(channel).index >= 0) return 0;   // a symbol is not closed here
        infclsC(channel);
        return 0;
    });
}

int32_t InfoExistsCallback(const char* name, const char* path, int32_t flag) {
    if (SymbolOf(name).index >= 0) {
        return Guard(-1, [&] {
            ComPtr<IVUTableIOCallbacks> io = TableIo();
            LONG exists = 0;
            const HRESULT hr = io ? io->InfoTableExists(BString(name), &exists) : E_FAIL;
            return GuardedValue(hr, exists);
        });
    }
    return UnderLock(path, -1, [&] { return infexfC(name, path, flag); });
}

int32_t InfoEraseCallback(const char* name, const char* path, int32_t flag, int32_t a4) {
    return UnderLock(path, -1, [&] { return infersC(name, path, flag, a4); });
}

int32_t InfoRenameFileCallback(const char* name, const char* newName, const char* path, int32_t replace) {
    return UnderLock(path, -1, [&] { return infrnfC(name, newName, path, replace); });
}

void InfoTempNameCallback(const char* path, const char* stem, char* name) {
    const int32_t done = UnderLock(path, -1, [&] {
        inftmpC(path, stem, name);
        return 0;
    });
    if (done != 0 && name) name[0] = '\0';
}

int32_t InfoFieldInfoCallback(int32_t channel, const char* item, int32_t* definition) {
    return infftiC(channel, item, definition);
}

int32_t InfoAddItemCallback(const char* name, const char* path, int32_t flag, const char* item,
                            const int32_t* definition, const char* text) {
    const Resolved symbol = SymbolOf(name);
    if (symbol.index >= 0 && symbol.kind == kSymbolTable) {
        return Guard(-1, [&] {
            ComPtr<IVUTableIOCallbacks> io = TableIo();
            return ZeroStatus(io ? io->AddInfoItem(symbol.id, BString(item), BString(text), reinterpret_cast<const ItemDefinition*>(definition)) : E_FAIL);
        });
    }
    if (symbol.index >= 0 && symbol.kind == kSymbolRaster) {
        return Guard(-1, [&] {
            ComPtr<IVUTableIOCallbacks> io = TableIo();
            auto tables = ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable);
            if (!io || !tables) return -1;
            // The table symbol the name gives, when there is one and it holds a handle.
            LONG tableIndex = -1;
            LONGLONG kept = 0;
            if (SUCCEEDED(tables->IndexFromIdText(BString(name), &tableIndex)) && tableIndex >= 0)
                tables->get_TableHandle(tableIndex, &kept);
            auto* handle = reinterpret_cast<ValueTableHandle*>(static_cast<intptr_t>(kept));
            if (!handle) handle = OpenKept(io.Get(), name, 2);
            if (!handle) return -1;
            return ZeroStatus(io->AddValueTableItem(handle, BString(item), BString(text), VARIANT_FALSE,
                                                     reinterpret_cast<const ItemDefinition*>(definition)));
        });
    }
    return UnderLock(path, -1, [&] { return additCC(name, path, flag, item, definition, text); });
}

int32_t InfoDropItemCallback(const char* name, const char* path, int32_t flag, const char* item) {
    return UnderLock(path, -1, [&] { return dropitCC(name, path, flag, item); });
}

int32_t InfoCopyGridCallback(const char* source, const char* target) {
    return UnderTwoLocks(source, target, [&] { return cpygrdC(source, target); });
}

int32_t InfoCopyCallback(const char* source, const char* target) {
    return UnderTwoLocks(source, target, [&] { return cpyinfC(source, target); });
}

int32_t InfoCreateCallback(const char* name) {
    return Guard(-1, [&] {
        auto symbols = ThreadObject<IVUSymbolTable>(kClsidVUSymbolTable);
        VARIANT_BOOL isTable = VARIANT_FALSE;
        if (symbols && name && SUCCEEDED(symbols->IsSymbolIdName(BString(name), kSymbolTable, &isTable)) &&
            isTable == VARIANT_TRUE)
            return 1;
        const std::string folder = Narrow(FileSystemPath(String816(name ? name : "").wide()).GetPath());
        return UnderLock(folder.c_str(), -1, [&] { return creiftC(name); });
    });
}

int32_t InfoExternalCallback(const char* name, const char* file, const char* path, int32_t flag) {
    return UnderLock(path, -1, [&] { return rextrnC(name, file, path, flag); });
}

int32_t InfoKillCallback(const char* name, int32_t flag) {
    return Guard(-1, [&] {
        const std::string folder = InfoDirectoryOf(name);
        if (folder.empty()) return -1;
        return UnderLock(folder.c_str(), -1, [&] { return klinfoC(name, flag); });
    });
}

int32_t InfoRenameCallback(const char* source, const char* target) {
    return UnderTwoLocks(source, target, [&] { return rninfoC(source, target); });
}

int32_t InfoArcCallback(const char* name, char* directory, char* flag, char* tableName) {
    return infarcC(name, directory, flag, tableName);
}

int32_t SetEngineWorkspacePath(const char* path) {
    std::lock_guard<std::mutex> hold(dalk::s_enginePathLock);
    dalk::s_enginePath[0] = '\0';
    if (!path) return EINVAL;
    const size_t length = std::strlen(path);
    if (length >= static_cast<size_t>(dalk::kEngineFilePathChars)) return ERANGE;
    std::memcpy(dalk::s_enginePath, path, length + 1);
    return 0;
}

}  // extern "C"
