/*
 * Sends one mail over SMTP through a libcurl handle and reports how it ended. SendMail builds the
 * wire bytes, sets the handle up with SetOptions and blocks in curl_easy_perform. During that call
 * curl runs OnRead, OnDebug and OnProgress, which share one Exchange on SendMail's stack. OnDebug
 * follows the dialogue to learn the current step and the last refusal, OnProgress ends a stopped
 * or silent send, and Outcome turns what they noted into the result.
 */
#include "platform/net/SmtpClient.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace zk {

namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state one send shares with curl's callbacks.
struct Exchange {
    QByteArray payload;
    qsizetype offset = 0;
    const SmtpEvents* events = nullptr;
    Clock::time_point lastActivity = Clock::now();
    std::chrono::milliseconds silence {0};
    // Set when OnProgress gives up over silence, so Outcome can tell that from a stop; curl
    // returns the same error for both.
    bool silent = false;
    bool greeted = false;
    SmtpStep step = SmtpStep::Connect;
    // The last refusal (4xx or 5xx final line) and the step it answered.
    QByteArray refusal;
    SmtpStep refusedStep = SmtpStep::Connect;
};

// The step a command line the client sends starts. Lines of a login after
// AUTH (Base64 answers) hold no blank and stay in the login; QUIT and
// unknown lines leave the step as it is.
void NoteCommand(Exchange& x, QByteArrayView line)
{
    const auto starts = [&](const char* verb) {
        const qsizetype n = qsizetype(std::strlen(verb));
        return line.size() >= n && qstrnicmp(line.data(), verb, size_t(n)) == 0;
    };
    // These two are tested before the login check because they are what ends the Login step: both
    // hold a blank, which a Base64 answer cannot. The other verbs are ignored during a login, as
    // an answer may happen to begin with letters such as "DATA".
    if (starts("MAIL FROM:"))
        x.step = SmtpStep::MailFrom;
    else if (starts("RCPT TO:"))
        x.step = SmtpStep::RcptTo;
    else if (x.step == SmtpStep::Login)
        return;
    else if (starts("AUTH "))
        x.step = SmtpStep::Login;
    else if (starts("STARTTLS"))
        x.step = SmtpStep::Tls;
    else if (starts("DATA"))
        x.step = SmtpStep::Data;
    else if (starts("EHLO") || starts("HELO"))
        x.step = SmtpStep::Connect;
}

// Hands curl the next piece of the payload. For 100000 bytes asked for in steps of 65536, the
// calls return 65536, 34464 and then 0, which curl takes as the end.
size_t OnRead(char* buffer, size_t size, size_t count, void* user)
{
    auto* x = static_cast<Exchange*>(user);
    const size_t n = std::min(size * count, size_t(x->payload.size() - x->offset));
    std::memcpy(buffer, x->payload.constData() + x->offset, n);
    x->offset += qsizetype(n);
    return n;
}

// Sees the exchange only to note activity and the server's replies; nothing
// of it is kept but the last reply line, and nothing is logged.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    auto* x = static_cast<Exchange*>(user);
    if (type != CURLINFO_TEXT)
        x->lastActivity = Clock::now();
    // Done before replies are looked at, so that a refusal is booked under the command it answers:
    // a "550 ..." after "RCPT TO:" is kept with step RcptTo.
    if (type == CURLINFO_HEADER_OUT)
        NoteCommand(*x, QByteArrayView(data, qsizetype(size)));
    if (type != CURLINFO_HEADER_IN || size < 3)
        return 0;
    const QByteArray line = QByteArray(data, qsizetype(size)).trimmed();
    const SmtpEvents* e = x->events;
    // Only the final line of a reply ("250 ", not "250-").
    if (line.size() > 3 && line[3] == '-')
        return 0;
    if (line.startsWith('4') || line.startsWith('5')) {
        x->refusal = line;
        x->refusedStep = x->step;
    }
    // The greeting only: STARTTLS is answered with 220 too.
    if (line.startsWith("220") && !std::exchange(x->greeted, true)) {
        if (e->connected)
            e->connected();
    } else if (line.startsWith("235") && e->authenticated)
        e->authenticated();
    return 0;
}

// A return other than 0 makes curl_easy_perform give up with CURLE_ABORTED_BY_CALLBACK. The stop
// flag is looked at first, so a stopped send is not reported as a silent one.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow)
{
    auto* x = static_cast<Exchange*>(user);
    const SmtpEvents* e = x->events;
    if (e->stop && e->stop->load())
        return 1;
    if (Clock::now() - x->lastActivity > x->silence) {
        x->silent = true;
        return 1;
    }
    if (e->progress && ultotal > 0)
        e->progress(uint64_t(ulnow), uint64_t(ultotal));
    return 0;
}

// A transport set in the profile wins over the choice by port. ServerUrl and SetOptions both ask
// here, so URL scheme and TLS options agree.
SmtpTransport Transport(const SmtpServer& s)
{
    return s.transport ? *s.transport : ChooseSmtpTransport(s.port, s.tls);
}

QByteArray ServerUrl(const SmtpServer& s)
{
    const bool implicit = Transport(s) == SmtpTransport::ImplicitTls;
    QByteArray host = s.host.toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    return (implicit ? "smtps://" : "smtp://") + host + ':' + QByteArray::number(s.port);
}

// The id is the time in hex, a dot, a random 64-bit number in hex and the sender's domain; the
// random part keeps two mails of one millisecond apart. The fixed domain steps in when the sender
// has no usable one.
QByteArray MessageId(const QString& from)
{
    const qsizetype at = from.lastIndexOf(u'@');
    const QString domain = at >= 0 ? from.mid(at + 1) : QStringLiteral("zorvkelm");
    return QByteArray::number(QDateTime::currentMSecsSinceEpoch(), 16) + '.'
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + '@'
        + (IsSafeMailAddress(domain) ? domain.toUtf8() : QByteArray("zorvkelm"));
}

// Frees the handle and the recipient list on every return from SendMail. curl keeps only a pointer
// to the list, so it needs an owner here.
struct Handles {
    CURL* easy = nullptr;
    curl_slist* rcpt = nullptr;
    ~Handles()
    {
        curl_slist_free_all(rcpt);
        if (easy)
            curl_easy_cleanup(easy);
    }
};

// Plain profiles still upgrade through STARTTLS when the server offers it.
long UseSsl(SmtpTransport transport)
{
    // CURLUSESSL_TRY goes on in clear text when the server offers no STARTTLS; CURLUSESSL_ALL
    // fails the send instead.
    return long(transport == SmtpTransport::Plain ? CURLUSESSL_TRY : CURLUSESSL_ALL);
}

// Returns false at the first option curl refuses. curl copies the strings but keeps the pointers
// to the exchange, the recipient list and the error buffer, so these must stay alive while the
// send runs.
bool SetOptions(CURL* e, const SmtpServer& s, const SmtpLimits& limits, Exchange& x,
    const QByteArray& url, const QByteArray& from, curl_slist* rcpt, char* errors)
{
    const SmtpTransport transport = Transport(s);
    // TLS taken only when offered guards the password against a passive
    // listener; a certificate that cannot be verified does not stop a
    // profile that never asked for TLS.
    const bool verify = transport != SmtpTransport::Plain;
    // OnDebug is called only with CURLOPT_VERBOSE on, and OnProgress only with CURLOPT_NOPROGRESS
    // at 0; without them neither steps nor silence would be noted. The response timeout is rounded
    // up to whole seconds, so 1500 ms gives 2. CURLOPT_NOSIGNAL keeps curl's timeouts from using
    // signals, which would affect the whole process when sends run on threads.
    bool ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_URL, url.constData()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_USE_SSL, UseSsl(transport)) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.constData()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_UPLOAD, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(x.payload.size())) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_READDATA, &x) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_VERBOSE, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &OnDebug) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_DEBUGDATA, &x) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectMs)) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(limits.totalMs)) == CURLE_OK
        // The wait for a reply (the one after the message above all) runs
        // without the progress callback: bounded in whole seconds here.
        && curl_easy_setopt(
               e, CURLOPT_SERVER_RESPONSE_TIMEOUT, long((limits.silenceMs + 999) / 1000))
            == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L) == CURLE_OK;
    if (ok) {
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
            ok = curl_easy_setopt(e, CURLOPT_CAINFO, ca) == CURLE_OK;
    }
    if (ok && !s.user.isEmpty() && !s.password.isEmpty() && !s.host.isEmpty()) {
        // curl copies both strings.
        ok = curl_easy_setopt(e, CURLOPT_USERNAME, s.user.toUtf8().constData()) == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_PASSWORD, s.password.toUtf8().constData()) == CURLE_OK;
    }
    return ok;
}

SmtpResult Failure(int code, const QString& text, SmtpStep step = SmtpStep::Connect)
{
    return SmtpResult {code, text, step, false};
}

bool IsTlsError(CURLcode res)
{
    // CURLE_USE_SSL_FAILED belongs here: it is how a required STARTTLS that the server does not
    // offer ends.
    switch (res) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// What an ended send reports: the server's refusal with the step it
// answered, the silence, or libcurl's error at the step the exchange had
// reached (a TLS error at the TLS step whatever the command was).
SmtpResult Outcome(CURL* easy, CURLcode res, const Exchange& x, const char* errors)
{
    long reply = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
    // Reported only when curl's last reply code is an error too, so a refusal that the dialogue
    // got past is not taken for the cause.
    if (reply >= 400 && !x.silent && !x.refusal.isEmpty())
        return SmtpResult {int(reply), QString::fromUtf8(x.refusal), x.refusedStep, true};
    // curl itself calls this an abort by callback; the timeout code says what happened. A stopped
    // send has no branch of its own and can keep curl's abort error.
    if (x.silent)
        return Failure(
            int(CURLE_OPERATION_TIMEDOUT), QStringLiteral("No answer from the server"), x.step);
    const QString text
        = errors[0] ? QString::fromUtf8(errors) : QString::fromUtf8(curl_easy_strerror(res));
    return Failure(int(res), text, IsTlsError(res) ? SmtpStep::Tls : x.step);
}

} // namespace

SmtpTransport ChooseSmtpTransport(int port, bool tls)
{
    if (!tls)
        return SmtpTransport::Plain;
    return port == 465 ? SmtpTransport::ImplicitTls : SmtpTransport::StartTls;
}

SmtpResult SendMail(const SmtpServer& server, const MailMessage& message, const SmtpLimits& limits,
    const SmtpEvents& events)
{
    if (!IsSafeMailAddress(message.fromAddress))
        return Failure(kSmtpSetupFailed, QStringLiteral("Invalid sender address"));
    GlobalInit();
    Exchange x;
    x.events = &events;
    x.silence = std::chrono::milliseconds(limits.silenceMs);
    const QByteArray seed = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    x.payload = BuildMimeMessage(
        message, QDateTime::currentDateTime(), MessageId(message.fromAddress), seed);

    // Declared after the exchange and so destroyed before it: curl's cleanup may still call
    // OnDebug, which uses the exchange.
    Handles h;
    h.easy = curl_easy_init();
    if (!h.easy)
        return Failure(kSmtpSetupFailed, QStringLiteral("curl_easy_init failed"));
    for (const QString& r : SafeRecipients(message.recipients)) {
        const QByteArray bracketed = '<' + r.toUtf8() + '>';
        // A failed append returns null and leaves the old list as it was, so h.rcpt changes only
        // after the check and still frees the earlier nodes.
        curl_slist* grown = curl_slist_append(h.rcpt, bracketed.constData());
        if (!grown)
            return Failure(kSmtpSetupFailed, QStringLiteral("Out of memory"));
        h.rcpt = grown;
    }
    char errors[CURL_ERROR_SIZE] = {};
    const QByteArray from = '<' + message.fromAddress.toUtf8() + '>';
    if (!SetOptions(h.easy, server, limits, x, ServerUrl(server), from, h.rcpt, errors))
        return Failure(kSmtpSetupFailed, QStringLiteral("SMTP options refused"));

    // Restarted here, so the time spent on building the message does not count as silence.
    x.lastActivity = Clock::now();
    const CURLcode res = curl_easy_perform(h.easy);
    if (res == CURLE_OK)
        return {};
    return Outcome(h.easy, res, x, errors);
}

QString SmtpStepName(SmtpStep step)
{
    switch (step) {
    case SmtpStep::Connect:
        return QStringLiteral("connect");
    case SmtpStep::Tls:
        return QStringLiteral("TLS");
    case SmtpStep::Login:
        return QStringLiteral("login");
    case SmtpStep::MailFrom:
        return QStringLiteral("MAIL FROM");
    case SmtpStep::RcptTo:
        return QStringLiteral("RCPT TO");
    case SmtpStep::Data:
        return QStringLiteral("DATA");
    }
    return {};
}

// A refusal's text already begins with the reply code, so only other failures get the number
// added: "mail.example:25, connect: No answer from the server (28)".
QString DescribeSmtpFailure(const SmtpServer& server, const SmtpResult& result)
{
    const QString host = server.host.contains(u':') ? u'[' + server.host + u']' : server.host;
    QString line
        = QStringLiteral("%1:%2, %3: ").arg(host).arg(server.port).arg(SmtpStepName(result.step));
    if (result.serverRefused)
        return line + result.text;
    return line + QStringLiteral("%1 (%2)").arg(result.text).arg(result.code);
}

} // namespace zk
