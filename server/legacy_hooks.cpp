// The hook slots that the first class request fills in the legacy call tables. Each row
// names the hook of the code that owns it; a row stays null (and its slot untouched)
// until that code is part of the library.
#include "server/module.h"

#include "engine/vu_progressor.h"

namespace dalk::server {

const std::vector<HookRow>& ModuleHookRows() {
    using enum LegacyTable;
    using enum HookRule;
    static const std::vector<HookRow> rows = [] {
        std::vector<HookRow> list = {
            {GridEngine, 34, nullptr, WhenEmpty, true},  // SetEngineWorkspacePath
            {GridIo, 18, nullptr, WhenEmpty, true},      // GridMsgHookArgString
            {GridIo, 19, nullptr, WhenEmpty, true},      // GridMsgHookArgInt
            {GridIo, 20, nullptr, WhenEmpty, true},      // GridMsgHookArgFloat
            {GridIo, 21, nullptr, WhenEmpty, true},      // GridMsgHookArgDouble
            {GridIo, 22, nullptr, WhenEmpty, true},      // GridMsgHookArgumentError
            {GridIo, 25, nullptr, WhenEmpty, true},      // GridMsgHookSyntaxError
            {GridIo, 26, nullptr, WhenEmpty, true},      // GridMsgHookErrorText
            {GridIo, 29, nullptr, WhenEmpty, true},      // GridMsgHookCommandError
            {GridIo, 30, nullptr, WhenEmpty, true},      // GridMsgHookIoError
            {GridIo, 23, nullptr, WhenEmpty, true},      // GridMsgHookWarning
            {GridIo, 27, nullptr, WhenEmpty, true},      // GridMsgHookWarningText
            {GridIo, 24, nullptr, WhenEmpty, true},      // GridMsgHookInfo
            {GridIo, 28, nullptr, WhenEmpty, true},      // GridMsgHookInfoText
            {GridIo, 31, nullptr, WhenEmpty, true},      // GridMsgHookSetPrefix
            {GridIo, 1, CALL_AsFunction(&LegacyProgressCallback), WhenEmpty, false},
            {GridIo, 0, nullptr, WhenEmpty, false},      // GenerateInfoName
        };
        // The INFO-table callbacks, 2 to 17 and 33, replace whatever is there:
        // InfoOpen, InfoDefine, InfoClose, InfoExists, InfoErase, InfoRenameFile,
        // InfoTempName, InfoFieldInfo, InfoAddItem, InfoDropItem, InfoCopyGrid, InfoCopy,
        // InfoCreate, InfoExternal, InfoKill, InfoRename, then InfoArc at 33.
        for (int32_t index = 2; index <= 17; ++index) list.push_back({GridIo, index, nullptr, Always, false});
        list.push_back({GridIo, 33, nullptr, Always, false});
        return list;
    }();
    return rows;
}

}  // namespace dalk::server
