// Byte buffers sized without filling them: their memory stays out of the
// process's resident pages until written, unlike a zero-filled vector's.

#include "platform/media/ByteBuffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Resident pages of [data, data + bytes), or -1 when mincore fails.
long ResidentPages(const uint8_t* data, size_t bytes)
{
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const size_t length = reinterpret_cast<uintptr_t>(data) + bytes - start;
    std::vector<unsigned char> pages((length + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(start), length, pages.data()) != 0)
        return -1;
    return long(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
}

// Larger than the largest threshold of glibc's allocator for serving memory
// from its heaps (32 MB): the buffer gets pages of its own, untouched until
// written.
constexpr size_t kBytes = size_t(34) << 20;

TEST(ByteBuffer, SizingLeavesItsPagesUnwrittenAndResizingKeepsItsMemory)
{
    const long pages = long(kBytes / size_t(sysconf(_SC_PAGESIZE)));
    {
        // The measure: a zero-filled vector makes every page resident.
        std::vector<uint8_t> filled(kBytes);
        EXPECT_GE(ResidentPages(filled.data(), kBytes), pages);
    }
    zk::ByteBuffer buffer;
    ASSERT_TRUE(zk::SizeUnfilled(buffer, kBytes));
    ASSERT_EQ(buffer.size(), kBytes);
    // An allocator may write its first bytes (a huge page at most).
    const long untouched = ResidentPages(buffer.data(), kBytes);
    ASSERT_GE(untouched, 0);
    EXPECT_LT(untouched, pages / 8);

    // What is written becomes resident; sized again, the buffer keeps its
    // memory and writes nothing more.
    std::memset(buffer.data(), 1, kBytes / 4);
    EXPECT_GE(ResidentPages(buffer.data(), kBytes), pages / 4);
    const uint8_t* before = buffer.data();
    ASSERT_TRUE(zk::SizeUnfilled(buffer, kBytes));
    EXPECT_EQ(buffer.data(), before);
    EXPECT_LT(ResidentPages(buffer.data(), kBytes), pages / 4 + pages / 8);
    ASSERT_TRUE(zk::SizeUnfilled(buffer, 10));
    EXPECT_EQ(buffer.size(), 10u);
}

} // namespace
