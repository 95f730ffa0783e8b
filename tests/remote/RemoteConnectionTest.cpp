/*
 * Checks the remote connection record, the list that registers such records, and the local time
 * expressed as a day count. A test clock moved by hand drives both the ticks and the dates of a
 * record, so spans and rates come out as fixed figures. A record begins with a connect sample,
 * gathers more through AddSample and yields a rate once it has ten; Stop ends a visit and Start
 * begins the next on the same record. The zone test and the race test do without that fixture.
 */
#include "remote/RemoteConnection.h"
#include "tests/support/ScopedEnv.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

namespace {

// Dates follow the test clock: one day per 86400000 ms.
struct Fixture {
    explicit Fixture(uint64_t startMs = 0)
        : clock(startMs)
    {
    }
    std::function<double()> Dates()
    {
        // The function keeps a pointer to this fixture, so the fixture has to outlive a record
        // that still asks it for dates.
        return [this] { return 45000.0 + double(clock.NowMs()) / 86400000.0; };
    }
    zk::TestClock clock;
};

TEST(RemoteConnectionTest, DateNowIsLocalWallTimeInEachZone)
{
    struct Row {
        const char* tz;
        double offsetHours; // local minus UTC
    };
    // POSIX zone strings count hours west of UTC, so their sign is the reverse of offsetHours:
    // "XST-5:30" runs 5.5 hours ahead.
    const Row rows[] = {
        {"UTC0", 0.0},
        {"XST-5:30", 5.5},
        {"YST7", -7.0},
        // Daylight time the whole year: one hour ahead of standard UTC-3.
        {"AAA3BBB,J1/0,J365/25", -2.0},
    };
    constexpr double kToleranceDays = 0.05 / 86400.0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tz);
        {
            // The first tzset makes the C library take up this TZ; the second stands outside the
            // block, after this object has ended.
            zk::test::ScopedEnv zone("TZ", row.tz);
            ::tzset();
            const double utc = double(QDateTime::currentMSecsSinceEpoch()) / 86400000.0 + 25569.0;
            const double local = zk::OleDateNow();
            EXPECT_NEAR(local - utc, row.offsetHours / 24.0, kToleranceDays);
            // The same figure as Qt's local date and time read as UTC.
            const QDateTime qtLocal = QDateTime::currentDateTime();
            const double qtDate
                = double(QDateTime(qtLocal.date(), qtLocal.time(), Qt::UTC).toMSecsSinceEpoch())
                    / 86400000.0
                + 25569.0;
            EXPECT_NEAR(zk::OleDateNow(), qtDate, kToleranceDays);
        }
        ::tzset();
    }
}

TEST(RemoteConnectionTest, RateTable)
{
    struct Row {
        const char* name;
        uint64_t startMs;
        int samples; // added after the connect sample
        uint32_t stepMs;
        bool ok;
        int rate;
        double fps;
    };
    // Ten samples 100 ms apart span nine steps, 900 ms, and 9 / 0.9 s gives 10 fps. In the wrap
    // row the connect sample lies 450 ms before the wrap and the last sample 450 ms after it, so
    // the 32-bit difference must still be 900.
    const Row rows[] = {
        // The connect sample and eight more: nine in all.
        {"nine samples", 5, 8, 100, false, 0, 0.0},
        {"ten samples", 5, 9, 100, true, 100, 10.0},
        {"many samples keep the newest ten", 5, 30, 100, true, 100, 10.0},
        {"span of 0", 5, 9, 0, false, 0, 0.0},
        // The 32-bit tick wraps in the middle of the samples.
        {"tick wrap", (uint64_t(1) << 32) - 450, 9, 100, true, 100, 10.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f(row.startMs);
        CRemoteConnection record(0x0100007f, f.clock, f.Dates());
        EXPECT_EQ(record.AddressText(), QStringLiteral("127.0.0.1"));
        for (int i = 0; i < row.samples; ++i) {
            f.clock.Advance(row.stepMs);
            record.AddSample(1000);
        }
        // Starting from -1 shows that a refused GetRate still writes 0 to both outputs.
        int rate = -1;
        double fps = -1;
        EXPECT_EQ(record.GetRate(&rate, &fps), row.ok);
        EXPECT_EQ(rate, row.rate);
        EXPECT_DOUBLE_EQ(fps, row.fps);
        // Counts the AddSample calls, not their amounts, and leaves out the connect sample.
        EXPECT_EQ(record.UnitsSent(), uint32_t(row.samples));
        EXPECT_EQ(record.LastActivity(), f.clock.NowMs32());
    }
}

TEST(RemoteConnectionTest, ReconnectKeepsTheRecord)
{
    Fixture f(1000);
    // The lowest byte is the first part of the address: C0, A8, 01, 0A read as 192.168.1.10.
    CRemoteConnection record(0x0A01A8C0, f.clock, f.Dates());
    EXPECT_EQ(record.AddressText(), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(record.Visits(), 1u);
    EXPECT_TRUE(record.IsActive());
    // Twelve samples are more than a rate needs, so the refusal after the restart proves that
    // Start dropped them. They also make the visit 12 * 500 = 6000 ms long.
    for (int i = 0; i < 12; ++i) {
        f.clock.Advance(500);
        record.AddSample(10);
    }
    record.Stop();
    EXPECT_FALSE(record.IsActive());
    EXPECT_TRUE(record.HasEnded());
    EXPECT_NEAR(record.PreviousSpan() * 86400000.0, 6000.0, 0.01);
    f.clock.Advance(60000);
    record.Start();
    EXPECT_EQ(record.Visits(), 2u);
    EXPECT_TRUE(record.IsActive());
    EXPECT_FALSE(record.HasEnded());
    EXPECT_NEAR(record.PreviousSpan() * 86400000.0, 6000.0, 0.01);
    EXPECT_DOUBLE_EQ(record.ConnectTime(), record.LastTime());
    // The samples start again from the connect sample alone.
    for (int i = 0; i < 8; ++i) {
        f.clock.Advance(100);
        record.AddSample(1000);
    }
    int rate = 0;
    double fps = 0;
    EXPECT_FALSE(record.GetRate(&rate, &fps));
    f.clock.Advance(100);
    record.AddSample(1000);
    EXPECT_TRUE(record.GetRate(&rate, &fps));
    EXPECT_EQ(rate, 100);
}

TEST(RemoteConnectionTest, AddSampleRacingStartAndStop)
{
    CRemoteConnection record(0x0100007f);
    std::atomic<bool> done {false};
    std::thread adder([&] {
        while (!done.load())
            record.AddSample(100);
    });
    int rate = 0;
    double fps = 0;
    for (int i = 0; i < 2000; ++i) {
        record.Stop();
        record.Start();
        record.GetRate(&rate, &fps);
        // A non-fatal check matters here: leaving the test early would destroy a thread that is
        // still joinable, which ends the program.
        EXPECT_GE(rate, 0);
    }
    done = true;
    adder.join();
    EXPECT_EQ(record.Visits(), 2001u);
}

TEST(RemoteConnectionTest, RegisterFindsRestartsCreatesAndReplacesTheOldestInactive)
{
    Fixture f(10);
    std::vector<CRemoteConnection*> list;
    const auto cleanup = [&] {
        for (CRemoteConnection* record : list)
            delete record;
        list.clear();
    };
    CRemoteConnection* first = RegisterRemoteConnection(list, 1, "door", f.clock, f.Dates());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Object(), QStringLiteral("door"));
    EXPECT_EQ(RegisterRemoteConnection(list, 1, "yard", f.clock, f.Dates()), first);
    EXPECT_EQ(first->Object(), QStringLiteral("yard"));
    EXPECT_EQ(first->Visits(), 1u); // still active: not started again
    first->Stop();
    EXPECT_EQ(RegisterRemoteConnection(list, 1, "door", f.clock, f.Dates()), first);
    EXPECT_EQ(first->Visits(), 2u);

    for (uint32_t a = 2; list.size() < kMaxRemoteConnections; ++a) {
        f.clock.Advance(1);
        ASSERT_NE(RegisterRemoteConnection(list, a, "x", f.clock, f.Dates()), nullptr);
    }
    // Full of active records: a new address gets none.
    EXPECT_EQ(RegisterRemoteConnection(list, 5000, "x", f.clock, f.Dates()), nullptr);
    // Two inactive ones: the one idle longer makes room.
    list[10]->Stop();
    // Index i was registered at 10 + i ms, so list[5] has been idle since 15 and list[10] since
    // 20. The list[5] record goes although list[10] was stopped first.
    list[5]->Stop();
    const uint32_t kept = list[10]->Address();
    CRemoteConnection* added = RegisterRemoteConnection(list, 5000, "x", f.clock, f.Dates());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(list.size(), kMaxRemoteConnections);
    EXPECT_EQ(list[5], added);
    EXPECT_EQ(list[10]->Address(), kept);
    cleanup();
}

} // namespace
