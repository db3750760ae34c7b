// The library's face towards the COM host and the legacy engine: process attach and
// detach, class lookup by CLSID, the one-time start of the legacy libraries on the first
// class request (with the filling of the legacy call tables), and the answer whether the
// library may be unloaded. The exported entry points act on the module's own state;
// tests drive the same logic on a state of their own.
#pragma once

#include "platform/com/types.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/tolvek/sync.h"
#include "platform/win/initonce.h"
#include "server/class_map.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

extern "C" {
BOOL DllMain(HINSTANCE module, DWORD reason, void* reserved);
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow();
}

namespace dalk::server {

enum class LegacyTable { GridIo, GridEngine };
enum class HookRule { WhenEmpty, Always };

// One hook slot the start-up fills. A row whose hook is null (its code is not built yet)
// is skipped and leaves the slot as it is.
struct HookRow {
    LegacyTable table;
    int32_t index;
    CALL_Function hook;
    HookRule rule;
    bool setsHooksInstalled;
};

// The module's hook rows, in the order they are filled.
const std::vector<HookRow>& ModuleHookRows();

// Open-addressing index of map rows by CLSID; home slot = Data1 & (capacity - 1).
struct ClsidIndex {
    std::vector<ClassObjectMapEntry*> slots;
    uint32_t count = 0;
};

struct ModuleState {
    HINSTANCE module = nullptr;
    HINSTANCE resourceModule = nullptr;
    std::atomic<bool> hooksInstalled{false};   // a "sets the flag" slot was filled by us
    std::atomic<bool> slotsWritten{false};     // any slot of a legacy table was written by us
    std::atomic<bool> legacyStartFailed{false};
    INIT_ONCE initOnce;
    YbCriticalSection lock{3500};
    std::atomic<bool> indexBuilt{false};
    bool hashIndex = true;
    std::vector<ClassObjectMapEntry*> singletonRows;
    ClsidIndex index;

    // What the state acts on; the module's own state uses the real map and rows.
    ClassObjectMapEntry* map = nullptr;
    std::vector<HookRow> hookRows;
    // Installs the data callbacks of the legacy tables; true when it wrote a slot.
    bool (*installDataCallbacks)() = nullptr;
};

// The module's own state; PreparedModule also fills its map (the entry points use it).
ModuleState& Module();
ModuleState& PreparedModule();

// The logic of the entry points, on any state.
BOOL ProcessAttach(ModuleState& state, HINSTANCE module);
void ProcessDetach(ModuleState& state);
HRESULT GetClassObject(ModuleState& state, REFCLSID clsid, REFIID riid, void** ppv);
HRESULT CanUnloadNow(ModuleState& state);
void BuildClassMapIndex(ModuleState& state);
// The one-time initialisation: hooks, data callbacks, legacy start. Runs once per state.
void RunLegacyStartup(ModuleState& state);
// Finds a row by CLSID (index or walk); null when none.
ClassObjectMapEntry* FindClassRow(ModuleState& state, REFCLSID clsid);

// The text written when a legacy library fails to start.
inline constexpr const wchar_t* kLegacyStartFailedText = L"Failed to initialize Kelvane libraries\n";

}  // namespace dalk::server
