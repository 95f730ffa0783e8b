#include "tests/support/TestLoops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The loops run unchecked and check their whole span once: a span past the
// buffer must still be reported, on a read and on a write.
TEST(TestLoopsDeathTest, SpansPastTheBufferAreReportedUnderAddressSanitizer)
{
    if (!zk::test::LoopSpansCheckedByAddressSanitizer())
        GTEST_SKIP() << "only an AddressSanitizer build checks the spans";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint8_t> bytes(64);
    EXPECT_DEATH(zk::test::FillNoise(bytes.data(), bytes.size() + 1, 7),
        "WRITE of size 65.*to the right of 64-byte region");
    std::vector<uint32_t> rows(4 * 4);
    EXPECT_DEATH(
        zk::test::CountColour(reinterpret_cast<const uint8_t*>(rows.data()), 16, 4, 5, 0xFFFFFF, 0),
        "READ of size 80.*to the right of 64-byte region");
    // Spans inside the buffer are fine.
    zk::test::FillNoise(bytes.data(), bytes.size(), 7);
    EXPECT_EQ(
        zk::test::CountColour(reinterpret_cast<const uint8_t*>(rows.data()), 16, 4, 4, 0x000000, 0)
            .count,
        16);
}

} // namespace
