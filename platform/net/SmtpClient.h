#pragma once
// Sends one MailMessage over SMTP with libcurl: STARTTLS when offered, STARTTLS
// required, or TLS from the first byte. Where TLS is required, certificates
// are checked against the system store, or the file SSL_CERT_FILE names when
// that is set; the TLS a plain profile takes when offered checks none. Every send
// is bounded (connect, silence, whole send). The server exchange is never
// logged, and no password reaches any returned text.
//
// Threading: SendMail blocks its caller and keeps no shared state; the event
// callbacks run on the caller's thread.

#include "platform/net/MailMessage.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace zk {

enum class SmtpTransport {
    Plain, // smtp://, STARTTLS when the server offers it, certificate unchecked
    StartTls, // smtp://, STARTTLS required before anything else is sent
    ImplicitTls, // smtps://
};

// The transport for a server profile: with TLS asked for, port 465 is TLS
// from the start and every other port requires STARTTLS.
SmtpTransport ChooseSmtpTransport(int port, bool tls);

struct SmtpServer {
    QString host;
    int port = 25;
    bool tls = false;
    // The transport to use regardless of port (tests on free ports); by
    // default ChooseSmtpTransport picks it.
    std::optional<SmtpTransport> transport;
    QString user;
    QString password;
};

struct SmtpLimits {
    uint32_t connectMs = 30000;
    uint32_t silenceMs = 60000; // no byte moved for this long
    uint32_t totalMs = 300000;
};

// What a send reports while it runs (each optional).
struct SmtpEvents {
    std::function<void()> connected; // the server's greeting (220)
    std::function<void()> authenticated; // login accepted (235)
    std::function<void(uint64_t sent, uint64_t total)> progress;
    // Set from another thread to end the send early (a failed send).
    const std::atomic<bool>* stop = nullptr;
};

// The step of the exchange a send was at when it ended.
enum class SmtpStep {
    Connect, // the connection and the greeting, or EHLO
    Tls, // STARTTLS, or the handshake
    Login,
    MailFrom,
    RcptTo,
    Data, // the message and the reply to it
};

// "connect", "TLS", "login", "MAIL FROM", "RCPT TO", "DATA".
QString SmtpStepName(SmtpStep step);

struct SmtpResult {
    // 0 on success; else the server's reply code when it refused (535, 550,
    // ...), or libcurl's error number.
    int code = 0;
    QString text; // the server's reply line or libcurl's message
    SmtpStep step = SmtpStep::Connect;
    bool serverRefused = false; // `code` and `text` are the server's reply
};

// One line on a failed send: the server as host:port, the step, and the
// server's reply or libcurl's message with its number, e.g.
// "mail.example:25, RCPT TO: 452 4.5.3 Too many recipients".
QString DescribeSmtpFailure(const SmtpServer& server, const SmtpResult& result);

// Code of a send that could not be set up (bad sender address, no library).
inline constexpr int kSmtpSetupFailed = 2; // CURLE_FAILED_INIT

// Sends `message` through `server`. The envelope sender is the message's
// sender address, the envelope recipients its safe recipients. Login is
// offered only when user, password and host are all set. Date and
// Message-ID are made here.
SmtpResult SendMail(const SmtpServer& server, const MailMessage& message,
    const SmtpLimits& limits = {}, const SmtpEvents& events = {});

} // namespace zk
