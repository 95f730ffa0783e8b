// The FTP session against a pyftpdlib server on loopback: the commands on
// the wire, errors with the server's reply, cancels and stalls.
#include "recording/FtpSession.h"

#include "app/HttpClient.h"
#include "tests/recording/FtpTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <thread>

using namespace zk;
using namespace zk::test;

namespace {

// Wire() is filtered by these, so the expected lists hold just the folder and file commands. Login
// and data connection commands can then change without breaking a list.
const QStringList kFileCommands {QStringLiteral("CWD"), QStringLiteral("DELE"),
    QStringLiteral("STOR"), QStringLiteral("RNFR"), QStringLiteral("RNTO")};

// The session's numbers as these tests read them: StartUpload gives 0 once a transfer is running,
// and Status stays 0 until it ends, then turns to 1 for success or to an error number.
class FtpSessionTest : public FtpFixture {
protected:
    // Reads the port from the running server, so it can be called only after SetUp has started
    // one. Everything but the port keeps its default.
    CFtpSession::Limits Limits() const
    {
        CFtpSession::Limits limits;
        limits.port = server->Port();
        return limits;
    }

    // Uploads and waits for the end; the final status.
    static LONG Upload(CFtpSession& s, const QString& remote, const QString& local)
    {
        // A refusal here means no transfer began, so Status would have no result to wait for.
        // Handing the number back lets a test check early and late failures alike.
        const LONG started = s.StartUpload(remote, local);
        if (started)
            return started;
        // If the wait runs out, the test is marked failed and the status returned is still 0,
        // which no caller expects.
        EXPECT_TRUE(WaitUntil([&] { return s.Status() != 0; }, 30000));
        return s.Status();
    }
};

struct WireCase {
    const char* remote;
    const char* localName;
    // Passed to Connect as its last argument: the clip is stored under a temp_ name and renamed
    // once it is whole.
    bool tempNames;
    // The expected commands with their arguments, in the order they are sent.
    QStringList wire;
    // Relative to the served folder and with forward slashes, also where the remote path has a
    // backslash.
    const char* storedAs;
};

// A relative folder starts from the login folder, which the server reports
// as "/": it is entered first.
TEST_F(FtpSessionTest, UploadsSendTheseCommandsAndTheWholeFile)
{
    // With temporary names, a.zkd is stored as temp_a.zkd, and the old a.zkd is deleted only after
    // STOR, just before the rename. A name that already starts with temp_ is stored directly,
    // without a rename. A bare file name sends no CWD at all, and a backslash parts folders as a
    // slash does.
    const std::vector<WireCase> cases {
        {"/web/clips/a.zkd", "a.zkd", true,
            {"CWD /", "CWD web", "CWD clips", "DELE temp_a.zkd", "STOR temp_a.zkd", "DELE a.zkd",
                "RNFR temp_a.zkd", "RNTO a.zkd"},
            "web/clips/a.zkd"},
        {"a.zkd", "a.zkd", false, {"DELE a.zkd", "STOR a.zkd"}, "a.zkd"},
        {"temp_b.zkd", "temp_b.zkd", true, {"DELE temp_b.zkd", "STOR temp_b.zkd"}, "temp_b.zkd"},
        {"web/x y#1%2é.zkd", "x y#1%2é.zkd", false,
            {"CWD /", "CWD web", "DELE x y#1%2é.zkd", "STOR x y#1%2é.zkd"}, "web/x y#1%2é.zkd"},
        {"web\\b.zkd", "b.zkd", true,
            {"CWD /", "CWD web", "DELE temp_b.zkd", "STOR temp_b.zkd", "DELE b.zkd",
                "RNFR temp_b.zkd", "RNTO b.zkd"},
            "web/b.zkd"},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.remote);
        // An odd length is no multiple of a power-of-two block, so a lost or padded last block
        // would change the hash.
        const qint64 length = 300000 + 17;
        const QString local = MakeFile(QString::fromUtf8(c.localName), length);
        // The server and its log live through all the cases. The count taken here lets mid(before)
        // cut off what earlier cases sent.
        const qsizetype before = server->Wire(kFileCommands).size();
        CFtpSession s(Limits());
        ASSERT_EQ(s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true,
                      c.tempNames),
            0);
        // An idle session reports 1 as well, the same value as a finished upload, so the 1 means
        // success only after StartUpload has returned 0.
        EXPECT_EQ(s.Status(), 1);
        EXPECT_EQ(Upload(s, QString::fromUtf8(c.remote), local), 1);
        // Beyond the file: one for closing it, one per step of the rename.
        EXPECT_EQ(s.BytesSent(),
            uint64_t(length) + (c.wire.filter(QStringLiteral("RNTO")).isEmpty() ? 2 : 3));
        EXPECT_EQ(server->Wire(kFileCommands).mid(before), c.wire);
        EXPECT_EQ(Sha256(Served(QString::fromUtf8(c.storedAs))), Sha256(local));
        EXPECT_FALSE(QFile::exists(Served(QStringLiteral("web/clips/temp_a.zkd"))));
    }
}

TEST_F(FtpSessionTest, OneConnectionEntersAFolderOnceUntilItDisconnects)
{
    const QString a = MakeFile(QStringLiteral("a.zkd"), 1000);
    const QString b = MakeFile(QStringLiteral("b.zkd"), 2000);
    CFtpSession s(Limits());
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, false), 0);
    EXPECT_EQ(Upload(s, QStringLiteral("/web/clips/a.zkd"), a), 1);
    EXPECT_EQ(s.CurrentFolder(), QStringLiteral("/web/clips"));
    // The same folder again: no CWD may follow, since CurrentFolder already matches.
    EXPECT_EQ(Upload(s, QStringLiteral("/web/clips/b.zkd"), b), 1);
    // USER is logged too, so that the list shows where one login ends and the next begins.
    const QStringList cwd {QStringLiteral("CWD"), QStringLiteral("USER")};
    EXPECT_EQ(server->Wire(cwd), QStringList({"USER u", "CWD /", "CWD web", "CWD clips"}));
    // Another folder on the same connection, after an upload has ended.
    EXPECT_EQ(Upload(s, QStringLiteral("/web/c.zkd"), b), 1);
    EXPECT_TRUE(QFile::exists(Served(QStringLiteral("web/c.zkd"))));
    s.Disconnect();
    // A new login starts in the login folder, so a remembered folder would make the next upload
    // skip its CWDs and land in the wrong place.
    EXPECT_EQ(s.CurrentFolder(), QString());
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, false), 0);
    EXPECT_EQ(Upload(s, QStringLiteral("/web/clips/a.zkd"), a), 1);
    // The log runs from the server's start: the first login and its folder, then "/" and web again
    // for c.zkd, then the second login, which enters the whole path anew.
    EXPECT_EQ(server->Wire(cwd),
        QStringList({"USER u", "CWD /", "CWD web", "CWD clips", "CWD /", "CWD web", "USER u",
            "CWD /", "CWD web", "CWD clips"}));
}

TEST_F(FtpSessionTest, PassiveFlagChoosesWhoOpensTheDataConnection)
{
    const QString a = MakeFile(QStringLiteral("a.zkd"), 5000);
    const QStringList modes {QStringLiteral("PASV"), QStringLiteral("EPSV"), QStringLiteral("PORT"),
        QStringLiteral("EPRT")};
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive);
        const qsizetype before = server->Wire(modes).size();
        CFtpSession s(Limits());
        ASSERT_EQ(s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, passive,
                      false),
            0);
        EXPECT_EQ(Upload(s, QStringLiteral("a.zkd"), a), 1);
        const QStringList used = server->Wire(modes).mid(before);
        // Without this an empty list would pass the loop below with nothing checked.
        ASSERT_FALSE(used.isEmpty());
        for (const QString& m : used) {
            // PORT and EPRT carry an address as argument, so only their start is compared; EPSV
            // and PASV stand alone.
            EXPECT_TRUE(passive ? (m == "EPSV" || m == "PASV")
                                : (m.startsWith("PORT") || m.startsWith("EPRT")))
                << m.toStdString();
        }
    }
}

TEST_F(FtpSessionTest, RefusalsGiveTheServersReplyAndFailuresTheirNumbers)
{
    const QString a = MakeFile(QStringLiteral("a.zkd"), 5000);
    {
        CFtpSession s(Limits());
        EXPECT_EQ(s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"),
                      QStringLiteral("wrong"), true, true),
            ERROR_INTERNET_EXTENDED_ERROR);
        EXPECT_EQ(s.ResponseCode(), 530);
        EXPECT_TRUE(s.ResponseText().startsWith(QLatin1String("530 ")))
            << s.ResponseText().toStdString();
    }
    {
        CFtpSession s(Limits());
        ASSERT_EQ(
            s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true),
            0);
        // The folder is entered inside StartUpload, so a missing one is reported by its return
        // value and no transfer starts.
        EXPECT_EQ(
            s.StartUpload(QStringLiteral("/missing/a.zkd"), a), ERROR_INTERNET_EXTENDED_ERROR);
        EXPECT_EQ(s.ResponseCode(), 550);
        // A path entered only in part is not remembered, so the next upload cannot mistake it for
        // its folder.
        EXPECT_EQ(s.CurrentFolder(), QString());
        // The same session still works after the refusal, and a local file that cannot be opened
        // has a number of its own, apart from the server's replies.
        EXPECT_EQ(s.StartUpload(QStringLiteral("a.zkd"), root.file(QStringLiteral("none"))),
            kFtpLocalFileRefused);
    }
    {
        CFtpSession s(Limits());
        ASSERT_EQ(s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("ro"), QStringLiteral("ro"),
                      true, true),
            0);
        // This account can log in but not write. Upload gives the same number whether the refusal
        // comes before the transfer or during it.
        EXPECT_EQ(Upload(s, QStringLiteral("a.zkd"), a), ERROR_INTERNET_EXTENDED_ERROR);
        EXPECT_EQ(s.ResponseCode(), 550);
        EXPECT_FALSE(QFile::exists(Served(QStringLiteral("a.zkd"))));
    }
    CFtpSession::Limits closed = Limits();
    closed.port = FreeLoopbackPort();
    CFtpSession s(closed);
    EXPECT_EQ(s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true),
        ERROR_INTERNET_CANNOT_CONNECT);
    // The .invalid top-level domain is reserved and never resolves, so the result does not depend
    // on the network.
    EXPECT_EQ(s.Connect(QStringLiteral("no-such-host.invalid"), QStringLiteral("u"), kFtpPassword,
                  true, true),
        ERROR_INTERNET_NAME_NOT_RESOLVED);
    // The slash and the @ have a meaning in a URL. The text must fail as a host name and not be
    // split into a host and something else.
    EXPECT_EQ(s.Connect(QStringLiteral("a/b@c"), QStringLiteral("u"), kFtpPassword, true, true),
        ERROR_INTERNET_NAME_NOT_RESOLVED);
}

// Removal and rename act in the folder of the last upload, on the same
// connection; a failing one leaves the session usable.
TEST_F(FtpSessionTest, DeleteAndRenameActInTheUploadFolder)
{
    CFtpSession s(Limits());
    // Not connected yet, so there is no server to ask and the call has to fail by itself.
    EXPECT_NE(s.Delete(QStringLiteral("r.bin")), 0);
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, false), 0);
    const QString local = MakeFile(QStringLiteral("r.bin"), 1000);
    ASSERT_EQ(Upload(s, QStringLiteral("/web/clips/r.bin"), local), 1);
    EXPECT_EQ(s.Delete(QStringLiteral("gone.bin")), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(s.ResponseCode(), 550);
    EXPECT_EQ(s.Rename(QStringLiteral("r.bin"), QStringLiteral("s.bin")), 0);
    EXPECT_EQ(Sha256(Served(QStringLiteral("web/clips/s.bin"))), Sha256(local));
    // Sent as it stands, the line break would end RNFR and make the rest a second command.
    EXPECT_EQ(
        s.Rename(QStringLiteral("s.bin\r\nDELE x"), QStringLiteral("t.bin")), ERROR_INVALID_NAME);
    // Succeeds only if the refused rename above left s.bin in place.
    EXPECT_EQ(s.Delete(QStringLiteral("s.bin")), 0);
    EXPECT_FALSE(QFile::exists(Served(QStringLiteral("web/clips/s.bin"))));
    // A single login in the whole log shows that neither the 550 nor the refused name cost the
    // connection.
    EXPECT_EQ(server->Wire({QStringLiteral("USER")}).size(), 1);
}

TEST_F(FtpSessionTest, NamesThatWouldSmuggleACommandAreRefusedBeforeAnythingIsSent)
{
    const QString a = MakeFile(QStringLiteral("a.zkd"), 100);
    CFtpSession s(Limits());
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true), 0);
    // Counts every command, not just the file ones, so that even a CWD for the folder part of a
    // bad name would show.
    const qsizetype before = server->Commands().size();
    for (const QString& remote : {QStringLiteral("a\nDELE b.zkd"), QStringLiteral("web\r\nX/a.zkd"),
             QStringLiteral("a") + QChar(0) + QStringLiteral("b")}) {
        EXPECT_EQ(s.StartUpload(remote, a), ERROR_INVALID_NAME);
    }
    EXPECT_EQ(server->Commands().size(), before);
}

class FtpSessionSlowServerTest : public FtpSessionTest {
protected:
    // Replaces the inherited SetUp. The limit has to keep a 64 MiB clip under way long enough for
    // a test to step in.
    void SetUp() override { StartServer(256 * 1024); }
};

TEST_F(FtpSessionSlowServerTest, ClipThatShrinksDuringTheUploadIsNoSuccess)
{
    const QString a = MakeFile(QStringLiteral("a.zkd"), 64 << 20);
    CFtpSession s(Limits());
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true), 0);
    ASSERT_EQ(s.StartUpload(QStringLiteral("a.zkd"), a), 0);
    // Bytes on the wire prove that the transfer is running, so the file shrinks under an open
    // upload and not before it.
    ASSERT_TRUE(WaitUntil([&] { return s.BytesSent() > 0; }));
    ASSERT_TRUE(QFile::resize(a, 0));
    ASSERT_TRUE(WaitUntil([&] { return s.Status() != 0; }, 30000));
    // The file ends before the length the upload started with. That must count as an error, and
    // the part already stored must not get the final name.
    EXPECT_EQ(s.Status(), ERROR_HANDLE_EOF);
    EXPECT_FALSE(QFile::exists(Served(QStringLiteral("a.zkd"))));
}

TEST_F(FtpSessionSlowServerTest, StopFromAnotherThreadEndsAStalledUploadAtOnce)
{
    const QString a = MakeFile(QStringLiteral("a.zkd"), 64 << 20);
    CFtpSession s(Limits());
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true), 0);
    ASSERT_EQ(s.StartUpload(QStringLiteral("a.zkd"), a), 0);
    ASSERT_TRUE(WaitUntil([&] { return s.BytesSent() > 0; }));
    // A stopped process keeps its connections open while the kernel's buffers fill, so the upload
    // hangs without any error from the network.
    ASSERT_TRUE(server->Signal(SIGSTOP));
    qint64 took = -1;
    std::thread stopper([&] {
        // Timed inside the thread, so that its start-up does not count. The join makes took safe
        // to read afterwards.
        QElapsedTimer timer;
        timer.start();
        s.StopUpload();
        took = timer.elapsed();
    });
    stopper.join();
    EXPECT_LT(took, 1000);
    // Read without waiting: the status is already final when StopUpload returns.
    EXPECT_EQ(s.Status(), ERROR_CANCELLED);
    server->Signal(SIGCONT);
}

TEST_F(FtpSessionSlowServerTest, TransferWithoutProgressFailsWithATimeOut)
{
    const QString a = MakeFile(QStringLiteral("a.zkd"), 64 << 20);
    CFtpSession::Limits limits = Limits();
    // Shortened so that the test need not sit through the default limit.
    limits.stallMs = 1000;
    CFtpSession s(limits);
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true), 0);
    ASSERT_EQ(s.StartUpload(QStringLiteral("a.zkd"), a), 0);
    ASSERT_TRUE(WaitUntil([&] { return s.BytesSent() > 0; }));
    ASSERT_TRUE(server->Signal(SIGSTOP));
    // Far longer than the stall limit, because data may still move into the buffers for a while
    // after the server stops.
    ASSERT_TRUE(WaitUntil([&] { return s.Status() != 0; }, 60000));
    EXPECT_EQ(s.Status(), ERROR_INTERNET_TIMEOUT);
}

class FtpSessionBusyServerTest : public FtpSessionTest {
protected:
    void SetUp() override { StartServer(0, true); }
};

// curl reports the 421 as a time-out; it is the server's reply.
TEST_F(FtpSessionBusyServerTest, ServerThatClosesWith421GivesItsReplyNotATimeOut)
{
    CFtpSession s(Limits());
    EXPECT_EQ(s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true),
        ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(s.ResponseCode(), 421);
    EXPECT_TRUE(s.ResponseText().startsWith(QLatin1String("421 Too many connections")))
        << s.ResponseText().toStdString();
}

TEST_F(FtpSessionTest, HaltEndsALoginToASilentServerAndEveryLaterOperation)
{
    CFtpSession s(Limits());
    // The kernel still completes the TCP handshake for a stopped process, so Connect gets a
    // connection and then waits for a greeting that does not come.
    ASSERT_TRUE(server->Signal(SIGSTOP));
    LONG result = 0;
    QElapsedTimer timer;
    std::thread login([&] {
        result
            = s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let it wait for the greeting
    timer.start();
    s.Halt();
    login.join();
    EXPECT_LT(timer.elapsed(), 1500);
    EXPECT_EQ(result, ERROR_CANCELLED);
    server->Signal(SIGCONT);
    // The server answers again by now, so the refusal comes from the session: Halt is final and is
    // not undone by a new Connect.
    EXPECT_EQ(s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true),
        ERROR_CANCELLED);
}

// What counts as sent is what the connection carried, not what curl read
// into its buffer: over a slow link it stays close to what the server has.
class FtpSessionSlowLinkTest : public FtpSessionTest {
protected:
    void SetUp() override { StartServer(100 * 1000); }
};

TEST_F(FtpSessionSlowLinkTest, BytesSentStayCloseToWhatTheServerTook)
{
    const qint64 length = 1500 * 1000;
    const QString a = MakeFile(QStringLiteral("a.zkd"), length);
    CFtpSession s(Limits());
    ASSERT_EQ(
        s.Connect(QStringLiteral("127.0.0.1"), QStringLiteral("u"), kFtpPassword, true, true), 0);
    ASSERT_EQ(s.StartUpload(QStringLiteral("a.zkd"), a), 0);
    const QString served = Served(QStringLiteral("temp_a.zkd"));
    uint64_t mostAhead = 0;
    while (s.Status() == 0) {
        // Read before the file's size. What the server stores in between can only make the lead
        // look smaller, never larger than it was.
        const uint64_t sent = s.BytesSent();
        // One look at the file: once it is renamed at the end, the temporary
        // name holds nothing, which says nothing of what was in flight.
        const QFileInfo file(served);
        const uint64_t taken = uint64_t(file.size());
        // Both are unsigned, so without the comparison a file ahead of the count would wrap to a
        // huge lead.
        if (file.exists() && sent > taken)
            mostAhead = std::max(mostAhead, sent - taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(s.Status(), 1);
    EXPECT_EQ(Sha256(Served(QStringLiteral("a.zkd"))), Sha256(a));
    // Shows that the loop did catch data in flight; otherwise the upper limit below would hold
    // without a measurement.
    EXPECT_GT(mostAhead, 0u);
    // In flight: the kernel's send buffer (twice 128 KiB) and the peer's
    // receive buffer (64 KiB); curl's 512 KiB of the file read ahead are not.
    EXPECT_LT(mostAhead, 420u * 1000) << mostAhead;
}

} // namespace
