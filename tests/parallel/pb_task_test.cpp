/*
 * Exercises the shared groundwork of the parallel block tasks: splitting a block's rows among
 * tasks, unpacking a pixel block and an optional mask block into raw plane pointers, and the base
 * task's record of NoData, mask size and task count. The row split also clips a validity mask to
 * the task's rows in the same call, so ranges and bits are checked by separate tests. The last
 * test covers a scope guard that puts a progressor back on its cancel tracker.
 */
#include "parallel/pb_task.h"

#include "block_fixture.h"
#include "platform/com/safearray.h"

#include <gtest/gtest.h>

namespace {

using Vu::PBTaskWithPBResult;

// Each task gets rows / tasks in integer division and the last also takes the remainder: 10 rows
// over 3 tasks start at 0, 3 and 6 with 3, 3 and 4 rows. With fewer rows than tasks the quotient
// is 0, so of 2 rows over 3 tasks the last gets both.
TEST(TaskRowRange, EvenSplitLastTaskTakesTheRest) {
    struct Case { LONG rows, tasks, index; ULONG first, count; };
    const Case cases[] = {{10, 3, 0, 0, 3}, {10, 3, 1, 3, 3}, {10, 3, 2, 6, 4}, {2, 3, 0, 0, 0}, {2, 3, 2, 0, 2}, {7, 1, 0, 0, 7}};
    for (const Case& c : cases) {
        // Starting at 99 proves that both outputs are written even where 0 is expected.
        ULONG first = 99, count = 99;
        PBTaskWithPBResult::s_TaskRowRange(c.rows, 4, c.index, c.tasks, first, count, nullptr);
        EXPECT_EQ(first, c.first) << c.rows << "/" << c.tasks << "#" << c.index;
        EXPECT_EQ(count, c.count) << c.rows << "/" << c.tasks << "#" << c.index;
    }
}

// Every bit survives exactly for the cells of the task's rows, whatever the byte layout.
TEST(TaskRowRange, MaskKeepsExactlyTheTaskRows) {
    // Widths that are not multiples of 8 let a task's first row begin inside a mask byte, which it
    // then shares with the previous task's rows.
    for (LONG cols : {1, 3, 5, 8, 13}) {
        for (LONG tasks = 1; tasks <= 4; ++tasks) {
            const LONG rows = 9;
            // Rounded up to whole bytes: 9 rows of 5 columns are 45 bits, so 6 bytes.
            const size_t bytes = (static_cast<size_t>(rows * cols) + 7) / 8;
            for (LONG index = 0; index < tasks; ++index) {
                std::vector<unsigned char> mask(bytes, 0xFF);
                ULONG first = 0, count = 0;
                PBTaskWithPBResult::s_TaskRowRange(rows, cols, index, tasks, first, count, mask.data());
                for (size_t cell = 0; cell < static_cast<size_t>(rows * cols); ++cell) {
                    size_t row = cell / static_cast<size_t>(cols);
                    bool inside = row >= first && row < first + count;
                    EXPECT_EQ((mask[cell >> 3] & Vu::s_Bit[cell & 7]) != 0, inside)
                        << "cols " << cols << " task " << index << "/" << tasks << " cell " << cell;
                }
            }
        }
    }
    // 5 columns, the last of two tasks over 3 rows takes rows 1-2: bits 5 to 14.
    std::vector<unsigned char> mask(2, 0xFF);
    ULONG first = 0, count = 0;
    PBTaskWithPBResult::s_TaskRowRange(3, 5, 1, 2, first, count, mask.data());
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 2u);
    // s_Bit counts from the high end of a byte, so cells 5 to 7 are the low three bits, 0x07.
    // Cells 8 to 14 fill the upper seven bits of the next byte and the padding bit 15 comes out
    // clear, giving 0xFE.
    EXPECT_EQ(mask[0], 0x07);
    EXPECT_EQ(mask[1], 0xFE);
}

TEST(UnpackPixelBlock, MaskBlockIsAndedPlaneByPlane) {
    auto block = testblock::MakeBlock<uint8_t>(3, 3, PT_UCHAR, {std::vector<uint8_t>(9, 1), std::vector<uint8_t>(9, 2)});
    auto maskBlock = testblock::MakeBlock<uint8_t>(3, 3, PT_UCHAR, {std::vector<uint8_t>(9), std::vector<uint8_t>(9)});
    // Each plane loses different cells, so a mix-up of planes would show: plane 0 loses cell 4,
    // plane 1 loses cell 8 to the mask block and cell 0 to its own mask.
    testblock::SetValid(maskBlock.Get(), 0, 4, false);
    testblock::SetValid(maskBlock.Get(), 1, 8, false);
    testblock::SetValid(block.Get(), 1, 0, false);

    LONG width = 0, height = 0, planes = 0;
    std::vector<unsigned char*> data, masks;
    ASSERT_EQ(Vu::s_UnpackPixelBlock(block.Get(), maskBlock.Get(), width, height, planes, data, masks), 0);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 3);
    ASSERT_EQ(planes, 2);
    EXPECT_EQ(data[1][0], 2);
    for (size_t cell = 0; cell < 9; ++cell) {
        EXPECT_EQ((masks[0][cell >> 3] & Vu::s_Bit[cell & 7]) != 0, cell != 4) << cell;
        EXPECT_EQ((masks[1][cell >> 3] & Vu::s_Bit[cell & 7]) != 0, cell != 0 && cell != 8) << cell;
    }
    EXPECT_FALSE(testblock::Valid(block.Get(), 0, 4));  // changed in place

    // Without a mask block the masks are the block's own.
    auto plain = testblock::MakeBlock<uint8_t>(3, 3, PT_UCHAR, {std::vector<uint8_t>(9)});
    ASSERT_EQ(Vu::s_UnpackPixelBlock(plain.Get(), nullptr, width, height, planes, data, masks), 0);
    // Compares addresses, not contents: the block's own mask is handed out without a copy.
    EXPECT_EQ(masks[0], testblock::MaskBytes(plain.Get(), 0));
    EXPECT_EQ(masks[0][0], 0xFF);
}

struct ResultTask : PBTaskWithPBResult {
    const Variant& NoData() const { return m_noDataValue; }
    LONG MaskByteCount() const { return m_maskBytes; }
    LONG TaskCount() const { return m_taskCount; }
};

TEST(PBTaskWithPBResult, ArrayNoDataIsItsFirstElementAndBlocksAreCounted) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, 2);
    LONG index = 0;
    double first = -9999.5, second = 3;
    SafeArrayPutElement(array, &index, &first);
    index = 1;
    SafeArrayPutElement(array, &index, &second);
    VARIANT value;
    value.vt = VT_ARRAY | VT_R8;
    value.parray = array;
    ResultTask task;
    task.Init(2, value);
    // Destroyed before the checks, so the task must hold the value itself and not point into the
    // array.
    SafeArrayDestroy(array);
    EXPECT_EQ(task.NoData().vt, VT_R8);
    EXPECT_EQ(task.NoData().dblVal, -9999.5);

    auto block = testblock::MakeBlock<uint8_t>(5, 3, PT_UCHAR, {std::vector<uint8_t>(15)});
    task.SetNextBlock(4, block.Get(), nullptr);
    // One bit per cell: 5 x 3 = 15 cells need (15 + 7) / 8 = 2 bytes.
    EXPECT_EQ(task.MaskByteCount(), 2);
    EXPECT_EQ(task.TaskCount(), 4);
    EXPECT_EQ(task.GetError(), 0);
    ResultTask copy(task);  // a copy starts fresh
    EXPECT_EQ(copy.TaskCount(), 0);
}

TEST(TrackCancelProgressorGuard, RestoresAndHidesTheProgressor) {
    auto tracker = dalk::host::CreateTrackCancel();
    auto progressor = dalk::host::CreateStepProgressor();
    tracker->putref_Progressor(progressor.Get());
    {
        Vu::TrackCancelProgressorGuard guard(tracker.Get());
        // Clearing the progressor inside the scope means that only the guard's destructor can have
        // put it back.
        tracker->putref_Progressor(nullptr);
    }
    ComPtr<IProgressor> back;
    tracker->get_Progressor(&back);
    EXPECT_EQ(static_cast<IUnknown*>(back.Get()), static_cast<IUnknown*>(progressor.As<IProgressor>().Get()));
    auto log = dalk::host::ProgressorLog(progressor.Get());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Hide");

    Vu::TrackCancelProgressorGuard none(nullptr);  // no tracker: nothing to restore
}

}  // namespace
