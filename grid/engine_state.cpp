/*
 * Guards and restores the process-wide state of the legacy engine: its lock, the directories for
 * INFO names, the temporary-name slot and the current workspace. The two scope classes save the
 * former value, put in a new one and give the old one back on destruction, so nested scopes must
 * end in reverse order. Remap state is kept per thread instead.
 */
#include "grid/engine_state.h"

#include "engine/info_name.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/pramlet/pramlet.h"

#include <cstring>

namespace dalk::analysis {

std::recursive_mutex& EngineMutex() {
    // Recursive, so a thread that already holds the engine may lock it again in a nested call.
    static std::recursive_mutex lock;
    return lock;
}

bool NameDirectory::Set(std::string_view path) {
    // The longest path accepted is one byte short of the limit, which leaves room for the
    // terminating null; a refused path keeps the former text.
    if (path.size() >= kLegacyPathBytes) return false;
    std::lock_guard<std::mutex> hold(m_lock);
    m_text.assign(path);
    return true;
}

std::string NameDirectory::Get() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_text;
}

namespace {

// The grid's directory is the buffer the INFO name hook reads.
class InfoNameDirectory final : public NameDirectory {
public:
    // The view need not end in a null, so it is copied to a string first.
    bool Set(std::string_view path) override { return SetInfoNameWorkspace(std::string(path).c_str()); }
    std::string Get() const override { return CopyInfoNameWorkspace(); }
};

}  // namespace

NameDirectory& GridNameDirectory() {
    static InfoNameDirectory directory;
    return directory;
}

NameDirectory& BandNameDirectory() {
    static NameDirectory directory;
    return directory;
}

TempNameSlotScope::TempNameSlotScope(GRIDIO_TempNameFn entry) {
    m_previous = GridIoSlot<dravis_slots::kTempName>();
    CALL_SetCall(GRIDIO_Call(), dravis_slots::kTempName, CALL_AsFunction(entry));
}

TempNameSlotScope::~TempNameSlotScope() {
    CALL_SetCall(GRIDIO_Call(), dravis_slots::kTempName, CALL_AsFunction(m_previous));
}

EngineWorkspaceScope::~EngineWorkspaceScope() {
    if (m_entered) dsetC(m_previous.c_str());
}

HRESULT EngineWorkspaceScope::Enter(IWorkspace* workspace) {
    // A second Enter would overwrite the workspace that the destructor has to restore.
    if (m_entered) return E_UNEXPECTED;
    char buffer[kLegacyPathBytes] = {};
    HRESULT hr = GRID_SetGridnEngineWorkspace(workspace, buffer);
    if (FAILED(hr)) return hr;
    m_previous.assign(buffer);
    m_entered = true;
    return S_OK;
}

RemapState& ThreadRemapState() {
    thread_local RemapState state;
    return state;
}

}  // namespace dalk::analysis

HRESULT GRID_SetGridnEngineWorkspace(IWorkspace* workspace, char* buffer) {
    if (!workspace || !buffer) return E_POINTER;
    std::wstring path;
    HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace, path);
    if (FAILED(hr)) return hr;
    // The limit applies to UTF-8 bytes, so a path with accented letters reaches it with fewer
    // characters.
    const std::string narrow = dalk::WideToUtf8(path);
    if (narrow.size() >= dalk::analysis::kLegacyPathBytes) return E_INVALIDARG;
    // The previous workspace is asked for its length first: one that does not fit the
    // buffer could not be given back, so the engine is left alone.
    std::memset(buffer, 0, dalk::analysis::kLegacyPathBytes);
    if (dgetC(buffer, static_cast<int32_t>(dalk::analysis::kLegacyPathBytes)) >=
        static_cast<int32_t>(dalk::analysis::kLegacyPathBytes))
        return E_INVALIDARG;
    dsetC(narrow.c_str());
    return S_OK;
}
