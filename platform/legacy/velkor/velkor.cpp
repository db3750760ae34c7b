/*
 * Exports the engine's C entry points: the start and end calls only log through the legacy log,
 * while GridEval logs its statement and then runs it through the evaluator.
 */
#include "platform/legacy/velkor/velkor.h"

#include "platform/legacy/legacy_log.h"
#include "platform/legacy/velkor/eval/runner.h"

#include <string>

extern "C" {

CALL_Table* GRIDENG_Call() {
    // The static table is built on the first call and shared by later ones; callers must not free
    // it.
    static CALL_Table table{"GRIDENG_Call", {}};
    return &table;
}

CALL_Table* GRIDENG_FEATIO_Call() {
    static CALL_Table table{"GRIDENG_FEATIO_Call", {}};
    return &table;
}

int32_t gridenginitC(int32_t level) {
    return dalk::legacy::StartResult("gridenginitC(" + std::to_string(level) + ")");
}
void gridengendC(int32_t level) { dalk::legacy::Record("gridengendC(" + std::to_string(level) + ")"); }
int32_t grideng2initC() { return dalk::legacy::StartResult("grideng2initC"); }
void grideng2endC() { dalk::legacy::Record("grideng2endC"); }

int32_t GridEval(const char* statement, int32_t, int32_t) {
    try {
        dalk::legacy::Record(std::string("GridEval ") + (statement ? statement : ""));
    } catch (...) {
        // the record is for tests; a statement never fails for it
    }
    // Null is passed on as it came; only the log text replaces it with an empty string.
    return dalk::eval::RunStatement(statement);
}

}  // extern "C"
