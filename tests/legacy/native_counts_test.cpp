// The histogram count of one integer file on its own grid is read in the file's own type;
// its table and its warning equal those of the strip pass over the same cells (forced here
// by a mask that holds every cell), for every worker count; a break stops it with the table
// untouched.
#include "tests/legacy/engine_fixture.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/velkor/histogram_counts.h"

#include <iterator>
#include <random>

namespace dalk::enginetest {
namespace {

class NativeCounts : public EngineTest {
protected:
    void TearDown() override {
        dalk::eval::SetCountWorkers(0);
        EngineTest::TearDown();
    }
    // Values -3..40 with NoData on 37 x 29 cells; the table holds classes 0..29 only.
    void Write() {
        std::mt19937 random(5);
        values = MakeGrid(37, 29, false, [&](int32_t, int32_t) { return double(int(random() % 44) - 3); },
                          [&](int32_t, int32_t) { return random() % 7 == 0; });
        WriteGrid(Path("values.tif"), values);
        WriteGrid(Path("all.tif"), MakeGrid(37, 29, false, [](int32_t, int32_t) { return 1.0; }));
    }
    std::vector<int64_t> Count(int32_t& status) {
        std::vector<int64_t> row(30, 0);
        int64_t* rows[] = {row.data()};
        EXPECT_EQ(HSTsetCountShape(1, 30), 0);
        status = HSTgridCounts64(Path("values.tif").c_str(), -1, 0, "", -1, 0, rows);
        return row;
    }
    Grid values;
};

TEST_F(NativeCounts, EqualTheStripPassCellForCell) {
    Write();
    std::vector<int64_t> brute(30, 0);
    for (size_t i = 0; i < values.values.size(); ++i)
        if (values.Valid(i) && values.values[i] >= 0 && values.values[i] < 30) ++brute[size_t(values.values[i])];
    const int32_t workerCounts[] = {1, 3, 8};
    std::vector<std::vector<int64_t>> native;
    std::vector<std::vector<std::string>> messages;
    for (const int32_t workers : workerCounts) {
        dalk::eval::SetCountWorkers(workers);
        HookLog::Lines().clear();
        int32_t status = 0;
        native.push_back(Count(status));
        ASSERT_EQ(status, 0);
        messages.push_back(HookLog::Messages());
        EXPECT_EQ(brute, native.back()) << workers;
        EXPECT_FALSE(messages.back().empty());
    }
    // The mask holds every cell, so the strips carry the same cells.
    ASSERT_EQ(Run("SetMask " + Path("all.tif")), 0);
    for (size_t k = 0; k < std::size(workerCounts); ++k) {
        dalk::eval::SetCountWorkers(workerCounts[k]);
        HookLog::Lines().clear();
        int32_t status = 0;
        EXPECT_EQ(native[k], Count(status)) << workerCounts[k];
        ASSERT_EQ(status, 0);
        // The same "cells outside the count table" warning.
        EXPECT_EQ(messages[k], HookLog::Messages()) << workerCounts[k];
    }
}

int32_t BreakOnEnd(int32_t code, const char*, uint32_t, int32_t) {
    // The strips end (-2) as the native pass begins.
    if (code == -2) brksigC();
    return 0;
}

TEST_F(NativeCounts, ABreakLeavesTheTableUntouched) {
    Write();
    CALL_SetCall(GRIDIO_Call(), 1, CALL_AsFunction(&BreakOnEnd));
    std::vector<int64_t> row(30, 3);
    int64_t* rows[] = {row.data()};
    ASSERT_EQ(HSTsetCountShape(1, 30), 0);
    EXPECT_EQ(HSTgridCounts64(Path("values.tif").c_str(), -1, 0, "", -1, 0, rows), -1);
    for (int64_t count : row) EXPECT_EQ(count, 3);
}

}  // namespace
}  // namespace dalk::enginetest
