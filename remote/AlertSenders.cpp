/*
 * Sends one camera's alert as an e-mail, or as a mail to an SMS gateway, with settings read from
 * the camera's registry key. Both thread functions let PrepareMessage load the server profile,
 * texts and mailer, then set the recipients, send, and pass the result to NoteSendResult; the
 * e-mail path also attaches pictures or a clip in between. Attached files are temporary and must
 * outlive the send. The last failure per kind of message is shared state behind a mutex, and the
 * sent counters sit in the camera's status slot.
 */
#include "remote/AlertSenders.h"

#include "app/Base64.h"
#include "app/ExpandMacros.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "platform/media/JpegEncoder.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <utility>

namespace {

constexpr unsigned kIdDefaultSubject = 58511;
constexpr unsigned kIdSignalLost = 32781;
constexpr unsigned kIdCheckEmailServer = 2008;
constexpr unsigned kIdCheckSmsServer = 2009;

const QString kSampleProfile = QStringLiteral("(choose a server)");

QString AlertsKey(const AlertSenderCamera& c)
{
    return QStringLiteral("Cameras\\") + c.name + QStringLiteral("\\Alerts");
}

void Log(const AlertSenderCamera& c, const QString& text)
{
    if (c.log)
        c.log(text, 1);
    else
        LogMessage(c.shortName, text, 1);
}

// The temporary files of one message: removed when the message is done,
// whatever happened to it.
class TempFiles {
public:
    // Pass this object by reference only: a copy would delete the files when it goes out of scope.
    // A path whose file is already gone does no harm, as the result of unlink is ignored.
    ~TempFiles()
    {
        for (const QString& path : m_paths)
            ::unlink(QFile::encodeName(path).constData());
    }
    void Add(const QString& path) { m_paths.append(path); }

private:
    QStringList m_paths;
};

// A fresh file in the private temporary folder, kept for the caller.
QString NewTempPath(const QString& suffix)
{
    std::optional<zk::TempFile> file = zk::CreateTempFile(QStringLiteral("alert_"), suffix);
    if (!file)
        return {};
    // From here on the caller owns the file and has to hand its path to TempFiles, or it stays on
    // disk.
    file->Keep();
    return file->path();
}

// Saves `image` as JPEG at scale percent (below 100 reduced) and quality.
QString SaveAlertImage(const QImage& image, int scale, int quality, TempFiles& temps)
{
    if (image.isNull())
        return {};
    // The picture is flipped top to bottom here, and RGB32 gives the 4 bytes per pixel that the
    // row length check below counts on.
    const QImage rows = image.convertToFormat(QImage::Format_RGB32).mirrored(false, true);
    int w = rows.width();
    int h = rows.height();
    if (scale < 100) {
        // Adding 50 rounds to the nearest pixel: 5 pixels at 50 percent give (250 + 50) / 100 = 3.
        // The lower bound of 1 keeps a tiny picture from shrinking to nothing, as 1 pixel at 10
        // percent would.
        w = std::max(1, (w * scale + 50) / 100);
        h = std::max(1, (h * scale + 50) / 100);
    }
    std::vector<uint8_t> jpeg;
    zk::JpegEncoder encoder;
    // Encode is told no row stride, so the rows must follow each other without padding.
    QImage packed = rows.bytesPerLine() == rows.width() * 4 ? rows : rows.copy();
    if (!encoder.Encode(packed.constBits(), packed.width(), packed.height(), w, h, quality, jpeg))
        return {};
    const QString path = NewTempPath(QStringLiteral(".jpg"));
    if (path.isEmpty())
        return {};
    // Registered before the file is written, so that a failed write is cleaned up too.
    temps.Add(path);
    QFile out(path);
    // Writes are buffered, so a full disk may only show at flush; without that check a cut-off
    // picture could be attached.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || out.write(reinterpret_cast<const char*>(jpeg.data()), qint64(jpeg.size()))
            != qint64(jpeg.size())
        || !out.flush())
        return {};
    return path;
}

// Moves the clip to a temporary name: rename, or copy and unlink across
// file systems. Empty when it cannot be moved.
QString MoveClip(const QString& clip, TempFiles& temps)
{
    const QString path = NewTempPath(QStringLiteral(".mp4"));
    if (path.isEmpty())
        return {};
    temps.Add(path);
    const QByteArray from = QFile::encodeName(clip);
    const QByteArray to = QFile::encodeName(path);
    // rename replaces the empty file that NewTempPath made. From then on the clip belongs to temps
    // and is deleted after the message, whether or not the send succeeded.
    if (std::rename(from.constData(), to.constData()) == 0)
        return path;
    // Only a move across file systems is worth a copy; after another error the clip stays where it
    // is.
    if (errno != EXDEV)
        return {};
    // QFile::copy refuses to overwrite, so the empty placeholder has to go first. The original is
    // unlinked only after a complete copy.
    QFile::remove(path);
    if (!QFile::copy(clip, path))
        return {};
    ::unlink(from.constData());
    return path;
}

// Waits for the clip writer to close, at most camera.clipWaitMs; true when
// the clip is complete and may be sent.
bool WaitForClip(const AlertSenderCamera& c)
{
    const uint64_t start = c.clock->NowMs();
    // Polls every 100 ms, so the wait can run over the limit by about one step: with 250 ms it
    // gives up at about 300. A limit of 0 gives up at once if the writer is still open. Without a
    // callback the writer counts as closed.
    while (c.clipWriterOpen && c.clipWriterOpen()) {
        if (c.clock->NowMs() - start >= c.clipWaitMs)
            return false;
        c.clock->Sleep(100);
    }
    return !(c.clipWriterFailed && c.clipWriterFailed());
}

void AddImages(const AlertSenderCamera& c, int attach, zk::MailMessage& m, TempFiles& temps)
{
    const int scale = int(GetRegDword(c.root, AlertsKey(c), QStringLiteral("emailscale"), 50));
    const int quality = int(GetRegDword(c.root, AlertsKey(c), QStringLiteral("emailquality"), 50));
    QList<QImage> images;
    // The trigger picture comes before the newest frame in the message. Null pictures need no
    // check here, as SaveAlertImage returns an empty path for them.
    if (c.takeFreshTriggerImage)
        images.append(c.takeFreshTriggerImage());
    if (c.newestFrame)
        images.append(c.newestFrame());
    for (const QImage& image : images) {
        const QString path = SaveAlertImage(image, scale, quality, temps);
        if (path.isEmpty())
            continue;
        // The value 1 shows the pictures inside the body; other values attach them as files.
        // AddAttachments has already dealt with 0.
        if (attach != 1) {
            m.AddAttachment(path);
            continue;
        }
        const QByteArray cid = m.AddInlineImage(path);
        if (cid.isEmpty())
            continue;
        // The cid ties the tag to the inline part just added, and the body must then go out as
        // HTML for the tag to work.
        m.body += QStringLiteral("<p><img src=\"cid:%1\">").arg(QString::fromLatin1(cid));
        m.html = true;
    }
}

void AddAttachments(const AlertSenderCamera& c, zk::MailMessage& m, TempFiles& temps)
{
    const int attach = int(GetRegDword(c.root, AlertsKey(c), QStringLiteral("email_attach"), 1));
    if (attach == 0)
        return;
    // A held trigger picture rules out the clip, even if no picture could be saved afterwards.
    if (c.holdsTriggerImage && c.holdsTriggerImage()) {
        AddImages(c, attach, m, temps);
        return;
    }
    const QString clip = c.clipPath ? c.clipPath() : QString();
    // A clip that is still being written after the wait, or whose writer failed, is left in place
    // and the message goes without it.
    if (clip.isEmpty() || !WaitForClip(c))
        return;
    const QString moved = MoveClip(clip, temps);
    if (!moved.isEmpty())
        m.AddAttachment(moved);
}

bool Watchdog(const AlertSenderCamera& c)
{
    return c.watchdogTrigger && c.watchdogTrigger();
}

// Subject and body of the watchdog's alert, or the expanded templates.
void Texts(const AlertSenderCamera& c, QString& subject, QString& body)
{
    // The watchdog's texts replace those PrepareMessage read from the registry. The camera name is
    // put in before the macros are expanded, so macros within the name are expanded as well.
    if (Watchdog(c)) {
        subject = zk::LoadString(kIdDefaultSubject);
        body = zk::LoadString(kIdSignalLost).replace(QStringLiteral("%s"), c.name);
    }
    ExpandMacros(body);
    ExpandMacros(subject);
}

MailSendFunction MakeMailer(const AlertSenderCamera& c)
{
    if (c.makeMailer)
        return c.makeMailer();
    // The function holds its own copies of the limits and the stop object, so it does not refer
    // back to the camera structure.
    return [limits = c.limits, stop = c.stop](const zk::SmtpServer& s, const zk::MailMessage& m) {
        zk::SmtpEvents events;
        events.stop = stop.get();
        return zk::SendMail(s, m, limits, events);
    };
}

void CountSent(CameraStatus* slot, uint32_t CameraStatus::*counter)
{
    if (slot)
        AddShared(slot->*counter, uint32_t(1));
}

} // namespace

bool ReadMailProfile(const QString& root, const QString& name, MailProfile& p)
{
    if (name.isEmpty())
        return false;
    const QString key = QStringLiteral("server\\email\\") + name;
    // The key is opened only to learn whether the profile exists. The reads below have defaults,
    // so a missing profile would otherwise pass as one with an empty host and port 25.
    zk::HKEY handle = OpenAppSubKey(root, key, KeyOpen::ExistingOnly);
    if (!handle)
        return false;
    zk::RegCloseKey(handle);
    p.server.host = GetRegString(root, key, QStringLiteral("server"), QString());
    p.server.port = int(GetRegDword(root, key, QStringLiteral("port"), 25));
    p.server.tls = GetRegDword(root, key, QStringLiteral("ssl"), 0) != 0;
    p.from = GetRegString(root, key, QStringLiteral("from"), QString());
    // Without authentication, user and password keep what the caller's profile held, which is
    // empty for the fresh ones used here.
    if (GetRegDword(root, key, QStringLiteral("authenticate"), 0) == 0)
        return true;
    p.server.user = GetRegString(root, key, QStringLiteral("user"), QString());
    p.server.password = GetRegString(root, key, QStringLiteral("password"), QString());
    Base64Decode(p.server.password);
    return true;
}

namespace {

// The value names of one kind of message under the camera's "Alerts" key.
struct SenderValues {
    // Both callers fill these fields by position, so a change of order must be made there too.
    const char* server;
    const char* subject;
    const char* body;
    unsigned checkServerId;
};

// What every message needs before its own parts: the server profile, the
// texts, the mail layer and the sender. False, after the log line, when the
// message cannot go.
bool PrepareMessage(const AlertSenderCamera& c, const SenderValues& v, MailProfile& profile,
    zk::MailMessage& m, MailSendFunction& send)
{
    const QString key = AlertsKey(c);
    // A camera with no server chosen yields the sample name, which normally matches no profile and
    // so ends in the log line below.
    if (!ReadMailProfile(c.root,
            GetRegString(c.root, key, QString::fromLatin1(v.server), kSampleProfile), profile)) {
        Log(c, zk::LoadString(v.checkServerId));
        return false;
    }
    m.subject = GetRegString(
        c.root, key, QString::fromLatin1(v.subject), zk::LoadString(kIdDefaultSubject));
    m.body = GetRegString(c.root, key, QString::fromLatin1(v.body), QString());
    Texts(c, m.subject, m.body);
    send = MakeMailer(c);
    // Only a factory supplied by the camera can return an empty function; the built-in mailer is
    // always set.
    if (!send) {
        Log(c, QStringLiteral("Create AOSMTP.Mail failed"));
        return false;
    }
    zk::ParseMailSender(profile.from, m.fromName, m.fromAddress);
    return true;
}

// What makes two failures the same: server, step, code and the server's
// answer. libcurl's own messages are left out, as they carry timings.
QString FailureKey(const zk::SmtpServer& server, const zk::SmtpResult& result)
{
    // The empty key means success, and NoteSendResult relies on that to stay silent.
    if (result.code == 0)
        return {};
    return QStringLiteral("%1:%2 %3 %4 %5")
        .arg(server.host)
        .arg(server.port)
        .arg(int(result.step))
        .arg(result.code)
        .arg(result.serverRefused ? result.text : QString());
}

// Logs a failed send once per change of the failure; a sent message (no
// result code) clears the kind's last one.
void NoteSendResult(const AlertSenderCamera& c, QString SenderFailureLines::*last,
    const zk::SmtpServer& server, const zk::SmtpResult& result)
{
    const QString key = FailureKey(server, result);
    {
        std::lock_guard lock(c.failures->mutex);
        // Storing the new key and comparing the old one happen under one lock, so two threads with
        // the same failure log it once. The sequence A, A, success, A logs the first and the last
        // A. Logging waits until the lock is released, as it may run the camera's own callback.
        if (std::exchange((*c.failures).*last, key) == key)
            return;
    }
    if (!key.isEmpty())
        Log(c, QStringLiteral("SMTP send failed: ") + zk::DescribeSmtpFailure(server, result));
}

} // namespace

uint32_t EmailAlertThread(const AlertSenderCamera& c)
{
    MailProfile profile;
    zk::MailMessage m;
    MailSendFunction send;
    if (!PrepareMessage(c, {"email_server", "email_subject", "email_body", kIdCheckEmailServer},
            profile, m, send))
        return 0;
    // Declared here and not in AddAttachments, because the files must still exist when send reads
    // them.
    TempFiles temps;
    if (!Watchdog(c))
        AddAttachments(c, m, temps);
    m.recipients = zk::SplitMailRecipients(
        GetRegString(c.root, AlertsKey(c), QStringLiteral("email_recipient"), QString()));
    const zk::SmtpResult result = send(profile.server, m);
    NoteSendResult(c, &SenderFailureLines::email, profile.server, result);
    if (result.code == 0)
        CountSent(c.slot, &CameraStatus::emailsSent);
    return 0;
}

uint32_t SmsAlertThread(const AlertSenderCamera& c)
{
    const QString key = AlertsKey(c);
    // Number and gateway are joined into a single recipient, which is not split as the e-mail list
    // is.
    const QString recipient = GetRegString(c.root, key, QStringLiteral("sms_to"), QString()) + u'@'
        + GetRegString(c.root, key, QStringLiteral("sms_gateway"), QString());
    MailProfile profile;
    zk::MailMessage m;
    MailSendFunction send;
    if (!PrepareMessage(
            c, {"sms_server", "sms_subject", "sms_text", kIdCheckSmsServer}, profile, m, send))
        return 0;
    m.recipients = QStringList {recipient};
    const zk::SmtpResult result = send(profile.server, m);
    NoteSendResult(c, &SenderFailureLines::sms, profile.server, result);
    if (result.code == 0)
        CountSent(c.slot, &CameraStatus::smsSent);
    return 0;
}
