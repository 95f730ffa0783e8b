// The Post and Webcast pages' rules as tables: the typed size, the enabling
// of both pages as functions of their checks, the proposed pull port and the
// size estimate's arithmetic.
#include "dialogs/WebCamPageRules.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk::webcampage {
namespace {

// Checks the two pages' rules as plain functions, without a sheet, a registry or a camera. Each
// test runs a table of inputs through one function and compares the whole result, so a field that
// a row does not name is checked to be off. The tests share no state and can run in any order.
TEST(WebCamPageRules, TypedSizes)
{
    // The size that a rejected entry falls back to. The table has three outcomes: a valid size is
    // taken, a faulty one with something before its x keeps this size, and a text without an x or
    // starting with one gives the empty size, meaning the default.
    const PostSize current {352, 240};
    const struct {
        const char* text;
        PostSize expected;
    } cases[] = {
        {"800x600", {800, 600}},
        {"800 x 600", {800, 600}},
        {"640 X 480", {640, 480}},
        {" 76x76", {76, 76}},
        {"8192x8192", {8192, 8192}},
        {"802x600", current}, // not a multiple of 4
        {"800x602", current},
        {"72x600", current}, // not above 75
        {"9000x600", current}, // above the largest side
        {"800x9000", current},
        {"-800x600", current},
        {"99999999999999x600", current}, // no wrap into a small number
        {"800x", current},
        {"x", {}}, // "x" first
        {"x600", {}},
        {"abc", {}}, // no "x"
        {"", {}},
        {"(default)", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTypedSize(QString::fromLatin1(c.text), current), c.expected) << c.text;
    }
    EXPECT_EQ(SizeText({800, 600}), QStringLiteral("800 x 600"));
    // A zero height is enough for the size to count as the default.
    EXPECT_EQ(SizeText({800, 0}), QStringLiteral("(default)"));
    // The width is in the upper 16 bits and the height in the lower 16, so both fit one item's
    // data.
    EXPECT_EQ(SizeItemData(640, 480), 640u << 16 | 480u);
    EXPECT_EQ(SizeOfItemData(SizeItemData(720, 480)), (PostSize {720, 480}));
}

TEST(WebCamPageRules, PostEnablingFollowsPostingAndEachTarget)
{
    // posting, post-start, ring, timed, motion, folder, ftp -> enabling
    const struct {
        PostFlags flags;
        PostEnabling expected;
    } cases[] = {
        {{}, {}},
        {{.ring = true, .timed = true, .motion = true, .targetFile = true, .targetFtp = true}, {}},
        {{.enable = true}, {.posting = true, .targets = true}},
        {{.enable = true, .ring = true, .timed = true, .motion = true},
            {.posting = true,
                .targets = true,
                .ringEdits = true,
                .rateEdits = true,
                .motionEdits = true}},
        {{.enable = true, .targetFile = true}, {.posting = true, .targets = true, .folder = true}},
        {{.enable = true, .targetFtp = true}, {.posting = true, .targets = true, .ftp = true}},
        {{.postStart = true, .ring = true, .targetFile = true}, {.targets = true, .folder = true}},
        {{.postStart = true, .targetFtp = true}, {.targets = true, .ftp = true}},
        {{.enable = true, .postStart = true, .targetFile = true, .targetFtp = true},
            {.posting = true, .targets = true, .folder = true, .ftp = true}},
    };
    int row = 0;
    for (const auto& c : cases)
        EXPECT_EQ(PostEnablingFor(c.flags), c.expected) << "row " << row++;
}

TEST(WebCamPageRules, WebcastEnablingFollowsTheChecksAndRadios)
{
    // Push and pull exclude each other and both need the wm check, as does the address list, which
    // also needs the IP limit. The jpeg fields depend on their own check alone.
    const struct {
        WebcastFlags flags;
        WebcastEnabling expected;
    } cases[] = {
        {{}, {}},
        {{.jpeg = true}, {.jpegEdits = true}},
        {{.push = true, .ipLimit = true}, {}},
        {{.wm = true}, {.wmOptions = true, .pull = true}},
        {{.wm = true, .push = true}, {.wmOptions = true, .push = true}},
        {{.wm = true, .ipLimit = true}, {.wmOptions = true, .pull = true, .addressList = true}},
        {{.jpeg = true, .wm = true, .push = true, .ipLimit = true},
            {.jpegEdits = true, .wmOptions = true, .push = true, .addressList = true}},
    };
    int row = 0;
    for (const auto& c : cases)
        EXPECT_EQ(WebcastEnablingFor(c.flags), c.expected) << "row " << row++;
}

TEST(WebCamPageRules, ProposedPortIsTheFirstFreeFrom8880)
{
    // Ports of 0 do not count. With 8881 before 8880, the second entry raises the proposal to
    // 8881, which the first already uses, so the list has to be searched again to reach 8882. A
    // gap is used: 8880 and 8882 give 8881.
    const struct {
        std::vector<int> ports;
        int expected;
    } cases[] = {
        {{}, 8880},
        {{0, 0}, 8880},
        {{8880}, 8881},
        {{8880, 8881}, 8882},
        // A later camera's port found only after an increase.
        {{8881, 8880}, 8882},
        {{8882, 8881, 8880}, 8883},
        {{8881, 8883}, 8880},
        {{8880, 8882}, 8881},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProposeWebcastPort(c.ports), c.expected) << c.ports.size();
}

TEST(WebCamPageRules, EstimateArithmetic)
{
    EXPECT_EQ(ScaledSize({640, 480}, 50), QSize(320, 240));
    EXPECT_EQ(ScaledSize({641, 481}, 50), QSize(321, 241)); // MulDiv rounds half up
    // 1920 x 33 / 100 is 633.6 and becomes 634; 1080 x 33 / 100 is 356.4 and becomes 356.
    EXPECT_EQ(ScaledSize({1920, 1080}, 33), QSize(634, 356));
    EXPECT_EQ(ScaledSize({640, 480}, 100), QSize(640, 480));
    // Both ranges include their ends: scale 10 to 100, quality 0 to 100.
    const struct {
        int scale;
        int quality;
        bool applies;
    } ranges[] = {{10, 0, true}, {100, 100, true}, {9, 50, false}, {101, 50, false},
        {50, -1, false}, {50, 101, false}, {0, 0, false}};
    for (const auto& r : ranges)
        EXPECT_EQ(EstimateApplies(r.scale, r.quality), r.applies) << r.scale << ' ' << r.quality;
    EXPECT_EQ(EstimateText(0), QStringLiteral("[  0.0 KB]"));
    EXPECT_EQ(EstimateText(1024), QStringLiteral("[  1.0 KB]"));
    // 25651 / 1024 is 25.05, shown as 25.0. The number is padded to five characters, and a longer
    // one, as in the next row, widens the text.
    EXPECT_EQ(EstimateText(25651), QStringLiteral("[ 25.0 KB]"));
    EXPECT_EQ(EstimateText(123456789), QStringLiteral("[120563.3 KB]"));
}

} // namespace
} // namespace zk::webcampage
