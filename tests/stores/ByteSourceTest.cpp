/*
 * Checks that reads through a file descriptor give the right bytes and that the number of read
 * calls stays within bounds. Both tests write reproducible pseudo-random bytes to a temporary file
 * and call ReadExact on a DescriptorSource over its descriptor. One compares what comes back with
 * the bytes written; the other takes the process's read counters before and after a run of reads
 * and bounds the difference. The file object is declared ahead of its source, so the descriptor
 * stays open for as long as the source exists.
 */
#include "stores/core/ByteSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bmpdpi::stores {
namespace {

// A linear congruential generator modulo 2^32 with a fixed seed, so a given size gives the same
// bytes on each run. The top byte of the state is taken because the low bits of such a generator
// repeat after short periods, which could hide a read from the wrong offset.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 0x9E3779B9;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// A file of the given bytes, open for reading, removed afterwards.
class OpenFile {
  public:
    explicit OpenFile(const std::vector<std::uint8_t>& bytes) {
        std::string pattern = "/tmp/bmpdpi-bytesource-XXXXXX";
        // mkstemp writes the chosen name over the X's, so the path can be copied only after the
        // call.
        fd_ = ::mkstemp(pattern.data());
        path_ = pattern;
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~OpenFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // A copy would close the same descriptor and unlink the same path a second time.
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int Descriptor() const { return fd_; }

  private:
    int fd_ = -1;
    std::string path_;
};

// The read system calls and the bytes they returned, for this process so far (/proc/self/io).
struct ReadCounts {
    std::uint64_t calls = 0;
    std::uint64_t bytes = 0;
};

ReadCounts ReadIoFile() {
    std::ifstream io("/proc/self/io");
    ReadCounts counts;
    std::string field;
    std::uint64_t value = 0;
    // The file holds pairs of a name with its colon and a number; a name that is not found leaves
    // its count at 0.
    while (io >> field >> value) {
        if (field == "syscr:") {
            counts.calls = value;
        } else if (field == "rchar:") {
            counts.bytes = value;
        }
    }
    return counts;
}

// The counts less what reading /proc/self/io itself costs.
ReadCounts CountReads() {
    // Measured once, on the first call: the second reading includes what the first one cost, so
    // their difference is the cost of one.
    static const ReadCounts cost = [] {
        const ReadCounts first = ReadIoFile();
        const ReadCounts second = ReadIoFile();
        return ReadCounts{second.calls - first.calls, second.bytes - first.bytes};
    }();
    const ReadCounts now = ReadIoFile();
    static std::uint64_t taken = 0;
    ++taken;
    // Only the difference between two calls means something. If a reading costs 2 calls and the
    // count starts at 100, the first call reads 104 and returns 102; after 3 reads by the test the
    // next reads 109 and returns 105, and the difference is 3.
    return ReadCounts{now.calls - taken * cost.calls, now.bytes - taken * cost.bytes};
}

TEST(ByteSourceTest, ReadsThroughTheWindowGiveTheFilesBytesWhereverTheyFall) {
    // The odd 123 bytes leave a last window that the file cannot fill.
    const std::vector<std::uint8_t> bytes = Pattern(3 * kReadWindowBytes + 123);
    const OpenFile file(bytes);
    const DescriptorSource source(file.Descriptor(), bytes.size(), "pattern");
    struct Read {
        std::uint64_t offset;
        std::size_t size;
    };
    const std::uint64_t end = bytes.size();
    // One source serves the whole list, so the order matters: reads go on, jump ahead and come
    // back, and {65530, 12} and {131072 - 4, 8} straddle multiples of 65536. {end, 0} asks for
    // nothing at the very end and must not throw.
    const std::vector<Read> reads = {
        {0, 8},      {8, 8},         {16, 4000},   {4090, 16},   {4100, kWindowedReadBytes},
        {5000, 8},   {70000, 8},     {70010, 8},   {65530, 12},  {131072 - 4, 8},
        {20, 50000}, {end - 12, 12}, {end - 8, 8}, {end - 3, 3}, {100, 8},
        {end, 0},    {0, 1},         {1, 1},       {2, 1},       {end - 1, 1},
    };
    for (const Read& read : reads) {
        std::vector<std::uint8_t> got(read.size);
        source.ReadExact(read.offset, got);
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(read.offset);
        EXPECT_EQ(got,
                  std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(read.size)))
            << read.offset << " + " << read.size;
    }
    // Nine bytes from end - 8 is one more than the file has: this must throw, not give a short
    // read.
    std::vector<std::uint8_t> past(9);
    EXPECT_ANY_THROW(source.ReadExact(end - 8, past));
}

TEST(ByteSourceTest, ManySmallHeadersCloseTogetherCostAReadPerWindowAndFarApartOneEach) {
    // 20 000 headers of 8 bytes, 267 bytes apart: a PNG of 255-byte IDAT chunks.
    constexpr std::size_t kHeaders = 20000;
    constexpr std::size_t kStrideBytes = 267;
    const std::vector<std::uint8_t> bytes = Pattern(kHeaders * kStrideBytes);
    const OpenFile file(bytes);
    {
        const DescriptorSource source(file.Descriptor(), bytes.size(), "dense");
        std::vector<std::uint8_t> header(8);
        const ReadCounts before = CountReads();
        for (std::size_t index = 0; index < kHeaders; ++index) {
            source.ReadExact(index * kStrideBytes, header);
        }
        const ReadCounts after = CountReads();
        const std::uint64_t windows = bytes.size() / kReadWindowBytes;
        // The window grows by doubling from kFirstReadWindowBytes: a few more reads at first.
        EXPECT_LE(after.calls - before.calls, windows + 16) << "one read per header was the cost";
    }
    {
        // Headers two windows apart (large chunks): each read on its own, nothing read ahead.
        constexpr std::size_t kFarHeaders = 160;
        // At twice the window's size, the next header lies outside a window that starts at the
        // current one.
        constexpr std::size_t kFarStrideBytes = 2 * kReadWindowBytes;
        const std::vector<std::uint8_t> far = Pattern(kFarHeaders * kFarStrideBytes);
        const OpenFile farFile(far);
        const DescriptorSource source(farFile.Descriptor(), far.size(), "sparse");
        std::vector<std::uint8_t> header(8);
        const ReadCounts before = CountReads();
        for (std::size_t index = 0; index < kFarHeaders; ++index) {
            source.ReadExact(index * kFarStrideBytes, header);
        }
        const ReadCounts after = CountReads();
        // Equality, not a bound: a header served without a read of its own would fail here as well
        // as an extra read.
        EXPECT_EQ(after.calls - before.calls, kFarHeaders);
        // Less than one first window more: the text of /proc/self/io grows as its numbers do.
        EXPECT_LT(after.bytes - before.bytes, kFarHeaders * header.size() + kFirstReadWindowBytes)
            << "headers far apart read no bytes ahead";
    }
}

}  // namespace
}  // namespace bmpdpi::stores
