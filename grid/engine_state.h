// What the grid object and the band share of the legacy engine's process-wide state: the
// lock that serialises every engine run, the two name directories, slot 32 of the grid I/O
// call table (the engine's temporary-name call), the engine workspace, and the remap state
// of a reclassification under way (kept per thread so that two reclassifications on two
// threads cannot see each other's remap).
#pragma once

#include "platform/com/com.h"
#include "platform/legacy/dravis/gridio_slots.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct IWorkspace;
struct IVUProgressor;

namespace dalk::analysis {

// A path buffer of the legacy libraries: 260 bytes with the terminator.
inline constexpr size_t kLegacyPathBytes = 260;

// Every engine run of a grid or band statement, the set-up commands of its analysis window
// included, holds this lock; it is recursive so that a statement's own callbacks may run
// further engine work. It is taken inside the objects' named process mutexes and outside
// the INFO-directory mutexes that the engine's INFO hooks take.
std::recursive_mutex& EngineMutex();

// A process-wide directory buffer of 260 narrow characters.
class NameDirectory {
public:
    virtual ~NameDirectory() = default;
    // False and the old text kept when the path does not fit (260 bytes or more).
    virtual bool Set(std::string_view path);
    virtual std::string Get() const;

private:
    mutable std::mutex m_lock;
    std::string m_text;
};

// The directory in which the engine's INFO name hook (slot 0) makes names: the short path of
// the last output workspace of a grid.
NameDirectory& GridNameDirectory();
// The short path of the band's output workspace, where its temporary-name callback puts the
// engine's temporary rasters.
NameDirectory& BandNameDirectory();

// Slot 32 holds `entry` for the life of the scope and its previous entry afterwards.
class TempNameSlotScope {
public:
    explicit TempNameSlotScope(GRIDIO_TempNameFn entry);
    ~TempNameSlotScope();
    TempNameSlotScope(const TempNameSlotScope&) = delete;
    TempNameSlotScope& operator=(const TempNameSlotScope&) = delete;
    GRIDIO_TempNameFn Previous() const noexcept { return m_previous; }

private:
    GRIDIO_TempNameFn m_previous = nullptr;
};

// Points the engine at a workspace and gives the previous one back when the scope ends.
class EngineWorkspaceScope {
public:
    EngineWorkspaceScope() = default;
    ~EngineWorkspaceScope();
    EngineWorkspaceScope(const EngineWorkspaceScope&) = delete;
    EngineWorkspaceScope& operator=(const EngineWorkspaceScope&) = delete;
    // The workspace's path becomes the engine workspace. E_INVALIDARG for a path that does
    // not fit the engine's buffer; the engine is then left as it was.
    HRESULT Enter(IWorkspace* workspace);

private:
    bool m_entered = false;
    std::string m_previous;
};

// The remap state of the reclassification under way on this thread.
struct RemapState {
    ComPtr<IUnknown> nestedRemap;  // the remap, held while set
    bool nestedRemapNoData = false;
    std::vector<std::wstring> lookupLabels;  // the code labels of the last table remap
};
RemapState& ThreadRemapState();

// The remap files of an object's statements, deleted once the statements that read them have
// run and, at the latest, with the object (grid/remap_ops.cpp).
class TempFileList {
public:
    TempFileList() = default;
    TempFileList(const TempFileList&) = delete;
    TempFileList& operator=(const TempFileList&) = delete;
    ~TempFileList() { DeleteAll(); }
    void Add(std::wstring path) { m_files.push_back(std::move(path)); }
    void DeleteAll();
    const std::vector<std::wstring>& Files() const { return m_files; }

private:
    std::vector<std::wstring> m_files;
};

}  // namespace dalk::analysis

// Makes the engine workspace the workspace's path and leaves the previous one in buffer
// (260 bytes) for dsetC. E_POINTER for a null workspace or buffer, E_INVALIDARG for a path
// of 260 bytes or more.
HRESULT GRID_SetGridnEngineWorkspace(IWorkspace* workspace, char* buffer);
