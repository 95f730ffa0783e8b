// The connect sound of a new peer on a private PulseAudio server, recorded
// from the default sink's monitor: the shipped tone, the server's and a
// user's choices, and a missing file.
#include "remote/PeerRegister.h"

#include "app/ConnectTone.h"
#include "app/RegistryHelpers.h"
#include "remote/RemoteConnection.h"
#include "tests/peers/PulseServer.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace zk::web;
using zk::test::PulseServer;

const QString kServerKey = QStringLiteral("server");

class ConnectSoundIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pulse = std::make_unique<PulseServer>();
        s_pulse->start();
    }
    static void TearDownTestSuite() { s_pulse.reset(); }
    void SetUp() override
    {
        if (!s_pulse->error().isEmpty())
            GTEST_SKIP() << s_pulse->error().toStdString();
        QDir().mkpath(m_root.file(QStringLiteral("Sounds")));
        ASSERT_TRUE(WriteConnectTone(m_pop));
        // The user's own sound: 400 ms, longer than the shipped tone.
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("sine=frequency=660:sample_rate=44100:duration=0.4"), m_bell});
        ASSERT_TRUE(ffmpeg.waitForFinished(20000) && ffmpeg.exitCode() == 0);
        m_announcer.log = [this](const QString& source, const QString& text, int level) {
            m_lines.push_back({source, text, level});
        };
        m_announcer.userOf = [this](uint32_t address, QString& user) {
            const auto it = m_users.find(address);
            if (it == m_users.end())
                return false;
            user = it->second;
            return true;
        };
        m_announcer.defaultSoundPath = m_pop;
        m_announcer.sound = &m_sound;
    }
    void TearDown() override
    {
        m_sound.Wait();
        for (CRemoteConnection* record : m_list)
            delete record;
    }

    // Milliseconds of sound on the default sink while a new peer from
    // `address` is announced (-1: silence).
    int SoundOfNewPeer(uint32_t address)
    {
        PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
        bool isNew = false;
        CRemoteConnection* record = RegisterPeer(m_list, address, QStringLiteral("door"), m_clock, isNew);
        EXPECT_TRUE(record && isNew);
        if (record && isNew)
            AnnouncePeer(m_announcer, *record);
        m_sound.Wait();
        // The monitor's readers lag the sink by some tens of ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return PulseServer::SoundMs(recorder.stop());
    }

    struct Line {
        QString source;
        QString text;
        int level;
    };
    static inline std::unique_ptr<PulseServer> s_pulse;
    zk::test::TempDataRoot m_root;
    const QString m_pop = m_root.file(QStringLiteral("Sounds/pop.wav"));
    const QString m_bell = m_root.file(QStringLiteral("bell.wav"));
    zk::TestClock m_clock {100000};
    std::vector<CRemoteConnection*> m_list;
    std::map<uint32_t, QString> m_users;
    std::vector<Line> m_lines;
    ConnectSound m_sound;
    PeerAnnouncer m_announcer;
};

// "soundonconnect" missing: the shipped tone (90 ms, fading); 0: silence;
// a user's own choice plays that user's file even with the server's 0.
TEST_F(ConnectSoundIntegration, ServerAndUserChoicesOnTheSink)
{
    const int pop = SoundOfNewPeer(0x0500000A);
    EXPECT_GT(pop, 40);
    EXPECT_LT(pop, 200);

    SetRegDword(kRegistryRoot, kServerKey, QStringLiteral("soundonconnect"), 0);
    EXPECT_EQ(SoundOfNewPeer(0x0600000A), -1);

    const QString alice = QStringLiteral("server\\users\\alice");
    SetRegDword(kRegistryRoot, alice, QStringLiteral("soundonconnect"), 1);
    SetRegString(kRegistryRoot, alice, m_bell, QStringLiteral("connectpath"));
    m_users[0x0700000A] = QStringLiteral("alice");
    EXPECT_NEAR(SoundOfNewPeer(0x0700000A), 400, 80);
}

// A missing file is logged as error 2 (level 1, "WebServer") and nothing
// plays; a deleted user's address asking again does not bring its key back.
TEST_F(ConnectSoundIntegration, MissingFileAndDeletedUserStaySilent)
{
    SetRegString(kRegistryRoot, kServerKey, m_root.file(QStringLiteral("none.wav")), QStringLiteral("connectpath"));
    EXPECT_EQ(SoundOfNewPeer(0x0500000A), -1);
    ASSERT_EQ(m_lines.size(), 2u);
    EXPECT_EQ(m_lines[1].text, QStringLiteral("Connect sound error: 2"));
    EXPECT_EQ(m_lines[1].source, QStringLiteral("WebServer"));
    EXPECT_EQ(m_lines[1].level, 1);

    m_users[0x0600000A] = QStringLiteral("gone");
    SoundOfNewPeer(0x0600000A);
    zk::HKEY key = OpenAppSubKey(kRegistryRoot, QStringLiteral("server\\users\\gone"), KeyOpen::ExistingOnly);
    EXPECT_EQ(key, nullptr);
    if (key)
        zk::RegCloseKey(key);
}

} // namespace
