// What the grid object and the band differ in where they share an algorithm: identity,
// lock names, the name directory, the entry slot 32 holds while a statement runs, and the
// functions whose extent is never snapped. The statement core reads these; everything else
// of the twins is one code.
#pragma once

#include "grid/engine_state.h"
#include "grid/slot_defaults.h"
#include "platform/com/types.h"
#include "platform/misc/analysis_operands.h"
#include "platform/pramlet/symbol_object.h"
#include "server/class_map.h"

namespace dalk::analysis {

// The inner raster band's class of the host's raster model.
inline constexpr CLSID kClsidInnerBand = ParseGuid("{0DE74EDC-C8F3-401C-891C-4BB25CD3422B}");

// Messages about the object's own state carry this result.
inline constexpr HRESULT kStateMessageResult = static_cast<HRESULT>(0x80041098);

// The band's temporary-name callback (slot 32 while a band statement runs).
extern "C" int32_t GridIoNameCallback(char* name);

struct GridTraits {
    using Operand = IGrid;
    using OperandArg = IGrid;  // what the builders take
    using DatasetArg = IUnknown;  // what the dataset calls take
    using Slots = GridSlotDefaults;
    // A null workspace given to putref_Workspace.
    static constexpr HRESULT kNullWorkspace = E_FAIL;
    // Function1 closes its text also without options.
    static constexpr bool kFunction1AlwaysEnds = true;
    static constexpr const CLSID& kClsid = dalk::kClsidDalkGrid;
    static constexpr const wchar_t* kClassName = L"DalkGrid";
    static constexpr const wchar_t* kProcessLockFormat = L"Velkor_ProcessLock93_%d";
    static constexpr const wchar_t* kWaitLockFormat = L"Velkor_ProcessWait93_%d";
    static constexpr const wchar_t* kConversionLockFormat = L"Velkor93_%d";
    static NameDirectory& Directory() { return GridNameDirectory(); }
    // The grid's statements run with slot 32 empty.
    static GRIDIO_TempNameFn TempNameEntry() { return nullptr; }
    // Table, feature and file outputs keep their extent unsnapped.
    static constexpr bool kSnapsOutputFunctions = false;
    // A window that cannot be made or projected is left as it is.
    static constexpr bool kPassesWindowFailures = false;
    // The window follows the settings alone: no working environment of its own.
    static constexpr bool kHasWorkingEnvironment = false;
};

struct BandTraits {
    using Operand = IVUBand;
    using OperandArg = IVUSymbol;
    using DatasetArg = IVUSymbol;
    using Slots = BandSlotDefaults;
    static constexpr HRESULT kNullWorkspace = E_POINTER;
    static constexpr bool kFunction1AlwaysEnds = false;
    static constexpr const CLSID& kClsid = dalk::kClsidVUBand;
    static constexpr const wchar_t* kClassName = L"VUBand";
    static constexpr const wchar_t* kProcessLockFormat = L"Velkor_ProcessLock10x_%d";
    static constexpr const wchar_t* kWaitLockFormat = L"Velkor_ProcessWait10x_%d";
    static constexpr const wchar_t* kConversionLockFormat = L"Velkor10x_%d";
    static NameDirectory& Directory() { return BandNameDirectory(); }
    static GRIDIO_TempNameFn TempNameEntry() { return &GridIoNameCallback; }
    static constexpr bool kSnapsOutputFunctions = true;
    static constexpr bool kPassesWindowFailures = true;
    // The band works under a copy of its environment, which takes precedence for the window;
    // an explicit cell size is read from the environment in its carrier's units.
    static constexpr bool kHasWorkingEnvironment = true;
};

}  // namespace dalk::analysis
