/*
 * Exercises the legacy C calls one group at a time: setting and reading call-table slots, the
 * start functions with forced failures, and a statement run on a grid path that does not exist.
 * The fixture resets the legacy state around each test. The tests depend on this, since one
 * compares the whole call log and another expects the break count to begin at zero.
 */
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/fendal/fendal.h"
#include "platform/legacy/legacy_log.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/velkor.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

void First() {}
void Second() {}

class LegacyTest : public ::testing::Test {
protected:
    void SetUp() override { dalk::legacy::ResetForTests(); }
    void TearDown() override { dalk::legacy::ResetForTests(); }
};

TEST_F(LegacyTest, CallTablesAreSeparateArraysOfSlots) {
    CALL_Table* tables[] = {GRIDIO_Call(), SYMTBL_Call(), GRIDENG_Call(), GRIDENG_FEATIO_Call(), PROJECT_Call()};
    for (CALL_Table* table : tables) {
        EXPECT_EQ(CALL_GetCall(table, 34), nullptr) << table->name;
        EXPECT_EQ(CALL_SetCall(table, 34, &First), 0);
        EXPECT_EQ(CALL_GetCall(table, 34), &First);
    }
    // GRIDENG_Call already holds First in slot 34, so this also covers overwriting a used slot.
    EXPECT_EQ(CALL_SetCall(GRIDENG_Call(), 34, &Second), 0);
    EXPECT_EQ(CALL_GetCall(GRIDENG_Call(), 34), &Second);
    EXPECT_EQ(CALL_GetCall(GRIDIO_Call(), 34), &First);  // the other tables keep theirs
    EXPECT_EQ(GRIDIO_Call(), tables[0]);                  // one table per process

    EXPECT_EQ(CALL_SetCall(GRIDIO_Call(), -1, &First), -1);
    // CALL_TableSize is the first index past the end. Setting there returns -1 and reading gives
    // nullptr, as with a null table.
    EXPECT_EQ(CALL_SetCall(GRIDIO_Call(), CALL_TableSize, &First), -1);
    EXPECT_EQ(CALL_SetCall(nullptr, 0, &First), -1);
    EXPECT_EQ(CALL_GetCall(GRIDIO_Call(), CALL_TableSize), nullptr);
    EXPECT_EQ(CALL_GetCall(nullptr, 0), nullptr);
}

TEST_F(LegacyTest, StartFunctionsRecordAndFailOnRequest) {
    EXPECT_NE(baseinitNoExceptionC(), 0);
    dalk::legacy::SetStartFails("featinitC", true);
    EXPECT_EQ(featinitC(), 0);
    dalk::legacy::SetStartFails("gridenginitC", true);  // by name, whatever the level
    EXPECT_EQ(gridenginitC(5), 0);
    dalk::legacy::SetStartFails("featinitC", false);
    EXPECT_NE(featinitC(), 0);
    gridengendC(5);
    // The failed starts are in the log too, so a call is recorded whatever it returns, with its
    // level in brackets where it takes one.
    EXPECT_EQ(dalk::legacy::CallLog(), (std::vector<std::string>{"baseinitNoExceptionC", "featinitC", "gridenginitC(5)",
                                                                 "featinitC", "gridengendC(5)"}));
}

TEST_F(LegacyTest, BreakSignalAndAStatementOnAMissingGrid) {
    EXPECT_EQ(dalk::legacy::BreakSignalCount(), 0);
    brksigC();
    brksigC();
    EXPECT_EQ(dalk::legacy::BreakSignalCount(), 2);
    EXPECT_LT(GridEval("out = Slope(/no/such/grid, #)", 0, 0), 0);
    EXPECT_EQ(dalk::legacy::CallLog().back(), "GridEval out = Slope(/no/such/grid, #)");
    EXPECT_EQ(MISSINGFLOAT, -std::numeric_limits<float>::max());
}

}  // namespace
