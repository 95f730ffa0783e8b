// The "clist" facts of a real connection record: the user from the keyed
// text table, the rate, the spans in seconds, units and visits.
#include "remote/ConnectionFacts.h"

#include "app/KeyedTextTable.h"
#include "remote/RemoteConnection.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectionFactsTest, ReportsTheRecordAndItsUser)
{
    zk::TestClock clock(1000);
    // The date comes from the same test clock, in days of 86400000 ms, so it moves only when the
    // test advances the clock.
    const auto dates = [&clock] { return 45000.0 + double(clock.NowMs()) / 86400000.0; };
    zk::Semaphore semaphore;
    KeyedTextTable users(semaphore);
    CRemoteConnection record(0x0A01A8C0, clock, dates); // 192.168.1.10
    record.SetObject(QStringLiteral("Porch"));
    // The first visit lasts 12 * 500 ms, which is the 6 previous seconds expected below. The 60 s
    // between Stop and Start belong to neither visit.
    for (int i = 0; i < 12; ++i) {
        clock.Advance(500);
        record.AddSample(1000);
    }
    record.Stop();
    clock.Advance(60000);
    record.Start();
    for (int i = 0; i < 9; ++i) {
        clock.Advance(100);
        record.AddSample(1000);
    }
    clock.Advance(3000);
    record.AddSample(1000);

    // The user is looked up when the facts are taken, so they have to be taken again after the
    // table changes.
    ConnectionFacts facts = ConnectionFactsOf(record, users);
    EXPECT_TRUE(facts.user.isEmpty());
    users.SetKeyedText(0x0A01A8C0, QStringLiteral("anna"));
    facts = ConnectionFactsOf(record, users);
    EXPECT_TRUE(facts.active);
    EXPECT_EQ(facts.address, 0x0A01A8C0u);
    EXPECT_EQ(facts.user, QStringLiteral("anna"));
    EXPECT_EQ(facts.object, QStringLiteral("Porch"));
    int rate = 0;
    double fps = 0;
    record.GetRate(&rate, &fps);
    EXPECT_EQ(facts.kbps, rate);
    EXPECT_EQ(facts.framesPerSecond, fps);
    EXPECT_EQ(facts.secondsConnected, 4); // 0.9 s and 3 s, rounded
    EXPECT_EQ(facts.connectTime, record.ConnectTime());
    EXPECT_EQ(facts.previousSeconds, 6);
    // Units add up over both visits: 12 + 9 + 1 samples.
    EXPECT_EQ(facts.units, 22u);
    EXPECT_EQ(facts.visits, 2u);
}

} // namespace
