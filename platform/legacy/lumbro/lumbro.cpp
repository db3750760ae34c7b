#include "platform/legacy/lumbro/lumbro.h"

#include "platform/legacy/legacy_log.h"

namespace dalk::legacy { void BreakSignal(); }

extern "C" {

CALL_Function CALL_GetCall(CALL_Table* table, int32_t index) {
    if (!table || index < 0 || index >= CALL_TableSize) return nullptr;
    return table->slots[index].load(std::memory_order_acquire);
}

int32_t CALL_SetCall(CALL_Table* table, int32_t index, CALL_Function function) {
    if (!table || index < 0 || index >= CALL_TableSize) return -1;
    table->slots[index].store(function, std::memory_order_release);
    return 0;
}

CALL_Table* PROJECT_Call() {
    static CALL_Table table{"PROJECT_Call", {}};
    return &table;
}

int32_t baseinitNoExceptionC() { return dalk::legacy::StartResult("baseinitNoExceptionC"); }
void baseendC() { dalk::legacy::Record("baseendC"); }
void brksigC() { dalk::legacy::BreakSignal(); }

}  // extern "C"
