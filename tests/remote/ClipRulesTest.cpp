// The pure rules of the clip routes and clip list tokens, as tables.

#include "remote/ClipRules.h"
#include "remote/HttpParse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <tuple>

namespace {

using namespace zk::web;

// A request names its start by "pos", in ten-thousandths of the clip, or by "time" in
// milliseconds, and only a start by time sets oneJpeg. The two treat values out of range
// differently: "pos" is clamped, while "time" wraps round the frame count in both directions.
TEST(ClipRules, StartFrame)
{
    struct Row {
        std::optional<int32_t> pos;
        std::optional<int32_t> time;
        double fps;
        int64_t count;
        int64_t frame;
        bool oneJpeg;
    };
    // A start by time is floor(time * fps / 1000) modulo the count. -1000 ms at 10 frames a second
    // is frame -10, which wraps to 90. The INT32_MIN row gives -64424509.44, floored to -64424510.
    // C++ leaves a remainder of -3 for it, so the expected value adds 7 and reduces again, which
    // gives 4.
    const Row rows[] = {
        {5000, {}, 10, 100, 50, false}, // MulDiv(5000, 99, 10000) = 49.5 rounds to 50
        {20000, {}, 10, 100, 99, false}, // clamped to 10000
        {-5, {}, 10, 100, 0, false}, // clamped to 0
        {10000, 5000, 10, 100, 99, false}, // "pos" wins over "time"
        {{}, 5000, 10, 100, 50, true},
        {{}, 15000, 10, 100, 50, true}, // modulo the count
        {{}, -1000, 10, 100, 90, true}, // never negative
        {{}, INT32_MIN, 30, 7, ((int64_t(std::floor(INT32_MIN * 0.03)) % 7) + 7) % 7, true},
        {{}, 999, 10, 100, 9, true}, // floor
        {{}, {}, 10, 100, 0, false},
        {5000, {}, 10, 0, 0, false}, // no frames counts as one
        {{}, 5000, 10, 1, 0, true},
    };
    for (const Row& row : rows) {
        const ClipStart start = ClipStartFrame(row.pos, row.time, row.fps, row.count);
        EXPECT_EQ(start.frame, row.frame) << row.pos.value_or(-1) << " " << row.time.value_or(-1);
        EXPECT_EQ(start.oneJpeg, row.oneJpeg);
    }
}

TEST(ClipRules, PlayRateAndDueFrame)
{
    // The play rate is the clip's own rate times the size of the speed percentage. The sign is
    // dropped here, because the direction reaches ClipDueFrame as a separate flag.
    EXPECT_DOUBLE_EQ(ClipPlayRate(100, 10), 10);
    EXPECT_DOUBLE_EQ(ClipPlayRate(-100, 10), 10);
    EXPECT_DOUBLE_EQ(ClipPlayRate(200, 10), 20);
    // 1 percent of 5 is 0.05 frames a second, so the fixed rate of 24 takes its place.
    EXPECT_DOUBLE_EQ(ClipPlayRate(1, 5), 24); // below 0.1 frames per second
    struct Row {
        int64_t reference;
        double rate;
        uint64_t elapsedMs;
        bool forward;
        int64_t count;
        int64_t frame;
        bool restarted;
    };
    // The frame moves from the reference by the whole steps in elapsedMs * rate / 1000, so 4999 ms
    // at 10 a second is 49 steps and 50 becomes 99. Playing backwards, frame 0 is still a normal
    // frame, and only a step below it counts as a restart. A wrap that lands on the starting frame
    // also reports restarted: 90 plus 100 steps is 190, which is 90 again.
    const Row rows[] = {
        {0, 10, 0, true, 100, 0, false},
        {0, 10, 99, true, 100, 0, false},
        {0, 10, 100, true, 100, 1, false},
        {50, 10, 4999, true, 100, 99, false},
        {50, 10, 5000, true, 100, 0, true}, // loops to the start
        {50, 20, 2500, true, 100, 0, true},
        {50, 10, 5000, false, 100, 0, false},
        {50, 10, 5100, false, 100, 99, true}, // below 0 restarts at the end
        {0, 10, 100, false, 100, 99, true},
        {0, 10, 100000, true, 1, 0, true},
        // Steps far past the end (a fast clip's turn) wrap round.
        {90, 1000, 100, true, 100, 90, true},
        {10, 1000, 100, false, 100, 10, true},
        {10, 1000, 95, false, 100, 15, true},
    };
    for (const Row& row : rows) {
        const DueFrame due
            = ClipDueFrame(row.reference, row.rate, row.elapsedMs, row.forward, row.count);
        EXPECT_EQ(due.frame, row.frame)
            << row.reference << " " << row.elapsedMs << " " << row.forward;
        EXPECT_EQ(due.restarted, row.restarted) << row.reference << " " << row.elapsedMs;
    }
    // The next frame is due at (n + 1) * 1000 / rate ms, so n = 4 at 20 a second gives 5000 / 20 =
    // 250.
    EXPECT_EQ(ClipNextDueMs(0, 10), 100u);
    EXPECT_EQ(ClipNextDueMs(4, 20), 250u);
}

TEST(ClipRules, SpeedsAreBoundedAndEveryTurnSleeps)
{
    // A missing speed means normal speed, but an explicit 0 is kept and not replaced by the
    // default. The limits hold on both sides, which matters for INT32_MIN because its magnitude
    // does not fit in an int32_t.
    EXPECT_EQ(ClipSpeed(std::nullopt), 100);
    EXPECT_EQ(ClipSpeed(-100), -100);
    EXPECT_EQ(ClipSpeed(0), 0);
    EXPECT_EQ(ClipSpeed(INT32_MAX), kMaxClipSpeedPercent);
    EXPECT_EQ(ClipSpeed(INT32_MIN), -kMaxClipSpeedPercent);
    // Until 10 ms before the frame is due, never less than the shortest turn
    // (a frame due at once, or long past), never more than a minute.
    struct Row {
        uint64_t nextMs;
        uint64_t nowMs;
        uint32_t waitMs;
    };
    // In the first row 1100 - 1000 - 10 leaves 90. In the row with 500 the due time has already
    // passed, and a plain unsigned subtraction would wrap to a huge number and end up as the
    // one-minute limit instead of the shortest turn.
    const Row rows[] = {
        {1100, 1000, 90},
        {1020, 1000, kMinClipTurnMs},
        {1000, 1000, kMinClipTurnMs},
        {500, 1000, kMinClipTurnMs},
        {1000000, 0, 60000},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ClipTurnWaitMs(row.nextMs, row.nowMs), row.waitMs) << row.nextMs << " at " << row.nowMs;
}

TEST(ClipRules, AFastClipMakesNoMorePicturesThanAtItsOwnSpeed)
{
    // The shortest turn by speed and the clip's frames a second: as many
    // pictures a second as the clip has (at most 30, at least 1), however
    // fast it plays; kMinClipTurnMs up to its own speed.
    struct Row {
        int32_t speed;
        double framesPerSecond;
        uint32_t shortestMs;
    };
    // Above the clip's own speed the shortest turn is 1000 ms divided by its frame rate, held
    // between 1 and 30 and rounded up. 60 frames a second is held to 30, and 33.3 ms becomes 34;
    // 0.5 is raised to 1, which gives 1000 ms. Rounding down would allow slightly more pictures
    // than the limit.
    const Row rows[] = {
        {100, 25.0, kMinClipTurnMs},
        {-100, 10.0, kMinClipTurnMs},
        {50, 60.0, kMinClipTurnMs},
        {kMaxClipSpeedPercent, 10.0, 100},
        {-kMaxClipSpeedPercent, 25.0, 40},
        {200, 60.0, 34},
        {ClipSpeed(INT32_MAX), 0.5, 1000},
    };
    for (const Row& row : rows) {
        // The function sees the play rate beside the clip's own rate and not the signed speed, so
        // fast backward play is held back just like fast forward play.
        const uint32_t shortest
            = ClipShortestTurnMs(ClipPlayRate(row.speed, row.framesPerSecond), row.framesPerSecond);
        EXPECT_EQ(shortest, row.shortestMs) << row.speed << " at " << row.framesPerSecond;
        // A frame due at once waits the shortest turn.
        EXPECT_EQ(ClipTurnWaitMs(1000, 1000, shortest), shortest) << row.speed;
    }
}

TEST(ClipRules, PositionAndAudio)
{
    // This maps a frame back to the "pos" scale as frame * 10000 / (count - 1). The result is cut
    // and not rounded: 50 of 100 gives 5050.5 and so 5050. Frame 5 of a one-frame clip would give
    // 50000 and is clamped to 10000.
    EXPECT_EQ(ClipPositionValue(0, 100), 0);
    EXPECT_EQ(ClipPositionValue(99, 100), 10000);
    EXPECT_EQ(ClipPositionValue(50, 100), 5050);
    EXPECT_EQ(ClipPositionValue(0, 1), 0); // divisor at least 1
    EXPECT_EQ(ClipPositionValue(5, 1), 10000);
    // 8 kHz 16-bit mono: 16 bytes per ms.
    EXPECT_EQ(ClipAudioBytesDue(1000, 2, 8000), 16000);
    EXPECT_EQ(ClipAudioBytesDue(0, 2, 8000), 0);
    // 11.025 bytes are due after 1 ms, and the fraction is dropped.
    EXPECT_EQ(ClipAudioBytesDue(1, 1, 11025), 11);
    // A fifth of a second in whole sample frames.
    EXPECT_EQ(ClipAudioBlockBytes(16000, 2), 3200u);
    EXPECT_EQ(ClipAudioBlockBytes(44100, 4), 8820u);
    EXPECT_EQ(ClipAudioBlockBytes(11025, 1), 2205u);
    EXPECT_EQ(ClipAudioBlockBytes(22050, 2), 4410u);
    EXPECT_EQ(ClipAudioBlockBytes(33075, 3), 6615u);
    // A fifth of 10 bytes is 2, less than one 4-byte sample frame, so the block grows to a whole
    // frame. A frame size of 0 is treated as 1, which keeps the block from being empty and the
    // division valid.
    EXPECT_EQ(ClipAudioBlockBytes(10, 4), 4u); // at least one frame
    EXPECT_EQ(ClipAudioBlockBytes(0, 0), 1u);
}

TEST(ClipRules, PlayerAndAudioChoice)
{
    struct Row {
        bool zkd;
        int32_t speed;
        bool player;
    };
    // The player takes only zkd clips at speeds from 1 to 200. Standing still, backward play and
    // 201 fall outside that range.
    const Row rows[] = {{true, 100, true}, {true, 1, true}, {true, 200, true}, {true, 201, false},
        {true, 0, false}, {true, -100, false}, {false, 100, false}};
    for (const Row& row : rows)
        EXPECT_EQ(ClipPlaysThroughPlayer(row.zkd, row.speed), row.player) << row.speed;
    // Sound needs a speed of exactly 100 and all three flags. The player's range is wider, so a
    // clip at 200 can play through it without sound.
    EXPECT_TRUE(ClipAudioWanted(100, true, true, true));
    EXPECT_FALSE(ClipAudioWanted(99, true, true, true));
    EXPECT_FALSE(ClipAudioWanted(200, true, true, true));
    EXPECT_FALSE(ClipAudioWanted(100, false, true, true));
    EXPECT_FALSE(ClipAudioWanted(100, true, false, true));
    EXPECT_FALSE(ClipAudioWanted(100, true, true, false));
}

TEST(ClipRules, CameraNameAndExclusion)
{
    struct Row {
        const char16_t* path;
        const char16_t* camera;
    };
    // The folder is dropped at either kind of slash, then the name is cut at its first dot, not
    // its last. That is why "10.00.00" leaves only "10" in the first row, and why a file name
    // without a dot gives an empty camera.
    const Row rows[] = {
        {u"cam1/cam1 2026-12-13 10.00.00.zkd", u"cam1 2026-12-13 10"},
        {u"cam1/Front.20261213.avi", u"Front"},
        {u"Garage.zkd", u"Garage"},
        {u"a\\b\\Yard 1.mp4", u"Yard 1"},
        {u"x/ab", u""},
        {u"", u""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ClipCameraName(QStringView(row.path)), QString::fromUtf16(row.camera))
            << QString::fromUtf16(row.path).toStdString();
    // List, camera, excluded: the name between two ";".
    const std::tuple<const char*, const char*, bool> lists[] = {
        {";a;Front;", "Front", true},
        {";a;Front;", "Fro", false},
        {";a;Front;", "a", true},
        {";", "a", false},
        {"", "a", false},
        {"a;Front;", "a", false},
        {";Front2;xFront;Front;", "Front", true},
        {";Front2;xFront;", "Front", false},
        {";a;", "", false},
        {";a;;", "", true},
    };
    for (const auto& [list, camera, excluded] : lists)
        EXPECT_EQ(CameraExcluded(QString::fromLatin1(list), QString::fromLatin1(camera)), excluded)
            << list << " " << camera;
}

// Gives each test UTC as its local zone and puts the previous one back afterwards. TZ belongs to
// the whole process, so a zone left behind would change the local times of tests that run later.
class FixedZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* zone = std::getenv("TZ");
        // The text is copied because setenv may invalidate the pointer from getenv. m_had keeps an
        // unset TZ apart from an empty one, since the C library can treat the two differently.
        m_saved = zone ? zone : "";
        m_had = zone != nullptr;
        setenv("TZ", "UTC", 1);
        // localtime_r need not read TZ again by itself, so each change of the variable is followed
        // by tzset.
        tzset();
    }
    void TearDown() override
    {
        if (m_had)
            setenv("TZ", m_saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static zk::FILETIME At(int64_t unixSeconds) { return zk::FileTimeFromUnixSeconds(unixSeconds); }

private:
    std::string m_saved;
    bool m_had = false;
};

TEST_F(FixedZone, DaysAndTimes)
{
    // 2026-12-13 10:05 UTC and later.
    const int64_t t = 1797156300;
    EXPECT_EQ(ClipTimeText(At(t)), QStringLiteral("12/13/26 10:05"));
    // Days of the year count from 0, so 13 December, the 347th day of 2026, is 346.
    EXPECT_EQ(LocalDayOfYear(At(t)), 346);
    DayCounter days;
    // The counter numbers changes of day, not distances. Going from 12 to 10 December adds one,
    // and returning to the 13th, seen at the start, adds another instead of giving 0 again.
    const int64_t times[] = {t, t - 3600, t - 86400, t - 86400 - 60, t - 3 * 86400, t};
    const int expected[] = {0, 0, 1, 1, 2, 3};
    for (size_t i = 0; i < std::size(times); ++i)
        EXPECT_EQ(days.Next(At(times[i])), expected[i]) << i;
}

TEST(ClipRules, OptionText)
{
    struct Row {
        QString camera;
        QString path;
        QString text;
    };
    const QString time = QStringLiteral("12/13/26 10:05");
    // The camera is padded to 8 characters and followed by one space, so "cam1" has five after it.
    // The end is the last 3 characters of the path, also padded. Cutting and padding come before
    // escaping, so "&lt;" takes one place. An emoji is two UTF-16 units but counts once.
    const Row rows[] = {
        {QStringLiteral("cam1"), QStringLiteral("cam1/cam1.1.zkd"),
            QStringLiteral(
                "cam1&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/13/26&nbsp;10:05&nbsp;&nbsp;&nbsp;zkd")},
        // Cut to 8 characters, never inside one.
        {QStringLiteral("Caméra é long"), QStringLiteral("x.avi"),
            QStringLiteral("Caméra&nbsp;é&nbsp;12/13/26&nbsp;10:05&nbsp;&nbsp;&nbsp;avi")},
        {QStringLiteral("😀😀😀😀😀😀😀😀😀"), QStringLiteral("a😀"),
            QStringLiteral("😀😀😀😀😀😀😀😀&nbsp;12/13/26&nbsp;10:05&nbsp;&nbsp;&nbsp;a😀&nbsp;")},
        {QStringLiteral("<b>&"), QStringLiteral("a.zkd"),
            QStringLiteral("&lt;b&gt;&amp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/13/"
                           "26&nbsp;10:05&nbsp;&nbsp;&nbsp;zkd")},
        {QStringLiteral("a \"b\" 'c'"), QStringLiteral("x\"y z"),
            QStringLiteral(
                "a&nbsp;&quot;b&quot;&nbsp;'c&nbsp;12/13/26&nbsp;10:05&nbsp;&nbsp;&nbsp;y&nbsp;z")},
        // A lone surrogate counts as one character, shown as U+FFFD.
        {QChar(0xD800) + QStringLiteral("ab"), QStringLiteral("ab") + QChar(0xDC00),
            QStringLiteral("\uFFFDab&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/13/"
                           "26&nbsp;10:05&nbsp;&nbsp;&nbsp;ab\uFFFD")},
        {QStringLiteral("ab") + QChar(0xD800), QChar(0xDC00) + QStringLiteral("x"),
            QStringLiteral("ab\uFFFD&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;12/13/"
                           "26&nbsp;10:05&nbsp;&nbsp;&nbsp;\uFFFDx&nbsp;")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ClipOptionText(row.camera, time, row.path), row.text) << row.camera.toStdString();
}

TEST(ClipRules, UrlsSurviveTheServersTwoDecodings)
{
    // A percent sign in a name has to outlast the first decoding. Encoded only once, "a%41" would
    // be "a%41" again after the first pass and "aA" after the second.
    const QString names[] = {
        QStringLiteral("cam1/cam1.zkd"),
        QStringLiteral("Cam #1 a%41 é.zkd"),
        QStringLiteral("x/%25%%/+?&=.avi"),
        QStringLiteral("a\"<>[]{}|\\^`'\x7f\x01 ~-_.zkd"),
    };
    for (const QString& name : names) {
        const QByteArray path = ClipUrlPath(name);
        EXPECT_EQ(QString::fromUtf8(PercentDecode(PercentDecode(path), true)), name)
            << path.toStdString();
        // A raw space would end the target in an HTTP request line, "#" would start a fragment and
        // "?" a query.
        for (const char c : path)
            EXPECT_TRUE(c != ' ' && c != '#' && c != '?') << path.toStdString();
        // Appended to a list's text: the same characters after what is there.
        QByteArray appended = "<a ";
        AppendClipUrlPath(appended, name);
        EXPECT_EQ(appended, "<a " + path);
    }
    EXPECT_EQ(ClipUrl(QStringLiteral("h"), QStringLiteral(":8080"), u"cam1/a.zkd"),
        "http://h:8080/clips/cam1/a.zkd");
    EXPECT_EQ(ThumbUrl(u"cam1/a b.zkd"), "/thumbs/cam1/a%20b.zkd");
    EXPECT_TRUE(UrlPathAcceptable(u"cam1/a.zkd"));
    EXPECT_FALSE(UrlPathAcceptable(u"../x"));
    EXPECT_FALSE(UrlPathAcceptable(u"a\u0001b"));
    // The length is given because a view made from the literal alone would end at the embedded NUL
    // and hold only "a".
    EXPECT_FALSE(UrlPathAcceptable(QStringView(u"a\0b", 3)));
}

} // namespace

// The local times of a clip list match localtime_r and strftime in zones
// with half-hour and 45-minute offsets, a 30-minute summer shift, a negative
// summer time, leap seconds, and before 1970, across their changes.
TEST_F(FixedZone, ListTimesMatchTheCLibrary)
{
    const char* const zones[] = {"America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
        "Europe/Dublin", "right/Europe/Berlin", "Pacific/Chatham", "UTC",
        "EST5EDT,M3.2.0/2,M11.1.0/2"};
    struct Span {
        int64_t from;
        int64_t step;
        int count;
    };
    // 20 minutes apart over a year going back, an odd step over 1969-1970, and
    // the 1900s with their local mean times.
    const Span spans[] = {{1797156300, -1207, 26200}, {-40000000, 7777, 2000},
        {-2200000000, 3607, 4000}};
    for (const char* zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        for (const Span& span : spans) {
            // These are made after tzset and anew for each span, so nothing remembered from
            // another zone or span is carried over, and both counters start from 0.
            LocalTimes times;
            DayCounter counted;
            DayCounter expected;
            for (int i = 0; i < span.count; ++i) {
                const int64_t t = span.from + span.step * i;
                const std::tm local = times.At(At(t));
                // A time such as "12/13/26 10:05" fills the 14 units exactly and leaves no room
                // for a terminator, so the length is passed to fromUtf16.
                char16_t text[14];
                ClipTimeText(local, text);
                const QString fast = QString::fromUtf16(text, 14);
                // Both counters keep state and must see the same times in the same order. If the
                // texts differ, neither one advances, which does no harm because the loop then
                // ends.
                if (fast != ClipTimeText(At(t))
                    || counted.NextDay(local.tm_yday) != expected.Next(At(t))) {
                    ADD_FAILURE() << zone << " at " << t << ": " << fast.toStdString() << " vs "
                                  << ClipTimeText(At(t)).toStdString();
                    // One report for each span is enough; a wrong offset would otherwise repeat
                    // for thousands of times.
                    break;
                }
            }
        }
    }
}
