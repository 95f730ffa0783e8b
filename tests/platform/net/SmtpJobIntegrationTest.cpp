// A send on its own thread: its events in order, and a job destroyed while
// the server stalls the message returns at once and calls nothing after.
#include "platform/net/SmtpJob.h"

#include "tests/peers/MailServerPeer.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace smtp_job_integration_cases {
namespace {

using zk::test::MailServerPeer;
using zk::test::WaitUntil;

// The callbacks run on the send's thread while the test polls Seen from its own, so both sides
// take the mutex. The callbacks capture this, so a recorder has to outlive whatever still may call
// them.
struct Recorder {
    zk::SmtpJobEvents Events()
    {
        zk::SmtpJobEvents e;
        e.connected = [this] { Add("connected"); };
        e.progress = [this](uint64_t sent, uint64_t total) {
            Add(sent == total ? "sent all" : "sending");
        };
        e.error = [this](int code, const QString&) { Add("error " + std::to_string(code)); };
        e.completed = [this] { Add("completed"); };
        return e;
    }
    void Add(const std::string& what)
    {
        std::lock_guard lock(mutex);
        // A repeat of the last entry is dropped, so the number of progress steps does not matter:
        // "sending", "sending", "sent all" is kept as "sending", "sent all".
        if (events.empty() || events.back() != what)
            events.push_back(what);
    }
    std::vector<std::string> Seen() const
    {
        std::lock_guard lock(mutex);
        return events;
    }
    mutable std::mutex mutex;
    std::vector<std::string> events;
};

zk::MailMessage Message()
{
    zk::MailMessage m;
    m.fromAddress = QStringLiteral("desk@x");
    m.recipients = {QStringLiteral("desk@x")};
    m.subject = QStringLiteral("test");
    m.body = QStringLiteral("This is only a test message.");
    return m;
}

zk::SmtpServer Server(const MailServerPeer& peer)
{
    zk::SmtpServer s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = peer.Port();
    return s;
}

TEST(SmtpJobIntegration, EventsArriveInOrderAndCompletedComesLast)
{
    MailServerPeer peer(QStringLiteral("plain"));
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    Recorder ok;
    {
        // The inner scope destroys the job before the list is compared, so an event that followed
        // "completed" up to that point would show up as an extra entry.
        zk::SmtpJob job;
        job.Start(Server(peer), Message(), ok.Events());
        ASSERT_TRUE(WaitUntil(
            [&] { return !ok.Seen().empty() && ok.Seen().back() == "completed"; }, 60000));
    }
    EXPECT_EQ(
        ok.Seen(), std::vector<std::string>({"connected", "sending", "sent all", "completed"}));

    // With the peer stopped the send has to fail, yet it still ends with "completed": two entries,
    // and no "connected" before the error.
    peer.Stop();
    Recorder failed;
    zk::SmtpJob job;
    job.Start(Server(peer), Message(), failed.Events());
    ASSERT_TRUE(WaitUntil(
        [&] { return !failed.Seen().empty() && failed.Seen().back() == "completed"; }, 60000));
    ASSERT_EQ(failed.Seen().size(), 2u);
    // rfind from position 0 is a prefix test; the error number itself is left open.
    EXPECT_EQ(failed.Seen()[0].rfind("error ", 0), 0u);
}

TEST(SmtpJobIntegration, DestroyedWhileStalledReturnsAtOnceAndStaysSilent)
{
    MailServerPeer peer(QStringLiteral("stall"));
    ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    auto recorder = std::make_unique<Recorder>();
    auto job = std::make_unique<zk::SmtpJob>();
    job->Start(Server(peer), Message(), recorder->Events(), zk::SmtpLimits {5000, 2000, 10000});
    // Reaching "sent all" puts the job where the server stalls. Destroying it sooner would
    // exercise an earlier stage of the send.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto e = recorder->Seen();
            return !e.empty() && e.back() == "sent all";
        },
        60000));
    const auto start = std::chrono::steady_clock::now();
    job.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // The copy is taken after the reset, so events up to the destruction are allowed and a later
    // one makes the lists differ. The recorder is still alive to catch it.
    const auto seen = recorder->Seen();
    // The send's thread ends by itself within its bounds; nothing reaches
    // the recorder after the job is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(recorder->Seen(), seen);
}

} // namespace

} // namespace smtp_job_integration_cases
