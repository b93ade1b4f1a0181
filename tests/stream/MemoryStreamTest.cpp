/*
 * Checks TMemoryStream as a growable byte buffer with a position: reads stop at the end, writes
 * overwrite or extend, and impossible positions and sizes throw StreamError. The last two tests
 * cover buffers shared with other holders, which the stream must copy before it writes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "formats/core/Errors.h"
#include "platform/stream/MemoryStream.h"

namespace bmpdpi {
namespace {

std::vector<std::uint8_t> Contents(const TMemoryStream& stream) {
    return {stream.Bytes().begin(), stream.Bytes().end()};
}

TEST(MemoryStream, StartsEmptyAtPositionZero) {
    TMemoryStream stream;
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(stream.Read(buffer.data(), 4), 0);
}

TEST(MemoryStream, ReadCopiesWhatIsThereAndNoMore) {
    TMemoryStream stream;
    const std::array<std::uint8_t, 5> data{1, 2, 3, 4, 5};
    ASSERT_EQ(stream.Write(data.data(), 5), 5);

    struct Case {
        std::int64_t position;
        std::int64_t count;
        std::int64_t expectedCopied;
    };
    // At position 3 of 5 bytes, a request for 4 copies 2 and ends at 5. A start past the end, or a
    // zero or negative count, copies nothing and leaves the position where it was.
    for (const Case& c : {Case{0, 5, 5}, Case{3, 4, 2}, Case{5, 2, 0}, Case{100, 2, 0},
                          Case{0, 0, 0}, Case{0, -3, 0}}) {
        SCOPED_TRACE(testing::Message() << "position " << c.position << " count " << c.count);
        stream.SetPosition(c.position);
        std::array<std::uint8_t, 8> buffer{};
        EXPECT_EQ(stream.Read(buffer.data(), c.count), c.expectedCopied);
        EXPECT_EQ(stream.Position(), c.position + c.expectedCopied);
        for (std::int64_t index = 0; index < c.expectedCopied; ++index) {
            EXPECT_EQ(buffer[static_cast<std::size_t>(index)],
                      data[static_cast<std::size_t>(c.position + index)]);
        }
    }
}

TEST(MemoryStream, WritePastTheEndGrowsAndFillsTheGapWithZeros) {
    TMemoryStream stream;
    const std::array<std::uint8_t, 2> data{0xAB, 0xCD};
    // Moving past the end is allowed; the write then extends the buffer, here with zeros at 0 to 3
    // and the data at 4 and 5.
    stream.SetPosition(4);
    EXPECT_EQ(stream.Write(data.data(), 2), 2);
    EXPECT_EQ(Contents(stream), (std::vector<std::uint8_t>{0, 0, 0, 0, 0xAB, 0xCD}));
    EXPECT_EQ(stream.Position(), 6);
}

TEST(MemoryStream, WriteInsideOverwritesWithoutGrowing) {
    TMemoryStream stream;
    const std::array<std::uint8_t, 4> data{1, 2, 3, 4};
    stream.Write(data.data(), 4);
    const std::array<std::uint8_t, 2> patch{9, 9};
    stream.SetPosition(1);
    EXPECT_EQ(stream.Write(patch.data(), 2), 2);
    EXPECT_EQ(Contents(stream), (std::vector<std::uint8_t>{1, 9, 9, 4}));
}

TEST(MemoryStream, RefusesNegativePositionAndAbsurdGrowth) {
    TMemoryStream stream;
    EXPECT_THROW(stream.SetPosition(-1), StreamError);
    const std::uint8_t byte = 0;
    // The position may equal the limit, but one more byte would pass it.
    stream.SetPosition(TMemoryStream::kMaxSizeBytes);
    EXPECT_THROW(stream.Write(&byte, 1), StreamError);
    // Here position plus count does not fit in 64 bits, so the limit must hold without relying on
    // that sum.
    stream.SetPosition(INT64_MAX);
    EXPECT_THROW(stream.Write(&byte, 1), StreamError);
    // The refused writes must not have grown the buffer on the way.
    EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
}  // namespace bmpdpi

namespace bmpdpi {
namespace {

TEST(MemoryStreamSharing, ASharedBufferIsCopiedBeforeTheStreamWritesIt) {
    TMemoryStream stream;
    const std::array<std::uint8_t, 3> data{1, 2, 3};
    stream.Write(data.data(), 3);
    // From here the buffer has two holders, so the write below has to go to a copy.
    const auto shared = stream.ShareBuffer();
    const std::uint8_t patch = 9;
    stream.SetPosition(0);
    stream.Write(&patch, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(shared->begin(), shared->end()),
              (std::vector<std::uint8_t>{1, 2, 3}))
        << "the holder's bytes stay";
    EXPECT_EQ(Contents(stream), (std::vector<std::uint8_t>{9, 2, 3}));
}

TEST(MemoryStreamSharing, AnAdoptedBufferIsNeverWrittenInPlace) {
    auto original = std::make_shared<const ByteBuffer>(ByteBuffer{4, 5});
    // Kept as a plain pointer so that it adds no holder to the count.
    const ByteBuffer* address = original.get();
    TMemoryStream stream;
    stream.AdoptBuffer(original);
    EXPECT_EQ(stream.Bytes().data(), address->data()) << "adopting does not copy";
    original.reset();  // even as the only holder left, the stream must copy before writing
    const std::uint8_t patch = 7;
    // Written without SetPosition, so it lands at 0: the 4 becomes 7, and the 5 must have come
    // over with the copy.
    stream.Write(&patch, 1);
    EXPECT_EQ(Contents(stream), (std::vector<std::uint8_t>{7, 5}));
    EXPECT_EQ(stream.Position(), 1);
}

}  // namespace
}  // namespace bmpdpi
