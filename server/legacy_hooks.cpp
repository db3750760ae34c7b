// The hook slots that the first class request fills in the legacy call tables. Each row
// names the hook of the code that owns it; a row stays null (and its slot untouched)
// until that code is part of the library.
#include "server/module.h"

#include "callbacks/gridengine_callbacks.h"
#include "callbacks/info_table_hooks.h"
#include "callbacks/feature_io_callbacks.h"
#include "callbacks/symtbl_callbacks.h"
#include "callbacks/projection_compare.h"
#include "engine/grid_message.h"
#include "engine/info_name.h"
#include "engine/vu_progressor.h"

namespace dalk::server {

const std::vector<HookRow>& ModuleHookRows() {
    using enum LegacyTable;
    using enum HookRule;
    static const std::vector<HookRow> rows = [] {
        std::vector<HookRow> list = {
            {GridEngine, 34, CALL_AsFunction(&SetEngineWorkspacePath), WhenEmpty, true},
            {GridIo, 18, CALL_AsFunction(&GridMsgHookArgString), WhenEmpty, true},
            {GridIo, 19, CALL_AsFunction(&GridMsgHookArgInt), WhenEmpty, true},
            {GridIo, 20, CALL_AsFunction(&GridMsgHookArgFloat), WhenEmpty, true},
            {GridIo, 21, CALL_AsFunction(&GridMsgHookArgDouble), WhenEmpty, true},
            {GridIo, 22, CALL_AsFunction(&GridMsgHookArgumentError), WhenEmpty, true},
            {GridIo, 25, CALL_AsFunction(&GridMsgHookSyntaxError), WhenEmpty, true},
            {GridIo, 26, CALL_AsFunction(&GridMsgHookErrorText), WhenEmpty, true},
            {GridIo, 29, CALL_AsFunction(&GridMsgHookCommandError), WhenEmpty, true},
            {GridIo, 30, CALL_AsFunction(&GridMsgHookIoError), WhenEmpty, true},
            {GridIo, 23, CALL_AsFunction(&GridMsgHookWarning), WhenEmpty, true},
            {GridIo, 27, CALL_AsFunction(&GridMsgHookWarningText), WhenEmpty, true},
            {GridIo, 24, CALL_AsFunction(&GridMsgHookInfo), WhenEmpty, true},
            {GridIo, 28, CALL_AsFunction(&GridMsgHookInfoText), WhenEmpty, true},
            {GridIo, 31, CALL_AsFunction(&GridMsgHookSetPrefix), WhenEmpty, true},
            {GridIo, 1, CALL_AsFunction(&LegacyProgressCallback), WhenEmpty, false},
            {GridIo, 0, CALL_AsFunction(&GenerateInfoName), WhenEmpty, false},
            // The projection callbacks replace whatever is there.
            {GridEngine, 35, CALL_AsFunction(&GRIDENG_Callback53), Always, false},
            {GridEngine, 49, CALL_AsFunction(&GRIDENG_Callback49), Always, false},
            {GridEngine, 50, CALL_AsFunction(&GRIDENG_Callback50), Always, false},
            {GridEngine, 51, CALL_AsFunction(&GRIDENG_Callback51), Always, false},
            {GridEngine, 52, CALL_AsFunction(&GRIDENG_Callback52), Always, false},
            {GridEngine, 53, CALL_AsFunction(&GRIDENG_Callback53), Always, false},
            // The other grid-engine callbacks (55 to 59 are those of SYMTBL_Call 102 to 106).
            {GridEngine, 54, CALL_AsFunction(&GRIDENG_Callback54), Always, false},
            {GridEngine, 60, CALL_AsFunction(&GRIDENG_Callback60), Always, false},
            {GridEngine, 61, CALL_AsFunction(&GRIDENG_Callback61), Always, false},
            {GridEngine, 62, CALL_AsFunction(&GRIDENG_Callback62), Always, false},
            {GridEngine, 63, CALL_AsFunction(&GRIDENG_Callback63), Always, false},
            {GridEngine, 64, CALL_AsFunction(&GRIDENG_Callback64), Always, false},
            {GridEngine, 65, CALL_AsFunction(&GRIDENG_Callback65), Always, false},
            {GridEngine, 66, CALL_AsFunction(&GRIDENG_Callback66), Always, false},
            {GridEngine, 67, CALL_AsFunction(&GRIDENG_Callback67), Always, false},
            {GridEngine, 68, CALL_AsFunction(&GRIDENG_Callback68), Always, false},
            {GridEngine, 69, CALL_AsFunction(&GRIDENG_Callback69), Always, false},
        };
        // The INFO-table callbacks, 2 to 17 in index order and then 33, replace whatever is there.
        const CALL_Function info[] = {
            CALL_AsFunction(&InfoOpenCallback),     CALL_AsFunction(&InfoDefineCallback),
            CALL_AsFunction(&InfoCloseCallback),    CALL_AsFunction(&InfoExistsCallback),
            CALL_AsFunction(&InfoEraseCallback),    CALL_AsFunction(&InfoRenameFileCallback),
            CALL_AsFunction(&InfoTempNameCallback), CALL_AsFunction(&InfoFieldInfoCallback),
            CALL_AsFunction(&InfoAddItemCallback),  CALL_AsFunction(&InfoDropItemCallback),
            CALL_AsFunction(&InfoCopyGridCallback), CALL_AsFunction(&InfoCopyCallback),
            CALL_AsFunction(&InfoCreateCallback),   CALL_AsFunction(&InfoExternalCallback),
            CALL_AsFunction(&InfoKillCallback),     CALL_AsFunction(&InfoRenameCallback),
        };
        for (int32_t index = 2; index <= 17; ++index) list.push_back({GridIo, index, info[index - 2], Always, false});
        list.push_back({GridIo, 33, CALL_AsFunction(&InfoArcCallback), Always, false});
        return list;
    }();
    return rows;
}

// The data callbacks of SYMTBL_Call go in after the hook rows, once per process load.
namespace {
const bool s_dataCallbacks = [] {
    Module().installDataCallbacks = [] {
        InstallLegacyEngineHooks();
        return true;
    };
    return true;
}();
}  // namespace

// The feature I/O callbacks go in right after the data callbacks above (some of their
// slots share the functions of SYMTBL_Call slots).
namespace {
bool (*s_beforeFeatureIo)() = nullptr;
const bool s_featureIoCallbacks = [] {
    s_beforeFeatureIo = Module().installDataCallbacks;
    Module().installDataCallbacks = [] {
        if (s_beforeFeatureIo) s_beforeFeatureIo();
        InstallFeatureIoHooks();
        return true;
    };
    return true;
}();
}  // namespace

}  // namespace dalk::server
