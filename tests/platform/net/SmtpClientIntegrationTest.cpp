// Sends through the mail layer to aiosmtpd on loopback: each transport, login
// only when it is fully configured, refusals with the server's code, TLS
// that cannot be had, and servers that are gone or never answer.
#include "platform/net/SmtpClient.h"

#include "tests/peers/MailServerPeer.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using zk::SmtpTransport;
using zk::test::MailServerPeer;
using zk::test::ScopedEnv;

// A line holding a single dot ends the message in SMTP unless it is escaped, so this body would
// arrive cut off if that step were missing. The subject needs encoding, and two recipients need
// two RCPT commands.
zk::MailMessage Message()
{
    zk::MailMessage m;
    m.fromName = QStringLiteral("Guard Desk ");
    m.fromAddress = QStringLiteral("g@x.example");
    m.recipients = {QStringLiteral("a@x"), QStringLiteral("b@x")};
    m.subject = QStringLiteral("Alarm \u00fc");
    m.body = QStringLiteral("motion\n.\nstill here\n");
    return m;
}

// tls is derived from the transport, so the two fields cannot disagree. The port is read from the
// peer, so call this after StartPeer.
zk::SmtpServer Server(const MailServerPeer& peer, SmtpTransport transport)
{
    zk::SmtpServer s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = peer.Port();
    s.tls = transport != SmtpTransport::Plain;
    s.transport = transport;
    return s;
}

class SmtpClientIntegration : public ::testing::Test {
protected:
    // May be called repeatedly in one test: emplace destroys the former peer before it builds the
    // next. SSL_CERT_FILE then names the new peer's CA, which lets the client verify its
    // certificate.
    void StartPeer(const QString& mode, const QString& user = {}, const QString& password = {})
    {
        m_peer.emplace(mode, user, password);
        ASSERT_TRUE(m_peer->Start()) << m_peer->Error().toStdString();
        m_trust.emplace("SSL_CERT_FILE", m_peer->CaFile());
    }
    std::optional<MailServerPeer> m_peer;
    std::optional<ScopedEnv> m_trust;
};

TEST_F(SmtpClientIntegration, EachTransportDeliversTheMessage)
{
    const std::pair<const char*, SmtpTransport> cases[] = {
        {"plain", SmtpTransport::Plain},
        {"starttls", SmtpTransport::StartTls},
        {"implicit", SmtpTransport::ImplicitTls},
    };
    for (const auto& [mode, transport] : cases) {
        SCOPED_TRACE(mode);
        StartPeer(QString::fromLatin1(mode));
        std::vector<std::string> events;
        zk::SmtpEvents e;
        e.connected = [&] { events.push_back("connected"); };
        e.progress = [&](uint64_t sent, uint64_t total) {
            // Progress may report the full size more than once; looking at the last entry folds
            // such repeats into a single "sent".
            if (sent == total && (events.empty() || events.back() != "sent"))
                events.push_back("sent");
        };
        const zk::SmtpResult result = zk::SendMail(Server(*m_peer, transport), Message(), {}, e);
        ASSERT_EQ(result.code, 0) << result.text.toStdString();
        const auto mails = m_peer->Messages();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].mailFrom, QStringLiteral("g@x.example"));
        EXPECT_EQ(mails[0].rcptTos, QStringList({QStringLiteral("a@x"), QStringLiteral("b@x")}));
        EXPECT_EQ(mails[0].tls, transport != SmtpTransport::Plain);
        // Equality with the source body shows that the line with the lone dot was escaped on the
        // way out and restored by the server.
        EXPECT_EQ(mails[0].parsed[QStringLiteral("text")].toString(), Message().body);
        EXPECT_EQ(
            mails[0].parsed[QStringLiteral("subject")].toString(), QStringLiteral("Alarm \u00fc"));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "connected");
        EXPECT_EQ(events.back(), "sent");
    }
}

// The peer accepts one user and password. The same server settings are used three times, with no
// password, the right one and a wrong one, and the number of stored mails shows which got through.
TEST_F(SmtpClientIntegration, LoginOnlyWhenUserPasswordAndHostAreSet)
{
    StartPeer(QStringLiteral("authtls"), QStringLiteral("cam"), QStringLiteral("s3cret"));
    zk::SmtpServer s = Server(*m_peer, SmtpTransport::StartTls);
    s.user = QStringLiteral("cam");
    int authenticated = 0;
    zk::SmtpEvents e;
    e.authenticated = [&] { ++authenticated; };
    ASSERT_EQ(zk::SendMail(s, Message(), {}, e).code, 0); // no password: no AUTH
    s.password = QStringLiteral("s3cret");
    ASSERT_EQ(zk::SendMail(s, Message(), {}, e).code, 0);
    const auto mails = m_peer->Messages();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_FALSE(mails[0].auth);
    EXPECT_TRUE(mails[1].auth);
    // Two sends but one login: the callback stays silent when AUTH is skipped.
    EXPECT_EQ(authenticated, 1);

    s.password = QStringLiteral("wrong");
    const zk::SmtpResult refused = zk::SendMail(s, Message());
    // 535 is the server's own SMTP reply for refused credentials. The text shown to the user must
    // not repeat the password, and no mail may follow the refusal.
    EXPECT_EQ(refused.code, 535);
    EXPECT_FALSE(refused.text.contains(QStringLiteral("wrong")));
    EXPECT_EQ(m_peer->Messages().size(), 2u);
}

// A profile without TLS still takes STARTTLS when the server offers it, and
// logs in only after it, even with a certificate nothing vouches for; a
// server that offers no STARTTLS still gets the message.
TEST_F(SmtpClientIntegration, PlainProfileUpgradesWhenTheServerOffersTls)
{
    // The flag is also the expected TLS state of both the login and the mail.
    const std::pair<const char*, bool> cases[] = {{"offertls", true}, {"plain", false}};
    for (const auto& [mode, offered] : cases) {
        SCOPED_TRACE(mode);
        StartPeer(QString::fromLatin1(mode), QStringLiteral("cam"), QStringLiteral("s3cret"));
        m_trust.reset();
        // The variable now names a file that does not exist, so the peer's certificate cannot be
        // verified and the upgrade has to go ahead regardless.
        ScopedEnv noTrust("SSL_CERT_FILE", "/nonexistent/ca.pem");
        zk::SmtpServer s = Server(*m_peer, SmtpTransport::Plain);
        s.user = QStringLiteral("cam");
        s.password = QStringLiteral("s3cret");
        const zk::SmtpResult result = zk::SendMail(s, Message());
        ASSERT_EQ(result.code, 0) << result.text.toStdString();
        const auto mails = m_peer->Messages();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].tls, offered);
        EXPECT_TRUE(mails[0].auth);
        // The mail's TLS flag alone would not show when the password was sent. The login record
        // has its own flag, which is true only if the upgrade came first.
        const auto logins = m_peer->Logins();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].tls, offered);
        EXPECT_TRUE(logins[0].accepted);
    }
}

// Here the caller demands STARTTLS, so unlike the plain profile there is no falling back: each
// case must fail and leave the peer without a message.
TEST_F(SmtpClientIntegration, TlsAskedButNotHadSendsNothing)
{
    // A server without STARTTLS, and one whose certificate is not trusted.
    StartPeer(QStringLiteral("plain"));
    zk::SmtpResult result = zk::SendMail(Server(*m_peer, SmtpTransport::StartTls), Message());
    EXPECT_NE(result.code, 0);
    EXPECT_TRUE(m_peer->Messages().empty());

    // Started directly and not through StartPeer, so SSL_CERT_FILE is never pointed at this peer's
    // CA.
    MailServerPeer untrusted(QStringLiteral("starttls"));
    ASSERT_TRUE(untrusted.Start()) << untrusted.Error().toStdString();
    m_trust.reset();
    ScopedEnv noTrust("SSL_CERT_FILE", "/nonexistent/ca.pem");
    result = zk::SendMail(Server(untrusted, SmtpTransport::StartTls), Message());
    EXPECT_NE(result.code, 0);
    EXPECT_TRUE(untrusted.Messages().empty());
}

TEST_F(SmtpClientIntegration, GoneOrSilentServersFailWithinTheirBounds)
{
    StartPeer(QStringLiteral("plain"));
    // Built while the peer still runs, as the settings need its port; stopping it afterwards
    // leaves a port where nobody answers.
    zk::SmtpServer s = Server(*m_peer, SmtpTransport::Plain);
    m_peer->Stop();
    EXPECT_NE(zk::SendMail(s, Message()).code, 0);

    for (const char* mode : {"silent", "stall"}) {
        SCOPED_TRACE(mode);
        StartPeer(QString::fromLatin1(mode));
        // Tighter limits than the defaults that the other tests use, so the two hanging servers
        // are given up soon.
        zk::SmtpLimits limits {1000, 1500, 4000};
        const auto start = std::chrono::steady_clock::now();
        const zk::SmtpResult result
            = zk::SendMail(Server(*m_peer, SmtpTransport::Plain), Message(), limits);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(result.code, 0);
        // Generous on purpose for slow machines; it tells a bounded failure from a hang and does
        // not measure the limits themselves.
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

TEST_F(SmtpClientIntegration, UnsafeSenderSendsNothingAndUnsafeRecipientsAreLeftOut)
{
    StartPeer(QStringLiteral("plain"));
    zk::MailMessage m = Message();
    // The second recipient carries a line break and a whole RCPT command. It is dropped, and the
    // mail still goes to the first.
    m.recipients = {QStringLiteral("a@x"), QStringLiteral("b@x\r\nRCPT TO:<evil@x>")};
    ASSERT_EQ(zk::SendMail(Server(*m_peer, SmtpTransport::Plain), m).code, 0);
    // A bad sender cannot be left out as a recipient can, so the whole send fails. The single
    // stored mail below is the one from the first call.
    m.fromAddress = QStringLiteral("g@x>\r\nRCPT TO:<evil@x");
    EXPECT_NE(zk::SendMail(Server(*m_peer, SmtpTransport::Plain), m).code, 0);
    const auto mails = m_peer->Messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcptTos, QStringList({QStringLiteral("a@x")}));
}

} // namespace
