/*
 * Checks the in-memory IStream and the helpers that put numbers and String values through it. The
 * tests write, look at the raw bytes with dalk::ReadAllStreamBytes, then seek back and read, since
 * one stream object has a single position for reading and writing. A short read succeeds at the
 * IStream level and is visible only in the byte count, while YbStreamRead and String::Read turn
 * missing bytes into a failure.
 */
#include "platform/com/stream.h"
#include "platform/tolvek/stream_io.h"
#include "platform/tolvek/string.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
ComPtr<IStream> NewStream() {
    ComPtr<IStream> stream;
    EXPECT_EQ(dalk::CreateMemoryStream(stream.GetAddressOf()), S_OK);
    return stream;
}

// Returns the absolute position after the move, so a move of 0 from STREAM_SEEK_CUR asks for the
// position without changing it.
uint64_t Seek(IStream* stream, int64_t move, DWORD origin) {
    ULARGE_INTEGER position{};
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{move}, origin, &position), S_OK);
    return position.QuadPart;
}

TEST(MemoryStream, ReadWriteSeek) {
    ComPtr<IStream> stream = NewStream();
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    ULONG written = 0;
    ASSERT_EQ(stream->Write(bytes, 6, &written), S_OK);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(Seek(stream.Get(), 0, STREAM_SEEK_CUR), 6u);
    // Six bytes less four gives offset 2, where the value 3 is stored.
    EXPECT_EQ(Seek(stream.Get(), -4, STREAM_SEEK_END), 2u);

    uint8_t read[8] = {};
    ULONG count = 0;
    ASSERT_EQ(stream->Read(read, 8, &count), S_OK);  // past the end: fewer bytes, no error
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(read[0], 3);
    EXPECT_EQ(read[3], 6);
    // Exactly at the end the read still returns S_OK with a count of 0, so callers must look at
    // the count to notice the end.
    ASSERT_EQ(stream->Read(read, 1, &count), S_OK);
    EXPECT_EQ(count, 0u);

    // Six less seven would be offset -1, before the start of the stream.
    EXPECT_EQ(stream->Seek(LARGE_INTEGER{-7}, STREAM_SEEK_END, nullptr), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(Seek(stream.Get(), 0, STREAM_SEEK_CUR), 6u);  // a failed seek does not move

    // Writing after a seek past the end leaves zeros in the gap.
    EXPECT_EQ(Seek(stream.Get(), 8, STREAM_SEEK_SET), 8u);
    // The byte lands at offset 8, which makes the size 9 with zeros at 6 and 7. The count pointer
    // may be null.
    ASSERT_EQ(stream->Write(bytes, 1, nullptr), S_OK);
    std::vector<uint8_t> all;
    ASSERT_EQ(dalk::ReadAllStreamBytes(stream.Get(), &all), S_OK);
    EXPECT_EQ(all, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 1}));
    EXPECT_EQ(Seek(stream.Get(), 0, STREAM_SEEK_CUR), 9u);  // ReadAllStreamBytes keeps the position

    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 9u);
    ASSERT_EQ(stream->SetSize(ULARGE_INTEGER{3}), S_OK);
    // The vector still holds the nine earlier bytes; the helper replaces them and does not append.
    ASSERT_EQ(dalk::ReadAllStreamBytes(stream.Get(), &all), S_OK);
    EXPECT_EQ(all, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(MemoryStream, CloneSharesBytesWithItsOwnPosition) {
    ComPtr<IStream> stream;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.GetAddressOf()), S_OK);
    int handle = 0;
    ComPtr<IStream> refused;
    // The handle here points to a plain int, and the call must refuse it.
    EXPECT_EQ(CreateStreamOnHGlobal(&handle, TRUE, refused.GetAddressOf()), E_INVALIDARG);
    const char text[] = "abcdef";
    stream->Write(text, 6, nullptr);
    Seek(stream.Get(), 1, STREAM_SEEK_SET);
    ComPtr<IStream> clone;
    ASSERT_EQ(stream->Clone(clone.GetAddressOf()), S_OK);
    // The clone starts where the original stood when it was cloned. After reading one byte the
    // clone is at 2 and the original still at 1.
    EXPECT_EQ(Seek(clone.Get(), 0, STREAM_SEEK_CUR), 1u);
    char c = 0;
    clone->Read(&c, 1, nullptr);
    EXPECT_EQ(c, 'b');
    EXPECT_EQ(Seek(stream.Get(), 0, STREAM_SEEK_CUR), 1u);
    clone->Write("Z", 1, nullptr);  // at offset 2
    // The original reads offset 2, where 'c' was, and must see the byte written through the clone.
    stream->Seek(LARGE_INTEGER{2}, STREAM_SEEK_SET, nullptr);
    stream->Read(&c, 1, nullptr);
    EXPECT_EQ(c, 'Z');
}

TEST(StreamHelpers, ExactByteCountsAndShortReads) {
    ComPtr<IStream> stream = NewStream();
    // The argument's type decides how many bytes are written, so the integers are typed
    // explicitly: 4 bytes here, then 8 for the double and 1 for the uint8_t.
    ASSERT_EQ(YbStreamWrite(stream.Get(), int32_t{-2}), S_OK);
    ASSERT_EQ(YbStreamWrite(stream.Get(), 0.5), S_OK);
    ASSERT_EQ(YbStreamWrite(stream.Get(), uint8_t{9}), S_OK);
    std::vector<uint8_t> all;
    dalk::ReadAllStreamBytes(stream.Get(), &all);
    ASSERT_EQ(all.size(), 4u + 8u + 1u);
    // As 32 bits -2 is 0xFFFFFFFE, stored as FE FF FF FF.
    EXPECT_EQ(all[0], 0xFE);  // little-endian
    EXPECT_EQ(all[3], 0xFF);

    Seek(stream.Get(), 0, STREAM_SEEK_SET);
    int32_t i = 0;
    double d = 0;
    uint8_t b = 0;
    ASSERT_EQ(YbStreamRead(stream.Get(), &i), S_OK);
    ASSERT_EQ(YbStreamRead(stream.Get(), &d), S_OK);
    ASSERT_EQ(YbStreamRead(stream.Get(), &b), S_OK);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(b, 9);
    EXPECT_EQ(YbStreamRead(stream.Get(), &i), E_FAIL);  // nothing left: a failure, not silence
}

TEST(StringStreamForm, Utf16UnitsAfterTheirCount) {
    ComPtr<IStream> stream = NewStream();
    // The emoji needs the surrogate pair D83D DE00, so the text has 3 units and takes 4 + 3 * 2 =
    // 10 bytes in the stream.
    String text(L"A\U0001F600");
    ASSERT_EQ(text.Write(stream.Get()), S_OK);
    std::vector<uint8_t> all;
    dalk::ReadAllStreamBytes(stream.Get(), &all);
    EXPECT_EQ(all, (std::vector<uint8_t>{3, 0, 0, 0, 'A', 0, 0x3D, 0xD8, 0x00, 0xDE}));

    Seek(stream.Get(), 0, STREAM_SEEK_SET);
    String back;
    ASSERT_EQ(back.Read(stream.Get()), S_OK);
    EXPECT_EQ(back, text);

    // A count beyond the stream's bytes is refused and leaves the text alone.
    const uint8_t corrupt[] = {0xFF, 0xFF, 0xFF, 0x10, 'x', 0};
    ComPtr<IStream> bad;
    ASSERT_EQ(dalk::CreateMemoryStream(corrupt, sizeof corrupt, bad.GetAddressOf()), S_OK);
    // The count reads as 0x10FFFFFF units, but only two bytes follow it.
    EXPECT_EQ(back.Read(bad.Get()), E_FAIL);
    EXPECT_EQ(back, text);
    const uint8_t negative[] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(dalk::CreateMemoryStream(negative, sizeof negative, bad.GetAddressOf()), S_OK);
    // These four bytes are -1 as a signed count and no text follows them.
    EXPECT_EQ(back.Read(bad.Get()), E_FAIL);
}

}  // namespace
