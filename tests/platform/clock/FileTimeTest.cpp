/*
 * Checks conversions from Unix seconds to FILETIME and to local OLE dates, and the times and size
 * read from a real file. The conversions run from tables; the file case sets a known time stamp
 * and reads it back.
 */
#include "platform/clock/FileTime.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace zk;

namespace {

TEST(FileTime, UnixSecondsAndFileTime)
{
    struct Case {
        int64_t seconds;
        FILETIME fileTime;
    } cases[] = {
        {0, kFileTimeUnixEpoch}, {1, kFileTimeUnixEpoch + 10000000},
        {1780315200, kFileTimeUnixEpoch + 1780315200ull * 10000000},
        {-11644473600, 0}, // 1601-01-01
        {-11644473601, 0}, // before: clamped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeFromUnixSeconds(c.seconds), c.fileTime) << c.seconds;
        // A clamped value cannot be turned back: -11644473601 became 0, which stands for
        // -11644473600.
        if (c.seconds >= -11644473600) {
            EXPECT_EQ(UnixSecondsFromFileTime(c.fileTime), c.seconds);
        }
    }
}

// Local OLE dates follow the zone's offset at each instant, across the
// spring change of 2026-03-29 01:00 UTC in Berlin.
TEST(FileTime, OleDatesAreLocalAtTheInstant)
{
    zk::test::ScopedEnv zone("TZ", "Europe/Berlin");
    // The C library takes up the new zone when tzset() runs.
    tzset();
    constexpr int64_t kChange = 1774746000; // 2026-03-29 01:00:00 UTC
    // OLE dates count days from 1899-12-30. 1970-01-01 is day 25569, and 20541 days later is
    // 46110.
    const double day = 46110.0; // 2026-03-29
    struct Case {
        int64_t seconds;
        double days;
    } cases[] = {
        {kChange - 1, day + (1 * 3600 + 59 * 60 + 59) / 86400.0}, // 01:59:59 CET
        {kChange, day + 3 / 24.0}, // 03:00:00 CEST
        {0, kOleDateUnixEpoch + 1 / 24.0},
    };
    for (const Case& c : cases) {
        const OleDateTime date = OleDateFromUnixSeconds(c.seconds);
        EXPECT_TRUE(date.valid);
        EXPECT_NEAR(date.days, c.days, 1e-9) << c.seconds;
    }
    // Berlin's rules would stay loaded in the C library after the variable is gone, so tzset() has
    // to follow the removal.
    unsetenv("TZ");
    tzset();
}

TEST(FileTime, FileTimesOfAFile)
{
    zk::test::TempDataRoot root;
    const QString path = root.file(QStringLiteral("clip.zkd"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
    file.close();
    // Taken after the file was written, so its birth cannot be later than this, apart from
    // rounding.
    const int64_t now = int64_t(std::time(nullptr));
    // A last-write time after the birth: creation stays the earlier one.
    const timespec later[2] = {{time_t(now + 3600), 0}, {time_t(now + 3600), 0}};
    // This moves the access and write times an hour ahead but cannot move the birth time, which
    // makes the two distinguishable where the file system records a birth.
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), later, 0), 0);
    const auto times = ReadFileTimes(path);
    ASSERT_TRUE(times.has_value());
    EXPECT_EQ(times->lastWrite, now + 3600);
    // Without a birth time the file system gives the last write.
    EXPECT_TRUE(times->creation <= now + 1 || times->creation == times->lastWrite);
    EXPECT_EQ(times->sizeBytes, 5u);
    EXPECT_FALSE(ReadFileTimes(root.file(QStringLiteral("missing"))).has_value());
}

} // namespace
