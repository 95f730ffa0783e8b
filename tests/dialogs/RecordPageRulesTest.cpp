// The Record page's pure rules as tables: the alternative frame rate's text
// and parsing, which controls each recording mode enables, the clip time
// limit and the codec names.
#include "dialogs/RecordPageRules.h"

#include <gtest/gtest.h>

namespace zk::recordpage {
namespace {

TEST(RecordPageRules, FrameRateTextsSwitchToSecondsAtOneSecond)
{
    const struct {
        uint32_t interval;
        const char* text;
    } cases[] = {{2000000, "2000000 [5.00 fps]"}, {1333333, "1333333 [7.50 fps]"},
        {9999999, "9999999 [1.00 fps]"}, {10000000, "10000000 [1.00 sec]"},
        {20000000, "20000000 [2.00 sec]"}, {4294967295u, "4294967295 [429.50 sec]"},
        {0, "0 [0.00 fps]"}};
    for (const auto& c : cases)
        EXPECT_EQ(FrameRateText(c.interval), QString::fromLatin1(c.text)) << c.interval;
    // Every list entry is the text of its own interval.
    for (const QString& entry : FrameRateEntries())
        EXPECT_EQ(FrameRateText(ParseFrameRate(entry, 1)), entry);
    EXPECT_EQ(FrameRateEntries().size(), 18);
}

TEST(RecordPageRules, FrameRateParsingTakesIntervalsThenFramesPerSecond)
{
    constexpr uint32_t kCurrent = 2000000;
    const struct {
        const char* typed;
        uint32_t interval;
    } cases[] = {
        {"7.5", 1333333},
        {"20000000", 20000000},
        {"45", kCurrent}, // neither an interval nor a rate up to 30
        {"99999999999", kCurrent}, // beyond 32 bits: refused, not wrapped
        {"4294967295", 4294967295u},
        {"4294967296", kCurrent},
        {"99999999999999999999999", kCurrent}, // beyond 64 bits as well
        {"333333", 333333},
        {"333332", kCurrent}, // below the interval floor, and no rate
        {"30", 333333},
        {"30.01", kCurrent},
        {"0.01", 1000000000},
        {"0.009", kCurrent},
        {"2.00 FPS", 5000000},
        {"  12.5", 800000},
        {"1333333 [7.50 fps]", 1333333},
        {"-1000000", kCurrent}, // a negative number is no interval nor a rate
        {"abc", kCurrent},
        {"", kCurrent},
        {".5", 20000000},
        {"3e1", 333333},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseFrameRate(QString::fromLatin1(c.typed), kCurrent), c.interval) << c.typed;
}

TEST(RecordPageRules, EachModeEnablesItsOwnControls)
{
    struct Case {
        int mode;
        bool altRate;
        bool combine;
        RecordEnabling enabled;
    };
    // periodic, cutMotion, preTrigger, frameRate, combine, limits
    const Case cases[] = {
        {kOnlyManually, false, false, {false, false, false, false, false, false}},
        {kOnlyManually, true, true, {false, false, false, true, false, false}},
        {kEvery, false, false, {true, false, false, false, true, false}},
        {kEvery, false, true, {true, false, false, false, true, true}},
        {kContinuously, true, false, {false, true, false, true, true, false}},
        {kContinuously, false, true, {false, true, false, false, true, true}},
        {kOnMotion, false, false, {false, false, true, false, true, false}},
        {kOnMotion, true, true, {false, false, true, true, true, true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EnablingFor(c.mode, c.altRate, c.combine), c.enabled)
            << c.mode << c.altRate << c.combine;
}

TEST(RecordPageRules, BreakTimeSplitsAndJoinsWholeMinutes)
{
    EXPECT_EQ(BreakTimeSeconds(1, 30), 5400u);
    EXPECT_EQ(BreakTimeSeconds(8, 0), 28800u);
    EXPECT_EQ(BreakTimeSeconds(0, 0), 0u);
    // A typed negative part would wrap the unsigned value into a limit of
    // over a century.
    EXPECT_EQ(BreakTimeSeconds(-1, 30), 1800u);
    EXPECT_EQ(SplitBreakTime(28800), std::make_pair(8, 0));
    EXPECT_EQ(SplitBreakTime(5459), std::make_pair(1, 30));
    EXPECT_EQ(SplitBreakTime(59), std::make_pair(0, 0));
}

TEST(RecordPageRules, CodecNames)
{
    const struct {
        const char* codec;
        int height;
        const char* stored;
        const char* ok;
    } cases[] = {{"MP42", 480, "H264", "MP42"}, {"mp42", 480, "H264", "mp42"},
        {"mjpg", 1080, "mjpg", "H264"}, {"MJPG", 720, "MJPG", "MJPG"},
        {"H264", 1080, "H264", "H264"}, {"XVID", 1080, "XVID", "XVID"}};
    for (const auto& c : cases) {
        EXPECT_EQ(StoredCodec(QString::fromLatin1(c.codec)), QString::fromLatin1(c.stored));
        EXPECT_EQ(CodecForHeight(QString::fromLatin1(c.codec), c.height), QString::fromLatin1(c.ok))
            << c.codec << c.height;
    }
}

} // namespace
} // namespace zk::recordpage
