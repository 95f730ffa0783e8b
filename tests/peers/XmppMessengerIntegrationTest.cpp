// The XMPP client against a private prosody server and a slixmpp receiver:
// delivery, sign-out, the bounded failures and the TLS rules.
#include "app/Base64.h"
#include "app/ProgramMessenger.h"
#include "platform/im/XmppMessenger.h"
#include "tests/peers/ProsodyServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>

namespace {

using namespace std::chrono_literals;
using zk::ImAccount;
using zk::XmppMessenger;
using zk::test::ProsodyServer;
using zk::test::ScopedEnv;
using zk::test::TempDataRoot;
using zk::test::WaitUntil;
using zk::test::XmppReceiver;

const QString kSender = QStringLiteral("tx@localhost");
// The space and the non-ASCII letter send the password through every encoding step, in the
// registry as well as on the wire, where a plain ASCII one would hide a mix-up.
const QString kSenderPassword = QStringLiteral("tx-pw \u00e9");
const QString kReceiver = QStringLiteral("rx@localhost");
// Differs from the right password, so a search of the log can tell which of the two leaked.
const QString kWrongPassword = QStringLiteral("wr0ng-\u00df-pw");

// Collects what the program logs through Qt while it lives.
class LogCapture {
public:
    // Lines are kept in a static list, so one capture at a time is the rule: a second one would
    // empty the list of the first.
    LogCapture()
    {
        // Cleared before the handler goes in, so lines from an earlier test can't satisfy or break
        // a check in this one.
        s_lines.clear();
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&,
                                                const QString& line) { s_lines.append(line); });
    }
    // Puts the earlier handler back, so later tests log as they did before.
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QString Text() { return s_lines.join(u'\n'); }

private:
    // Static because qInstallMessageHandler takes a plain function pointer: the lambda can't
    // capture an object to write to.
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

// Waits (bounded) until the status leaves the transitional states.
int SettledStatus(zk::InstantMessenger& messenger, int timeoutMs = 10000)
{
    // The result of the wait is dropped on purpose: after a timeout the status is still
    // transitional, and the caller's comparison with a final status fails on it.
    WaitUntil([&] { return !zk::IsTransitionalImStatus(messenger.Status()); }, timeoutMs, 10);
    return messenger.Status();
}

// Whether this process holds an established TCP connection to 127.0.0.1:port.
bool ConnectedTo(uint16_t port)
{
    // Two steps: collect the inode numbers of this process's sockets, then look for a row of the
    // kernel's TCP table that has the wanted remote end and one of those inodes.
    std::set<QString> inodes;
    // QDir::System is needed because links to sockets don't count as ordinary files and would be
    // left out of the listing.
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System)) {
        char link[64] = {};
        const QByteArray path = QStringLiteral("/proc/self/fd/%1").arg(fd).toLocal8Bit();
        // readlink writes no terminator and returns -1 when the descriptor has gone since the
        // listing; the length is therefore taken from n, and a failure gives an empty text that
        // matches nothing.
        const ssize_t n = ::readlink(path.constData(), link, sizeof link - 1);
        const QString text = QString::fromLatin1(link, n > 0 ? n : 0);
        // A socket's link reads "socket:[12345]": 8 characters before the number and one after it,
        // so mid(8, 14 - 9) yields "12345".
        if (text.startsWith(QStringLiteral("socket:[")))
            inodes.insert(text.mid(8, text.size() - 9));
    }
    QFile table(QStringLiteral("/proc/self/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QString remote
        = QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(line).simplified().split(u' ');
        // Field 2 is the remote end, 3 the state (01 is established) and 9 the inode. The size
        // test comes first, as the last line is empty. The inode test is needed because the table
        // also lists connections of other processes.
        if (fields.size() > 9 && fields[2] == remote && fields[3] == QStringLiteral("01")
            && inodes.count(fields[9]))
            return true;
    }
    return false;
}

// A TCP listener on 127.0.0.1 that never accepts: connections complete and
// then hear nothing.
class SilentServer {
public:
    // Binds to port 0, which lets the kernel choose a free port, so tests running side by side
    // don't collide.
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero-initialised, which is what leaves the port at 0 for the bind below.
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The order matters: getsockname can report the chosen port only after bind. If a step
        // fails, the port stays 0, which the test checks before using it. With listen in place the
        // kernel completes handshakes by itself, without an accept.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
            && ::listen(m_fd, 4) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Each test gets a server and accounts of its own. A test that needs another kind of server calls
// StartServer again, and helpers called after that describe the new one.
class XmppMessengerIntegration : public ::testing::Test {
protected:
    void SetUp() override { StartServer({}); }

    void StartServer(ProsodyServer::Options options)
    {
        // The new server object is built before the assignment destroys the old one, so for a
        // moment both exist.
        m_server = std::make_unique<ProsodyServer>(std::move(options));
        m_server->AddAccount(QStringLiteral("tx"), kSenderPassword);
        m_server->AddAccount(QStringLiteral("rx"), QStringLiteral("rx-pw"));
        // When this runs from SetUp, the skip also keeps the test body from running, so a machine
        // without a usable server reports skipped tests, not failures.
        if (!m_server->start())
            GTEST_SKIP() << m_server->error().toStdString();
    }

    void StartReceiver()
    {
        // Uses the same name and password that StartServer registered for the receiving account;
        // the two places must be changed together.
        ASSERT_TRUE(m_receiver.start(*m_server, QStringLiteral("rx"), QStringLiteral("rx-pw")))
            << m_receiver.error().toStdString();
    }

    // Built anew on each call, because the address belongs to whichever server is current.
    ImAccount Account() const { return {m_server->address(), kSender, kSenderPassword}; }

    // The default bound is longer than the 10 seconds SettledStatus waits. A refusal that a test
    // expects must therefore come from a real failure: a client that merely hangs would still be
    // transitional and fail the check.
    XmppMessenger::Options Trusting(std::chrono::milliseconds bound = 30s) const
    {
        XmppMessenger::Options options;
        options.transitionalBound = bound;
        options.caFile = m_server->caFile();
        return options;
    }

    // Declared before the receiver, so it is destroyed after it: the receiver goes while its
    // server still exists.
    std::unique_ptr<ProsodyServer> m_server;
    XmppReceiver m_receiver;
};

TEST_F(XmppMessengerIntegration, DeliversTheTextVerbatimAndSignsOut)
{
    StartReceiver();
    XmppMessenger messenger(Account(), Trusting());
    EXPECT_EQ(messenger.Status(), zk::kImSignedOut);
    ASSERT_TRUE(messenger.SignIn());
    // The request shows at once, so a poll right after never sees "signed out".
    EXPECT_TRUE(zk::IsTransitionalImStatus(messenger.Status()));
    ASSERT_EQ(SettledStatus(messenger), zk::kImSignedIn);
    // Shows that ConnectedTo does find the live connection; without this, the check after sign-out
    // that it is gone would prove nothing.
    EXPECT_TRUE(ConnectedTo(m_server->port()));

    struct Case {
        QString text;
        QString received;
    };
    // Sent and compared in this order. The cases cover plain text, characters inside and outside
    // the 16-bit range, and markup that would come back changed if it were escaped twice or not at
    // all.
    const Case cases[] = {
        {QStringLiteral("Motion on Front door"), QStringLiteral("Motion on Front door")},
        {QStringLiteral("Bewegung \u00fcberall \u2013 \U0001F6A8 \u2713"),
            QStringLiteral("Bewegung \u00fcberall \u2013 \U0001F6A8 \u2713")},
        {QStringLiteral("<b>&amp;</b> \"quoted\" 'x'\nline two"),
            QStringLiteral("<b>&amp;</b> \"quoted\" 'x'\nline two")},
        // Characters XML cannot carry are left out; the stream survives.
        {QStringLiteral("bell\x07here"), QStringLiteral("bellhere")},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(messenger.Send(kReceiver, c.text, 5s)) << c.text.toStdString();
    // Waits for at least the expected number; the exact comparison after it then catches a message
    // delivered twice by that time.
    ASSERT_TRUE(
        WaitUntil([&] { return m_receiver.messages().size() >= int(std::size(cases)); }, 10000));
    const QVector<XmppReceiver::Message> got = m_receiver.messages();
    ASSERT_EQ(got.size(), int(std::size(cases)));
    for (int i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].from, kSender);
        EXPECT_EQ(got[i].type, QStringLiteral("chat"));
        EXPECT_EQ(got[i].body, cases[i].received);
    }

    // SignOut must return at once, without waiting for the server; the session ends in the
    // background, so the final status gets a wait of its own.
    QElapsedTimer timer;
    timer.start();
    messenger.SignOut();
    EXPECT_LT(timer.elapsed(), 200);
    EXPECT_EQ(SettledStatus(messenger, 5000), zk::kImSignedOut);
    // The socket may close a little after the status changes, hence another bounded wait instead
    // of a single look.
    EXPECT_TRUE(WaitUntil([&] { return !ConnectedTo(m_server->port()); }, 5000));
    EXPECT_FALSE(messenger.Send(kReceiver, QStringLiteral("after sign-out"), 2s));
    // Also proves that the log covers the authentication, which gives the search for the password
    // below its meaning.
    EXPECT_TRUE(m_server->log().contains(QStringLiteral("Authenticated as tx@localhost")));
    // The password never reaches a log line.
    EXPECT_FALSE(m_server->log().contains(kSenderPassword));
}

TEST_F(XmppMessengerIntegration, ProgramMessengerUsesTheStoredAccount)
{
    StartReceiver();
    TempDataRoot root;
    // ProgramMessenger takes no options, so the test CA has to come in through the variable
    // OpenSSL reads for its default trust file. It is set before the first call.
    ScopedEnv trust("SSL_CERT_FILE", m_server->caFile());
    const QString key = QStringLiteral("server\\im");
    EXPECT_EQ(ProgramMessenger(), nullptr);
    ASSERT_TRUE(SetRegString(kRegistryRoot, key, m_server->address(), QStringLiteral("server")));
    ASSERT_TRUE(SetRegString(kRegistryRoot, key, kSender, QStringLiteral("user")));
    // Server and user alone are not enough: without a password there is still no messenger.
    EXPECT_EQ(ProgramMessenger(), nullptr);
    ASSERT_TRUE(SetRegString(
        kRegistryRoot, key, Base64Encode(kSenderPassword), QStringLiteral("password")));

    const std::shared_ptr<zk::InstantMessenger> messenger = ProgramMessenger();
    ASSERT_NE(messenger, nullptr);
    // With unchanged settings the same object comes back, so callers share one session and don't
    // sign in again for each message.
    EXPECT_EQ(ProgramMessenger(), messenger);
    ASSERT_TRUE(messenger->SignIn());
    ASSERT_EQ(SettledStatus(*messenger), zk::kImSignedIn);
    EXPECT_TRUE(messenger->Send(kReceiver, QStringLiteral("stored account"), 5s));
    ASSERT_TRUE(WaitUntil([&] { return !m_receiver.messages().isEmpty(); }, 10000));
    EXPECT_EQ(m_receiver.messages().front().from, kSender);
    EXPECT_EQ(m_receiver.messages().front().body, QStringLiteral("stored account"));

    // Removing the password makes it unavailable and closes the session.
    ASSERT_TRUE(SetRegString(kRegistryRoot, key, std::nullopt, QStringLiteral("password")));
    // This call is what notices the missing password. The test's own shared pointer keeps the old
    // messenger alive, so its sign-out can be watched.
    EXPECT_EQ(ProgramMessenger(), nullptr);
    EXPECT_EQ(SettledStatus(*messenger, 5000), zk::kImSignedOut);
}

// Every way the sign-in can fail ends in "signed out" within its bound, and a
// send then fails at once.
TEST_F(XmppMessengerIntegration, FailedSignInsEndBoundedAndSendNothing)
{
    // Declared outside the loop because it must stay open while its case runs; its port is read
    // through a reference.
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    LogCapture logs;
    // Account and options are functions, not values, so each is worked out when its case has its
    // turn.
    struct Case {
        const char* name;
        std::function<ImAccount()> account;
        std::function<XmppMessenger::Options()> options;
        std::function<void()> before;
        int settleMs; // the longest the sign-in may take to fail
    };
    const auto trusting = [&] { return Trusting(); };
    // The order matters: the last case stops the server the earlier ones need. The silent server's
    // case shortens the bound to 400 ms and must end within 1500 ms, which shows that the bound,
    // not the 10-second wait, ended it.
    const Case cases[] = {
        {"wrong password",
            [&] {
                return ImAccount {m_server->address(), kSender, kWrongPassword};
            },
            trusting, {}, 5000},
        {"unknown account",
            [&] {
                return ImAccount {
                    m_server->address(), QStringLiteral("nobody@localhost"), kSenderPassword};
            },
            trusting, {}, 5000},
        // The test CA is not trusted: the certificate does not verify.
        {"untrusted certificate", [&] { return Account(); },
            [] { return XmppMessenger::Options {}; }, {}, 5000},
        {"server that never answers",
            [&] {
                return ImAccount {
                    QStringLiteral("127.0.0.1:%1").arg(silent.port()), kSender, kSenderPassword};
            },
            [&] { return Trusting(400ms); }, {}, 1500},
        {"server stopped", [&] { return Account(); }, trusting, [&] { m_server->stop(); }, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty function tests false, so cases without preparation skip this.
        if (c.before)
            c.before();
        // A fresh messenger for each case, so no state of an earlier failure carries over.
        XmppMessenger messenger(c.account(), c.options());
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(messenger.SignIn());
        EXPECT_EQ(SettledStatus(messenger), zk::kImSignedOut);
        EXPECT_LT(timer.elapsed(), c.settleMs);
        // The send is allowed 5 seconds but must fail within half a second: without a session it
        // may not wait for its timeout.
        timer.restart();
        EXPECT_FALSE(messenger.Send(kReceiver, QStringLiteral("never"), 5s));
        EXPECT_LT(timer.elapsed(), 500);
    }
    // One server object serves the whole loop, so this single look covers every case that reached
    // it.
    EXPECT_FALSE(m_server->log().contains(QStringLiteral("Authenticated as")));
    // The client logged why it failed, but never a password.
    EXPECT_TRUE(LogCapture::Text().contains(QStringLiteral("xmpp")));
    EXPECT_FALSE(LogCapture::Text().contains(kWrongPassword));
    EXPECT_FALSE(LogCapture::Text().contains(kSenderPassword));
}

// Given a log, the library's warnings and errors (here a certificate that
// does not verify) reach it as lines of their own, none through Qt's channel.
TEST_F(XmppMessengerIntegration, LibraryLinesGoToTheLogGiven)
{
    LogCapture qt;
    // The log function may be called from a thread of the client's, so the list is guarded on both
    // sides.
    std::mutex mutex;
    QStringList lines;
    XmppMessenger::Options options;
    options.log = [&](const QString& line) {
        std::lock_guard lock(mutex);
        lines.append(line);
    };
    {
        // The inner block ends the messenger before the lines are read. Its log function refers to
        // the local list and mutex, and taking the mutex while it still ran could block it.
        XmppMessenger messenger(Account(), options);
        ASSERT_TRUE(messenger.SignIn());
        EXPECT_EQ(SettledStatus(messenger), zk::kImSignedOut);
    }
    std::lock_guard lock(mutex);
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines)
        EXPECT_TRUE(line.startsWith(QStringLiteral("XMPP "))) << line.toStdString();
    EXPECT_FALSE(LogCapture::Text().contains(QStringLiteral("xmpp"))) << LogCapture::Text().toStdString();
}

TEST_F(XmppMessengerIntegration, CertificateMustNameTheDomain)
{
    // Replaces the server from SetUp by one that offers TLS with a certificate for another name.
    // Trusting() then reads the new CA file, so the name is the only thing left to object to.
    StartServer({true, QStringLiteral("elsewhere.example")});
    XmppMessenger messenger(Account(), Trusting());
    ASSERT_TRUE(messenger.SignIn());
    EXPECT_EQ(SettledStatus(messenger), zk::kImSignedOut);
    EXPECT_FALSE(m_server->log().contains(QStringLiteral("Authenticated as")));
}

// A server that offers no TLS (and would take a plain password) is refused
// before any authentication.
TEST_F(XmppMessengerIntegration, NoAuthenticationWithoutTls)
{
    // Must come before Account() and Trusting(), which read the address and CA file of the current
    // server.
    StartServer({false});
    XmppMessenger messenger(Account(), Trusting());
    ASSERT_TRUE(messenger.SignIn());
    EXPECT_EQ(SettledStatus(messenger), zk::kImSignedOut);
    EXPECT_FALSE(messenger.Send(kReceiver, QStringLiteral("never"), 1s));
    const QString log = m_server->log();
    // The server offered its mechanisms on the plain stream and would have
    // taken the (correct) password.
    EXPECT_TRUE(log.contains(QStringLiteral("Offering usable mechanisms")));
    EXPECT_FALSE(log.contains(QStringLiteral("Authenticated as")));
}

// A server that stops answering during a session: the send fails at its
// bound and the session is dropped, so that the next alert signs in anew.
TEST_F(XmppMessengerIntegration, SendToAFrozenServerFailsAtItsBound)
{
    XmppMessenger messenger(Account(), Trusting());
    ASSERT_TRUE(messenger.SignIn());
    ASSERT_EQ(SettledStatus(messenger), zk::kImSignedIn);
    const pid_t pid = m_server->pid();
    // kill with 0 or a negative number would signal a whole group of processes, the test itself
    // perhaps among them.
    ASSERT_GT(pid, 0);
    // A stopped process keeps its connection open and the kernel still takes in bytes for it, so
    // writing succeeds and only the missing answer reveals the trouble. SIGCONT at the end lets
    // the server run again before the fixture ends it.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(messenger.Send(kReceiver, QStringLiteral("lost"), 400ms));
    EXPECT_LT(timer.elapsed(), 1000);
    // The status is polled because the session may be dropped shortly after Send has returned.
    EXPECT_TRUE(WaitUntil([&] { return messenger.Status() == zk::kImSignedOut; }, 1000, 10));
    ::kill(pid, SIGCONT);
}

TEST(ImServerAddress, SplitsHostAndPort)
{
    struct Case {
        QString text;
        bool valid;
        QString host;
        uint16_t port;
    };
    // Port 0 in a result means that none was given, which is why "host:0" is refused as input.
    // 65536 is one more than 16 bits hold. Several colons without brackets, as in "::1", are an
    // address and not a host with a port.
    const Case cases[] = {
        {QString(), true, QString(), 0},
        {QStringLiteral(" xmpp.example.org "), true, QStringLiteral("xmpp.example.org"), 0},
        {QStringLiteral("127.0.0.1:5223"), true, QStringLiteral("127.0.0.1"), 5223},
        {QStringLiteral("[::1]:5222"), true, QStringLiteral("::1"), 5222},
        {QStringLiteral("[::1]"), true, QStringLiteral("::1"), 0},
        {QStringLiteral("::1"), true, QStringLiteral("::1"), 0},
        {QStringLiteral("host:0"), false, {}, 0},
        {QStringLiteral("host:65536"), false, {}, 0},
        {QStringLiteral("host:+5"), false, {}, 0},
        {QStringLiteral("host:"), false, {}, 0},
        {QStringLiteral("[::1]x"), false, {}, 0},
    };
    for (const Case& c : cases) {
        const std::optional<zk::ImServerAddress> address = zk::ParseImServer(c.text);
        // Has to be an ASSERT: the lines below read the address, which a failed parse doesn't
        // have.
        ASSERT_EQ(address.has_value(), c.valid) << c.text.toStdString();
        if (c.valid) {
            EXPECT_EQ(address->host, c.host) << c.text.toStdString();
            EXPECT_EQ(address->port, c.port) << c.text.toStdString();
        }
    }
}

// Each stage of a half-set account, with the sentence that tells the user
// what is missing.
TEST(ImAccountSettings, ReadsTheStoredAccountAndSaysWhatIsMissing)
{
    // A data root of its own makes the test start without stored settings and leaves the user's
    // alone.
    TempDataRoot root;
    const QString key = QStringLiteral("server\\im");
    EXPECT_FALSE(ReadImAccount().has_value());
    EXPECT_EQ(ImAccountProblem(), QStringLiteral("No instant-message account is set up."));
    // The spaces around the address are deliberate: the sentences and the account below must show
    // it trimmed.
    ASSERT_TRUE(
        SetRegString(kRegistryRoot, key, QStringLiteral(" a@b.example "), QStringLiteral("user")));
    EXPECT_EQ(ImAccountProblem(),
        QStringLiteral("The instant-message account a@b.example has no password."));
    ASSERT_TRUE(SetRegString(
        kRegistryRoot, key, QStringLiteral("not base64!"), QStringLiteral("password")));
    // A password that can't be decoded makes the whole account unavailable; it is not passed on as
    // it stands.
    EXPECT_FALSE(ReadImAccount().has_value());
    EXPECT_EQ(ImAccountProblem(),
        QStringLiteral(
            "The password of the instant-message account a@b.example is not stored as Base64."));
    ASSERT_TRUE(SetRegString(
        kRegistryRoot, key, Base64Encode(QStringLiteral("p\u00e4ss")), QStringLiteral("password")));
    const std::optional<ImAccount> account = ReadImAccount();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->user, QStringLiteral("a@b.example"));
    EXPECT_EQ(account->password, QStringLiteral("p\u00e4ss"));
    // The server was never set, yet the account is complete: the server is optional, unlike user
    // and password.
    EXPECT_EQ(account->server, QString());
    EXPECT_EQ(ImAccountProblem(), QString());
    // The password is still stored here, so the answer is the missing address and not the sentence
    // for no account at all.
    ASSERT_TRUE(SetRegString(kRegistryRoot, key, QString(), QStringLiteral("user")));
    EXPECT_FALSE(ReadImAccount().has_value());
    EXPECT_EQ(
        ImAccountProblem(), QStringLiteral("The instant-message account has no user address."));
}

} // namespace
