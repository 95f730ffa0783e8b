// A console's status pages against a fake owning instance in Python (the
// command mailslot and the pipe sockets, records packed with struct): normal
// answers, answers cut mid-record, an endless answer, no pipe at all on the
// test clock, and a window closed while its read waits. The reads run on
// worker threads: also run under ThreadSanitizer.
#include "ui/StatusPages.h"

#include "app/CommandMailslot.h"
#include "app/StatusPipes.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/Mailslot.h"
#include "platform/ipc/NamedPipe.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QProcess>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// ---------------------------------------------------------------- console

// The owning instance as a Python process answering on its pipe sockets.
class FakeOwner {
public:
    // Start the owner only while the data root exists, since its command file and socket paths are
    // passed on the command line. The constructor doesn't wait for the script, so call Ready()
    // before building a page.
    FakeOwner(const TempDataRoot& root, const char* mode)
        : m_out(root.file(QStringLiteral("commands.txt")))
    {
        m_process.start(QStringLiteral("python3"),
            {SourcePath(QStringLiteral("tests/peers/status_owner.py")), QStringLiteral("--socket"),
                MailslotSocketPath(kCommandMailslotName), QStringLiteral("--lock"),
                MailslotLockPath(kCommandMailslotName), QStringLiteral("--out"), m_out,
                QStringLiteral("--clist"), NamedPipeSocketPath(kConnectionListPipeName),
                QStringLiteral("--mlist"), NamedPipeSocketPath(kMessageListPipeName),
                QStringLiteral("--mode"), QString::fromLatin1(mode)});
    }
    ~FakeOwner()
    {
        // Killed and then waited for, so the QProcess isn't destroyed while its script still runs.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool Ready()
    {
        // Waits up to 15 seconds for the script's first output, which has to begin with "ready".
        // That output is consumed, so a second call would wait for more.
        return m_process.waitForReadyRead(15000) && m_process.readAll().startsWith("ready");
    }
    bool Received(const QString& command)
    {
        // The script writes from another process, so the file is opened again on each try.
        // Splitting it into lines makes the match exact: a longer line that contains the command
        // doesn't count.
        return WaitUntil([&] {
            QFile file(m_out);
            return file.open(QIODevice::ReadOnly)
                && QString::fromUtf8(file.readAll()).split(u'\n').contains(command);
        });
    }

private:
    QString m_out;
    QProcess m_process;
};

// Keeps a private data root for each test and sets the console flag before any page is built from
// the sources. Each test's owner is a local, so it is stopped before the root is removed.
class StatusConsole : public ::testing::Test {
protected:
    StatusConsole() { m_sources.console = true; }
    TempDataRoot m_root;
    StatusSources m_sources;
};

TEST_F(StatusConsole, NormalAnswersAndClear)
{
    FakeOwner owner(m_root, "normal");
    ASSERT_TRUE(owner.Ready());
    m_sources.logHasRecords = [] { return true; };
    // This page asks for the log as soon as it is built, with no Refresh() as the connections page
    // needs. The callback can still be set afterwards, because the answer arrives while Pump()
    // runs the event loop.
    CStatusMessages messages(m_sources, nullptr);
    bool logged = false;
    messages.onAnswer = [&] { logged = true; };
    ASSERT_TRUE(Pump(20000, [&] { return logged; }));
    ASSERT_EQ(messages.List()->topLevelItemCount(), 3);
    EXPECT_EQ(messages.List()->topLevelItem(2)->text(3), QStringLiteral("failed"));
    EXPECT_EQ(messages.List()->topLevelItem(2)->data(0, Qt::UserRole).toInt(), 2);

    CStatusConnections connections(m_sources, nullptr);
    bool listed = false;
    connections.onAnswer = [&] { listed = true; };
    connections.Refresh();
    ASSERT_TRUE(Pump(20000, [&] { return listed; }));
    StatusConnectionsModel& model = connections.Model();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(
        model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("192.168.1.4"));
    EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(), QStringLiteral("ann"));
    EXPECT_EQ(
        model.data(model.index(0, 4), Qt::DisplayRole).toString(), QStringLiteral("0:01:30:00"));
    EXPECT_EQ(model.data(model.index(1, 9), Qt::DisplayRole).toString(), QStringLiteral("clip"));

    // The list is emptied at once, before any event is pumped, while the command to the owner is
    // looked for separately in its file.
    messages.OnClear();
    EXPECT_EQ(messages.List()->topLevelItemCount(), 0);
    EXPECT_TRUE(owner.Received(QStringLiteral("mreset")));
}

TEST_F(StatusConsole, CutAnswersShowTheWholeRecords)
{
    FakeOwner owner(m_root, "cut");
    ASSERT_TRUE(owner.Ready());
    m_sources.logHasRecords = [] { return true; };
    CStatusMessages messages(m_sources, nullptr);
    bool logged = false;
    messages.onAnswer = [&] { logged = true; };
    CStatusConnections connections(m_sources, nullptr);
    bool listed = false;
    connections.onAnswer = [&] { listed = true; };
    connections.Refresh();
    // Both pages read at the same time and their answers may come in either order, so the loop
    // waits for both.
    ASSERT_TRUE(Pump(20000, [&] { return logged && listed; }));
    // The one complete record is kept and the cut one after it is dropped, not shown half filled.
    EXPECT_EQ(messages.List()->topLevelItemCount(), 1);
    EXPECT_EQ(connections.Model().rowCount(), 1);
}

TEST_F(StatusConsole, EndlessAnswerStopsAtTheLimit)
{
    FakeOwner owner(m_root, "endless");
    ASSERT_TRUE(owner.Ready());
    CStatusConnections connections(m_sources, nullptr);
    bool listed = false;
    connections.onAnswer = [&] { listed = true; };
    connections.Refresh();
    ASSERT_TRUE(Pump(30000, [&] { return listed; }));
    // The owner never ends its answer, so the page has to stop by itself: it keeps 1024 rows and
    // still reports the list as answered.
    EXPECT_EQ(connections.Model().rowCount(), 1024);
}

TEST_F(StatusConsole, NoPipeLeavesTheListEmptyAfterFiftyTries)
{
    FakeOwner owner(m_root, "none");
    ASSERT_TRUE(owner.Ready());
    // Declared before the page, so the clock outlives the page and the read that waits on it.
    TestClock clock;
    m_sources.clock = &clock;
    CStatusConnections connections(m_sources, nullptr);
    bool listed = false;
    connections.onAnswer = [&] { listed = true; };
    connections.Refresh();
    // The GUI thread is back at once while the read waits on the clock.
    ASSERT_NE(connections.PendingRead(), nullptr);
    // The request reaches the owner even though no pipe will ever answer it.
    EXPECT_TRUE(owner.Received(QStringLiteral("clist")));
    // Steps the clock in time with the worker thread. Counting sleepers isn't enough, since the
    // previous wait may still be registered just after an advance; only a deadline exactly one
    // step ahead proves that the next wait has begun.
    for (int i = 0; i < StatusPipeRead::kAttempts; ++i) {
        // The read's next wait has begun: its deadline is one step ahead.
        ASSERT_TRUE(WaitUntil([&] {
            return clock.Sleepers() == 1
                && clock.EarliestDeadlineMs() == clock.NowMs() + StatusPipeRead::kStepMs;
        })) << i;
        // The read may not give up before its last wait has run out.
        EXPECT_FALSE(connections.PendingRead()->Finished());
        clock.Advance(StatusPipeRead::kStepMs);
    }
    ASSERT_TRUE(Pump(10000, [&] { return listed; }));
    EXPECT_EQ(connections.Model().rowCount(), 0);
    // No wait is left on the clock, so the worker has stopped trying.
    EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST_F(StatusConsole, ClosingTheWindowDropsAPendingRead)
{
    FakeOwner owner(m_root, "none");
    ASSERT_TRUE(owner.Ready());
    TestClock clock;
    m_sources.clock = &clock;
    bool listed = false;
    {
        // The inner scope destroys the page while its read still waits. The clock and the flag are
        // declared outside it, so both remain valid afterwards.
        CStatusConnections connections(m_sources, nullptr);
        connections.onAnswer = [&] { listed = true; };
        connections.Refresh();
        // Makes sure the read has really reached its wait. Nothing advances this clock, so the
        // wait can't end by timing out and closing has to deal with it.
        ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    // Gives an answer that was already queued the chance to arrive. It would set the flag if
    // closing hadn't dropped it.
    Pump(200);
    EXPECT_FALSE(listed);
}

} // namespace
} // namespace zk::test
