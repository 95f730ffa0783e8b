/*
 * Drives the list of remote peers the way a web request does: a request registers the peer's
 * address, a new visit is announced in the log and by a sound, and the activity is noted on the
 * record. Peers bundles the list, a test clock and an announcer whose callbacks read and write the
 * fixture's own fields, so a test sets users and registry settings, advances the clock, sweeps and
 * compares the outcome. Sounds play apart from the caller, so tests wait for them before reading
 * what was played. The last test uses the player on its own.
 */
#include "remote/PeerRegister.h"

#include "app/RegistryHelpers.h"
#include "remote/RemoteConnection.h"
#include "tests/support/TempDataRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace zk::web;

namespace {

struct LogLine {
    QString source;
    QString text;
    int level;
};

// A peer list on a test clock, with announcements recorded.
struct Peers {
    Peers()
    {
        announcer.log = [this](const QString& source, const QString& text, int level) {
            lines.push_back({source, text, level});
        };
        // An address missing from users is a peer without a name; its announcement then ends after
        // the address and a space.
        announcer.userOf = [this](uint32_t address, QString& user) {
            auto it = users.find(address);
            if (it == users.end())
                return false;
            user = it->second;
            return true;
        };
        // The fixture does not create this file, so a peer with no other sound configured gets an
        // error line instead of a play.
        announcer.defaultSoundPath = root.file(QStringLiteral("Sounds/pop.wav"));
        announcer.sound = &sound;
    }
    ~Peers()
    {
        // The player's callback locks playedMutex and appends to played, so a running sound has to
        // end before the fixture goes. The records are raw pointers owned through list, and a
        // sweep keeps silent ones in it, so they are freed here.
        sound.Wait();
        for (CRemoteConnection* record : list)
            delete record;
    }
    // What the layout does for each request: register, announce a new peer,
    // note the activity.
    CRemoteConnection* Request(uint32_t address, const QString& object = QStringLiteral("door"))
    {
        bool isNew = false;
        // isNew is also set for a known address that returns after a sweep made it inactive, so it
        // marks a new visit rather than a new record.
        CRemoteConnection* record = RegisterPeer(list, address, object, clock, isNew);
        if (record && isNew)
            AnnouncePeer(announcer, *record);
        if (record)
            record->AddSample(100);
        return record;
    }
    // The announcement lines (not the sound's).
    std::vector<LogLine> Connected() const
    {
        std::vector<LogLine> connected;
        for (const LogLine& line : lines) {
            if (line.text.startsWith(QStringLiteral("Connected: ")))
                connected.push_back(line);
        }
        return connected;
    }
    std::vector<uint32_t> Order() const
    {
        std::vector<uint32_t> order;
        for (const CRemoteConnection* record : list)
            order.push_back(record->Address());
        return order;
    }
    void WriteSound(const QString& relative)
    {
        // QFile creates no folders, so relative must name a file in a folder that exists already.
        QFile file(root.file(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("RIFF");
    }

    zk::test::TempDataRoot root;
    zk::TestClock clock {100000};
    std::vector<CRemoteConnection*> list;
    std::map<uint32_t, QString> users;
    std::vector<LogLine> lines;
    std::mutex playedMutex;
    std::vector<QString> played;
    // Records the path instead of playing it, under a lock because the callback can run beside the
    // test's thread. Declared after playedMutex and played, it is destroyed before them.
    ConnectSound sound {[this](const QString& path) {
        std::lock_guard lock(playedMutex);
        played.push_back(path);
    }};
    PeerAnnouncer announcer;
};

// 10.0.0.5 with the first byte lowest in memory.
constexpr uint32_t kPeer = 0x0500000A;
constexpr uint32_t kOther = 0x0600000A;

TEST(PeerRegisterTest, ARequestingPeerIsAnnouncedOnceUntilSilentAndSwept)
{
    Peers peers;
    for (int i = 0; i < 6; ++i) {
        peers.Request(kPeer);
        peers.clock.Advance(3000);
        EXPECT_TRUE(SweepPeers(peers.list, peers.clock.NowMs32()));
    }
    ASSERT_EQ(peers.Connected().size(), 1u);
    EXPECT_EQ(peers.Connected()[0].text, QStringLiteral("Connected: 10.0.0.5 "));
    EXPECT_EQ(peers.Connected()[0].source, QStringLiteral("door"));
    EXPECT_EQ(peers.Connected()[0].level, 0);

    peers.Request(kOther);
    // kPeer last asked at 115000 and kOther at 118000. At 134000 they have been silent for 19 s
    // and 16 s, so no record stays active and the sweep returns false.
    peers.clock.Advance(16000);
    EXPECT_FALSE(SweepPeers(peers.list, peers.clock.NowMs32()));
    EXPECT_FALSE(peers.list[0]->IsActive());
    CRemoteConnection* back = peers.Request(kPeer, QStringLiteral("yard"));
    ASSERT_EQ(peers.Connected().size(), 3u);
    EXPECT_EQ(peers.Connected()[2].source, QStringLiteral("yard"));
    // The old record is used again and counts a second visit, and the returning peer stands first.
    EXPECT_EQ(back->Visits(), 2u);
    EXPECT_EQ(peers.Order(), (std::vector<uint32_t> {kPeer, kOther}));
}

TEST(PeerRegisterTest, SweepPutsActiveRecordsBeforeInactiveOnes)
{
    Peers peers;
    for (uint32_t a = 1; a <= 4; ++a) {
        peers.Request(a);
        peers.clock.Advance(5000);
    }
    // Order 4 3 2 1; now 1 and 2 are silent for more than 15 s and each is
    // put before the first inactive record after it.
    peers.clock.Advance(2000);
    // The requests came at 100, 105, 110 and 115 s and the clock now shows 122 s: peers 1 and 2
    // have been silent for 22 s and 17 s, peers 3 and 4 for 12 s and 7 s.
    EXPECT_TRUE(SweepPeers(peers.list, peers.clock.NowMs32()));
    EXPECT_EQ(peers.Order(), (std::vector<uint32_t> {4, 3, 1, 2}));
    EXPECT_FALSE(peers.list[2]->IsActive());
    EXPECT_FALSE(peers.list[3]->IsActive());
    // Peers 3 and 4 pass the limit as well. The request makes 2 active and puts it first, and one
    // active record is enough for the sweep to return true.
    peers.clock.Advance(20000);
    peers.Request(2);
    EXPECT_TRUE(SweepPeers(peers.list, peers.clock.NowMs32()));
    EXPECT_EQ(peers.Order(), (std::vector<uint32_t> {2, 3, 4, 1}));
    for (size_t i = 0; i < peers.list.size(); ++i)
        EXPECT_EQ(peers.list[i]->IsActive(), i == 0) << i;
}

TEST(PeerRegisterTest, LoggedInPeerCarriesItsUserName)
{
    Peers peers;
    peers.users[kPeer] = QStringLiteral("alice");
    peers.Request(kPeer, QStringLiteral("clip"));
    ASSERT_FALSE(peers.lines.empty());
    EXPECT_EQ(peers.lines[0].text, QStringLiteral("Connected: 10.0.0.5 [alice]"));
    EXPECT_EQ(peers.lines[0].source, QStringLiteral("clip"));
}

TEST(PeerRegisterTest, SoundChoiceFollowsServerAndUserSettings)
{
    Peers peers;
    peers.WriteSound(QStringLiteral("pop.wav"));
    peers.WriteSound(QStringLiteral("bell.wav"));
    const QString pop = peers.root.file(QStringLiteral("pop.wav"));
    const QString bell = peers.root.file(QStringLiteral("bell.wav"));
    const QString server = QStringLiteral("server");
    const QString alice = QStringLiteral("server\\users\\alice");
    SetRegString(kRegistryRoot, server, pop, QStringLiteral("connectpath"));

    // "soundonconnect" missing: the server's file.
    EXPECT_EQ(ConnectSoundPath({}, bell), pop);
    // A stored 0 differs from a missing value: it silences the server's sound, also for alice
    // while she has no setting of her own.
    SetRegDword(kRegistryRoot, server, QStringLiteral("soundonconnect"), 0);
    EXPECT_EQ(ConnectSoundPath({}, bell), std::nullopt);
    EXPECT_EQ(ConnectSoundPath(QStringLiteral("alice"), bell), std::nullopt);
    // The user's own choice wins over the server's 0.
    SetRegDword(kRegistryRoot, alice, QStringLiteral("soundonconnect"), 1);
    EXPECT_EQ(ConnectSoundPath(QStringLiteral("alice"), pop), pop);
    SetRegString(kRegistryRoot, alice, bell, QStringLiteral("connectpath"));
    EXPECT_EQ(ConnectSoundPath(QStringLiteral("alice"), pop), bell);

    // alice's request plays her own file; kOther has no user and falls under the server's 0, so
    // one play is recorded.
    peers.users[kPeer] = QStringLiteral("alice");
    peers.Request(kPeer);
    peers.Request(kOther);
    peers.sound.Wait();
    EXPECT_EQ(peers.played, (std::vector<QString> {bell}));
}

TEST(PeerRegisterTest, MissingSoundFileLogsErrorAndPlaysNothing)
{
    Peers peers;
    peers.Request(kPeer);
    peers.sound.Wait();
    ASSERT_EQ(peers.lines.size(), 2u);
    EXPECT_EQ(peers.lines[1].text, QStringLiteral("Connect sound error: 2"));
    EXPECT_EQ(peers.lines[1].source, QStringLiteral("WebServer"));
    EXPECT_EQ(peers.lines[1].level, 1);
    EXPECT_TRUE(peers.played.empty());
}

TEST(PeerRegisterTest, DeletedUserIsNotCreatedAgainByItsAddress)
{
    Peers peers;
    // The lookup still names a user that has no registry key. Reading that user's sound settings
    // must not create the key, and the check opens it with ExistingOnly so that it does not create
    // it either.
    peers.users[kPeer] = QStringLiteral("gone");
    peers.Request(kPeer);
    zk::HKEY key = OpenAppSubKey(
        kRegistryRoot, QStringLiteral("server\\users\\gone"), KeyOpen::ExistingOnly);
    EXPECT_EQ(key, nullptr);
    if (key)
        zk::RegCloseKey(key);
}

TEST(PeerRegisterTest, OneConnectSoundAtATime)
{
    std::atomic<bool> release {false};
    std::atomic<int> plays {0};
    // The first play spins until release is set, which keeps the player occupied while the second
    // Start is tried. That one is refused and not queued, so only "a" and "c" are counted.
    ConnectSound sound([&](const QString&) {
        ++plays;
        while (!release.load())
            std::this_thread::yield();
    });
    EXPECT_TRUE(sound.Start(QStringLiteral("a")));
    EXPECT_FALSE(sound.Start(QStringLiteral("b")));
    release = true;
    sound.Wait();
    EXPECT_TRUE(sound.Start(QStringLiteral("c")));
    sound.Wait();
    EXPECT_EQ(plays.load(), 2);
}

} // namespace
