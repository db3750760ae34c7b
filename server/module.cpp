/*
 * Runs the library's life cycle and its COM entry points on one shared ModuleState. Loading
 * records the module handle and registers the class provider; the costly work waits for a request.
 * PreparedModule then fills the class map, and GetClassObject runs the legacy startup once, builds
 * the index, finds the row and asks its factory for the interface. Unloading withdraws the
 * provider before it shuts the legacy libraries down and releases the factories.
 */
#include "server/module.h"

#include "platform/com/class_registry.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/fendal/fendal.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/tolvek/resources.h"
#include "platform/win/debug_output.h"
#include "platform/win/module.h"
#include "server/class_factory.h"
#include "server/unknown.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

namespace dalk::server {
namespace {

CALL_Table* TableOf(LegacyTable table) { return table == LegacyTable::GridIo ? GRIDIO_Call() : GRIDENG_Call(); }

// Rows are applied in list order. A WhenEmpty row leaves a slot that already has a function alone,
// and then sets neither flag; the flags record that the tables now point into this library, which
// CanUnloadNow checks.
void FillHookSlots(ModuleState& state) {
    for (const HookRow& row : state.hookRows) {
        if (!row.hook) continue;
        CALL_Table* table = TableOf(row.table);
        if (row.rule == HookRule::WhenEmpty && CALL_GetCall(table, row.index)) continue;
        CALL_SetCall(table, row.index, row.hook);
        state.slotsWritten.store(true);
        if (row.setsHooksInstalled) state.hooksInstalled.store(true);
    }
}

// Starts base, feature, grid I/O and grid engine in order; the first failure stops them.
bool StartLegacyLibraries() {
    if (!baseinitNoExceptionC()) return false;
    if (!featinitC()) return false;
    if (!gridioinitC()) return false;
    if (!gridenginitC(5)) return false;
    return true;
}

void FailFast() { std::abort(); }

}  // namespace

// Hooks and data callbacks go in first, so the slots are already filled when the legacy libraries
// start. A failed start is recorded and logged, not returned: the class request that triggered it
// goes on.
void RunLegacyStartup(ModuleState& state) {
    FillHookSlots(state);
    if (state.installDataCallbacks && state.installDataCallbacks()) state.slotsWritten.store(true);

    // The legacy libraries may set the numeric locale; put back what was in force. Only
    // the name is read here: the library itself never switches the locale.
    std::string savedLocale;
    // The name is copied because a later setlocale call may overwrite the string it returned.
    if (const char* name = std::setlocale(LC_NUMERIC, nullptr)) savedLocale = name;

    if (!StartLegacyLibraries()) {
        state.legacyStartFailed.store(true);
        OutputDebugStringW(kLegacyStartFailedText);
    }
    grideng2initC();  // second stage, whatever the first gave

    const char* now = std::setlocale(LC_NUMERIC, nullptr);
    // Nothing is restored if the first query gave no name or the locale is unchanged.
    if (!savedLocale.empty() && (!now || savedLocale != now)) std::setlocale(LC_NUMERIC, savedLocale.c_str());
}

void BuildClassMapIndex(ModuleState& state) {
    // Double-checked: the acquire load pairs with the store at the end, so a thread that sees true
    // also sees the finished index. The second test, under the lock, stops a waiting thread from
    // building it again.
    if (state.indexBuilt.load(std::memory_order_acquire)) return;
    YbAutoLock guard(state.lock);
    if (state.indexBuilt.load(std::memory_order_relaxed)) return;
    try {
        uint32_t rows = 0, singletons = 0;
        for (ClassObjectMapEntry* row = state.map; row && row->pclsid; ++row) {
            ++rows;
            if (row->singleton) ++singletons;
        }
        std::vector<ClassObjectMapEntry*> singletonRows;
        singletonRows.reserve(singletons);
        ClsidIndex index;
        bool hashIndex = rows > 5;
        if (hashIndex) {
            // The capacity is the smallest power of two that is at least twice the row count: 18
            // rows give 36, rounded up to 64. The power of two lets a mask replace the modulo, and
            // the table stays at most half full, so probing finds an empty slot.
            auto capacity = static_cast<uint32_t>(std::lround(std::pow(2.0, std::ceil(std::log2(2.0 * rows)))));
            if (capacity < 16) capacity = 16;
            index.slots.assign(capacity, nullptr);
        }
        for (ClassObjectMapEntry* row = state.map; row && row->pclsid; ++row) {
            if (row->singleton) singletonRows.push_back(row);
            if (!hashIndex || row->categoryRow) continue;
            ++index.count;
            auto capacity = static_cast<uint32_t>(index.slots.size());
            // With 64 slots, GridMessage (Data1 ending in 2D) has home 45. VUSymbolTable (ending
            // in 6D) also maps to 45 and moves on to 46.
            uint32_t home = row->pclsid->Data1 & (capacity - 1);
            for (uint32_t probe = 0; probe < capacity; ++probe) {
                uint32_t slot = (home + probe) & (capacity - 1);
                if (!index.slots[slot]) {
                    index.slots[slot] = row;
                    break;
                }
            }
        }
        // Results are built in locals and moved in only here, so an allocation failure leaves no
        // half-built index behind.
        state.singletonRows = std::move(singletonRows);
        state.index = std::move(index);
        state.hashIndex = hashIndex;
        state.indexBuilt.store(true, std::memory_order_seq_cst);
    } catch (const std::bad_alloc&) {
        // Left unbuilt: lookups walk the map and the next call tries again.
    }
}

// Category rows are not found by either route. The linear walk serves small maps and an index that
// could not be built.
ClassObjectMapEntry* FindClassRow(ModuleState& state, REFCLSID clsid) {
    if (state.indexBuilt.load(std::memory_order_acquire) && state.hashIndex) {
        const auto& slots = state.index.slots;
        auto capacity = static_cast<uint32_t>(slots.size());
        uint32_t home = clsid.Data1 & (capacity - 1);
        for (uint32_t probe = 0; probe < capacity; ++probe) {
            ClassObjectMapEntry* row = slots[(home + probe) & (capacity - 1)];
            // Rows are not removed from the index, so an empty slot proves that the class is
            // absent.
            if (!row) return nullptr;
            if (*row->pclsid == clsid) return row;
        }
        return nullptr;
    }
    for (ClassObjectMapEntry* row = state.map; row && row->pclsid; ++row)
        if (*row->pclsid == clsid && !row->categoryRow) return row;
    return nullptr;
}

HRESULT GetClassObject(ModuleState& state, REFCLSID clsid, REFIID riid, void** ppv) {
    BOOL pending = FALSE;
    // One thread gets pending set and runs the startup; others arriving meanwhile block here until
    // InitOnceComplete.
    if (!InitOnceBeginInitialize(&state.initOnce, 0, &pending, nullptr)) FailFast();
    if (pending) {
        RunLegacyStartup(state);
        if (!InitOnceComplete(&state.initOnce, 0, nullptr)) std::abort();
    }
    BuildClassMapIndex(state);
    ClassObjectMapEntry* row = FindClassRow(state, clsid);
    // An unknown class is reported before a null ppv is. By now the startup has run even for an
    // unknown class.
    if (!row) return CLASS_E_CLASSNOTAVAILABLE;
    if (!ppv) return E_POINTER;
    if (!row->factory) return E_OUTOFMEMORY;
    return row->factory->QueryInterface(riid, ppv);
}

HRESULT CanUnloadNow(ModuleState& state) {
    // Our functions in the legacy tables pin the library for the life of the process.
    if (state.hooksInstalled.load() || state.slotsWritten.load()) return S_FALSE;
    BuildClassMapIndex(state);
    // Singletons are asked to let go before the live objects are counted, since an instance they
    // hold could keep the count above zero. With the index unbuilt the list is empty and none are
    // asked.
    for (ClassObjectMapEntry* row : state.singletonRows) {
        if (!row->factory) continue;
        ISingleton* singleton = nullptr;
        if (SUCCEEDED(row->factory->QueryInterface(uuidof<ISingleton>(), reinterpret_cast<void**>(&singleton))) && singleton) {
            singleton->ReleaseThreadInstance();
            singleton->Release();
        }
    }
    return LiveObjectCount() > 0 ? S_FALSE : S_OK;
}

BOOL ProcessAttach(ModuleState& state, HINSTANCE module) {
    DisableThreadLibraryCalls(module);
    state.module = module;
    HINSTANCE resources = DALKLocale::LoadLocalizedRes(module);
    state.resourceModule = resources ? resources : module;
    return TRUE;
}

// Ends the libraries in the reverse of their starting order, second stage first.
void ProcessDetach(ModuleState& state) {
    grideng2endC();
    gridengendC(5);
    gridioendC();
    featendC();
    baseendC();
    // When no localised resources were loaded, resourceModule is the library's own handle, which
    // must not be freed here.
    if (state.resourceModule && state.resourceModule != state.module) FreeLibrary(state.resourceModule);
}

// Static initialisers in legacy_hooks.cpp already call this to chain their callbacks, so the state
// is created on first call and not as a namespace-scope object.
ModuleState& Module() {
    static ModuleState* state = [] {
        auto* s = new ModuleState;  // outlives static destruction: detach runs late
        s->hookRows = ModuleHookRows();
        return s;
    }();
    return *state;
}

ModuleState& PreparedModule() {
    // The map is filled on the first request, once every class registered its factory.
    static std::once_flag filled;
    std::call_once(filled, [] { Module().map = ClassObjectMap(); });
    return Module();
}

}  // namespace dalk::server

extern "C" {

// Uses Module and not PreparedModule: at load time some classes may not have registered their
// factories yet, and filling the map would miss them.
BOOL DllMain(HINSTANCE module, DWORD reason, void*) {
    using namespace dalk::server;
    if (reason == DLL_PROCESS_ATTACH) return ProcessAttach(Module(), module);
    if (reason == DLL_PROCESS_DETACH) ProcessDetach(Module());
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    return dalk::server::GetClassObject(dalk::server::PreparedModule(), clsid, riid, ppv);
}

HRESULT DllCanUnloadNow() { return dalk::server::CanUnloadNow(dalk::server::PreparedModule()); }

}  // extern "C"

namespace {

const char s_moduleAnchor = 0;  // an address inside this library

// The loader's attach and detach, as Windows calls DllMain for a DLL.
__attribute__((constructor)) void LibraryLoaded() {
    // Attach comes before the provider is registered, so a class request finds the module handles
    // set.
    DllMain(dalk::win::ModuleFromAddress(&s_moduleAnchor), DLL_PROCESS_ATTACH, nullptr);
    dalk::com::RegisterClassProvider(&DllGetClassObject);
}

__attribute__((destructor)) void LibraryUnloading() {
    dalk::com::UnregisterClassProvider(&DllGetClassObject);
    DllMain(dalk::server::Module().module, DLL_PROCESS_DETACH, nullptr);
    dalk::ClearClassObjectMap();
}

}  // namespace
