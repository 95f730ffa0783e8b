// The e-mail and SMS senders against aiosmtpd, with the camera's images and
// clip given through stand-in camera functions: what each "email_attach"
// sends, image scale and quality, addresses, TLS and login, the watchdog's
// texts, failures and their log lines, the counters, leftovers, and the alert
// thread sending one mail per break.
#include "remote/AlertSenders.h"
#include "remote/AltThread.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "platform/paths/Paths.h"
#include "tests/peers/MailServerPeer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using zk::test::MailServerPeer;
using zk::test::ReceivedMail;
using zk::test::ScopedEnv;
using zk::test::TempDataRoot;
using zk::test::WaitUntil;

// The settings and the server profile are stored under kRoot, and kAlerts spells out kCamera's
// name, so the two must change together. kPassword is both the peer's account password and the
// default login in SetProfile, and one test searches the stored files for it.
const QString kRoot = QStringLiteral("Quorlan Test");
const QString kCamera = QStringLiteral("Front door");
const QString kAlerts = QStringLiteral("Cameras\\Front door\\Alerts");
const QString kPassword = QStringLiteral("pa55-w0rd");

// A flat colour survives JPEG compression nearly unchanged, so a test can tell from a single pixel
// which image arrived.
QImage Solid(QColor colour, int w = 64, int h = 48)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The fixed seed gives the same pixels on each run. Noise compresses badly, which makes the JPEG
// size react clearly to the quality setting; a flat image would hardly show it.
QImage Noise(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, random.generate() | 0xff000000u);
    }
    return image;
}

// Attachment bytes come from the mail peer as base64 inside its JSON. A part without "data_b64"
// gives an empty array, not an error.
QByteArray PartData(const QJsonValue& part)
{
    return QByteArray::fromBase64(part[QStringLiteral("data_b64")].toString().toLatin1());
}

// The order of the parts is kept, so comparing this list checks their sequence and number as well
// as their types.
QStringList PartTypes(const ReceivedMail& mail)
{
    QStringList types;
    for (const QJsonValue& p : mail.parsed[QStringLiteral("parts")].toArray())
        types.append(p[QStringLiteral("content_type")].toString());
    return types;
}

QString Text(const ReceivedMail& mail)
{
    return mail.parsed[QStringLiteral("text")].toString();
}

// A test stores settings, runs a sender with the camera from Camera(), and then looks at three
// results: the mails held by the peer, the lines in `logs` and the counters in `slot`. The
// camera's functions capture the fixture and read its members when called, so a test steers a send
// by changing members beforehand, and no camera may be used after the fixture is gone.
class AlertSendersIntegration : public ::testing::Test {
public:
    // The server has to start before the profile is written, because the profile stores its port.
    // One test calls this again for each of its cases to undo what the last case changed. It
    // leaves "email_attach", the logs, the counters and the image flags alone.
    void SetUp() override
    {
        StartServer(QStringLiteral("plain"));
        SetProfile(QStringLiteral("Office"), false);
        Set(QStringLiteral("email_server"), QStringLiteral("Office"));
        Set(QStringLiteral("sms_server"), QStringLiteral("Office"));
        Set(QStringLiteral("email_recipient"), QStringLiteral("guard@x.example"));
        Set(QStringLiteral("email_body"), QStringLiteral("Motion on %1"));
    }

    // Replaces the running server, and the mails it had received go with it. The new one may have
    // another port, so SetProfile must follow before the next send. The senders trust the peer's
    // certificate through SSL_CERT_FILE. A failed ASSERT leaves only this function; the caller
    // carries on.
    void StartServer(const QString& mode, const QString& user = {})
    {
        m_trust.reset();
        server.emplace(mode, user, kPassword);
        ASSERT_TRUE(server->Start()) << server->Error().toStdString();
        m_trust.emplace("SSL_CERT_FILE", server->CaFile());
    }

    // Writes the profile for whichever server runs now, so call it after StartServer. An empty
    // user turns the login off, though the user and password values are written all the same. The
    // password is stored in Base64 form.
    void SetProfile(const QString& name, bool ssl, const QString& user = {},
        const QString& password = kPassword)
    {
        const QString key = QStringLiteral("server\\email\\") + name;
        // SetRegString takes the text before the value's name, while SetRegDword takes the name
        // before the number. Two swapped strings would still compile.
        SetRegString(kRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
        SetRegDword(kRoot, key, QStringLiteral("port"), server->Port());
        SetRegDword(kRoot, key, QStringLiteral("ssl"), ssl ? 1 : 0);
        SetRegDword(kRoot, key, QStringLiteral("authenticate"), user.isEmpty() ? 0 : 1);
        SetRegString(kRoot, key, user, QStringLiteral("user"));
        SetRegString(kRoot, key, Base64Encode(password), QStringLiteral("password"));
        SetRegString(
            kRoot, key, QStringLiteral(" Guard Desk <cam@x.example>"), QStringLiteral("from"));
    }

    // Both overloads take the value's name first, unlike SetRegString, whose argument order is
    // turned round here.
    static void Set(const QString& value, const QString& text)
    {
        SetRegString(kRoot, kAlerts, text, value);
    }
    static void Set(const QString& value, uint32_t number)
    {
        SetRegDword(kRoot, kAlerts, value, number);
    }

    // Makes a new camera on each call, with its status block pointing at the fixture's `slot`, so
    // the counters add up over all sends of a test.
    AlertSenderCamera Camera()
    {
        AlertSenderCamera c {kRoot, kCamera, QStringLiteral("front"), &slot};
        c.watchdogTrigger = [this] { return watchdog.load(); };
        c.holdsTriggerImage = [this] { return holdsImage; };
        // Hands the trigger image out once: the first call clears `fresh`, and later calls get a
        // null image until a test sets it again. The lock is there because a sender may run on
        // another thread.
        c.takeFreshTriggerImage = [this] {
            std::lock_guard lock(m_mutex);
            if (!fresh)
                return QImage();
            fresh = false;
            return triggerImage;
        };
        c.newestFrame = [this] { return newest; };
        c.clipPath = [this] { return clip; };
        c.clipWriterOpen = [this] { return clipOpen.load(); };
        c.clipWriterFailed = [this] { return clipFailed; };
        // Lines are kept as level and text, so level 1 gives "1 SMTP send failed: ...". The text
        // is put in last, so a percent sign and digit inside it are not taken for a placeholder.
        c.log = [this](const QString& text, int level) {
            std::lock_guard lock(m_mutex);
            logs.append(QStringLiteral("%1 %2").arg(level).arg(text));
        };
        // Kept short so that the case with a clip writer that never closes does not hold up the
        // test.
        c.clipWaitMs = 400;
        return c;
    }

    // Runs the sender on the test's own thread, so the send is over when this returns. The result
    // holds all mails since the server started, not just the newest. The sender is expected to
    // return 0 even when nothing could be sent.
    std::vector<ReceivedMail> SendEmail()
    {
        EXPECT_EQ(EmailAlertThread(Camera()), 0u);
        return server->Messages();
    }

    // `text` with "{port}" as the server's port.
    QString AtPort(const QString& text) const
    {
        // The port is known only once a server has started, so case tables carry "{port}" and it
        // is filled in when comparing. This is also used after Stop(), when Port() must still give
        // the old number.
        return QString(text).replace(QStringLiteral("{port}"), QString::number(server->Port()));
    }

    QStringList Logs()
    {
        std::lock_guard lock(m_mutex);
        return logs;
    }

    // Lists only files lying directly in the private temporary directory; subfolders are not
    // entered.
    QStringList TempLeftovers() const
    {
        QStringList left;
        QDirIterator it(zk::PrivateTempDir(), QDir::Files);
        while (it.hasNext())
            left.append(it.next());
        return left;
    }

    // A short MP4 made by ffmpeg where the camera records its alert clip.
    QString MakeClip()
    {
        const QString path = dataRoot.file(QStringLiteral("alert_front.mp4"));
        QProcess ffmpeg;
        // One second at 10 frames a second gives ten small frames. The -y option lets a later call
        // overwrite a clip still lying at the same path, which -nostdin would otherwise turn into
        // a failure.
        ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-y"), QStringLiteral("-v"),
                QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                QStringLiteral("-i"), QStringLiteral("testsrc=size=64x48:rate=10"),
                QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-pix_fmt"),
                QStringLiteral("yuv420p"), path});
        EXPECT_TRUE(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0);
        return path;
    }

    // Members are destroyed in reverse order, so the trust setting goes before the server, and the
    // data root, declared first, goes last.
    TempDataRoot dataRoot;
    std::optional<MailServerPeer> server;
    CameraStatus slot {};
    std::atomic<bool> watchdog {false};
    bool holdsImage = true;
    bool fresh = true;
    // Red for the trigger image and blue for the newest frame, so the tests can tell which of the
    // two arrived in which place.
    QImage triggerImage = Solid(Qt::red);
    QImage newest = Solid(Qt::blue);
    QString clip;
    std::atomic<bool> clipOpen {false};
    bool clipFailed = false;
    QStringList logs;

private:
    std::mutex m_mutex;
    std::optional<ScopedEnv> m_trust;
};

TEST_F(AlertSendersIntegration, InlineImagesTriggerImageFirstThenNewestFrame)
{
    // With 1 the images are shown inside an HTML body, with 2 they are attached to a plain one,
    // with 3 the clip is attached, and with 0 these tests expect text alone.
    Set(QStringLiteral("email_attach"), 1u);
    auto mails = SendEmail();
    ASSERT_EQ(mails.size(), 1u) << Logs().join(u'\n').toStdString();
    EXPECT_EQ(mails[0].parsed[QStringLiteral("content_type")].toString(),
        QStringLiteral("multipart/related"));
    EXPECT_EQ(PartTypes(mails[0]),
        QStringList({QStringLiteral("text/html"), QStringLiteral("image/jpeg"),
            QStringLiteral("image/jpeg")}));
    const QJsonArray parts = mails[0].parsed[QStringLiteral("parts")].toArray();
    const QString body = Text(mails[0]);
    // The two image tags must name the content ids of the parts in the order in which the parts
    // are sent, or a mail program would show the wrong picture or none.
    EXPECT_TRUE(body.endsWith(QStringLiteral("<p><img src=\"cid:%1\"><p><img src=\"cid:%2\">")
                                  .arg(parts[1][QStringLiteral("content_id")].toString(),
                                      parts[2][QStringLiteral("content_id")].toString())))
        << body.toStdString();
    // The "%1" of the stored body is replaced by the sender and arrives as "Macro1".
    EXPECT_TRUE(body.startsWith(QStringLiteral("Motion on Macro1")));
    const QImage first = QImage::fromData(PartData(parts[1]));
    const QImage second = QImage::fromData(PartData(parts[2]));
    // JPEG is lossy, so the test asks for a strong red or blue rather than exactly 255.
    EXPECT_GT(qRed(first.pixel(16, 12)), 200);
    EXPECT_GT(qBlue(second.pixel(16, 12)), 200);
    // The first send has used up the trigger image, which is what the second send below depends
    // on.
    EXPECT_FALSE(fresh);
    EXPECT_EQ(LoadShared(slot.emailsSent), 1u);

    // Without a fresh trigger image only the newest frame goes.
    mails = SendEmail();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(PartTypes(mails[1]),
        QStringList({QStringLiteral("text/html"), QStringLiteral("image/jpeg")}));
    EXPECT_EQ(LoadShared(slot.emailsSent), 2u);
    EXPECT_TRUE(TempLeftovers().isEmpty()) << TempLeftovers().join(u' ').toStdString();
}

TEST_F(AlertSendersIntegration, ImagesAsAttachmentsAndTheClip)
{
    // The same two images as attachments: the mail becomes multipart/mixed and the body plain
    // text, since no image tags are needed.
    Set(QStringLiteral("email_attach"), 2u);
    auto mails = SendEmail();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].parsed[QStringLiteral("content_type")].toString(),
        QStringLiteral("multipart/mixed"));
    EXPECT_EQ(PartTypes(mails[0]),
        QStringList({QStringLiteral("text/plain"), QStringLiteral("image/jpeg"),
            QStringLiteral("image/jpeg")}));

    // The clip: sent once its writer has closed, moved away from its path.
    Set(QStringLiteral("email_attach"), 3u);
    holdsImage = false;
    clip = MakeClip();
    mails = SendEmail();
    ASSERT_EQ(mails.size(), 2u);
    ASSERT_EQ(PartTypes(mails[1]),
        QStringList({QStringLiteral("text/plain"), QStringLiteral("video/mp4")}));
    // The received bytes are written back to a file and read by ffprobe, which shows that the clip
    // arrived as a readable video and not merely with the right type.
    const QString received = dataRoot.file(QStringLiteral("received.mp4"));
    QFile out(received);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(PartData(mails[1].parsed[QStringLiteral("parts")].toArray()[1]));
    out.close();
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), received});
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    EXPECT_FALSE(QFile::exists(clip));

    // A failed writer, and one that never closes: the mail goes without it.
    for (bool failed : {true, false}) {
        // The first pass has a writer that failed but is closed, the second a healthy one that
        // stays open past the 400 ms wait. Each pass makes a new clip, so the missing attachment
        // cannot be put down to a missing file.
        clip = MakeClip();
        clipFailed = failed;
        clipOpen = !failed;
        mails = SendEmail();
        ASSERT_EQ(mails.back().parsed[QStringLiteral("parts")].toArray().size(), 1) << failed;
        EXPECT_EQ(PartTypes(mails.back()), QStringList({QStringLiteral("text/plain")}));
    }
    // One mail with images, one with the clip and two without it: a mail that had to drop its clip
    // still counts as sent.
    EXPECT_EQ(LoadShared(slot.emailsSent), 4u);
    EXPECT_TRUE(TempLeftovers().isEmpty()) << TempLeftovers().join(u' ').toStdString();
}

TEST_F(AlertSendersIntegration, WatchdogMailHasItsOwnTextsAndNoImages)
{
    // Image attachments and a custom subject are set on purpose, to show that a watchdog mail
    // follows neither.
    Set(QStringLiteral("email_attach"), 1u);
    Set(QStringLiteral("email_subject"), QStringLiteral("custom"));
    watchdog = true;
    const auto mails = SendEmail();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(PartTypes(mails[0]), QStringList({QStringLiteral("text/plain")}));
    EXPECT_EQ(
        mails[0].parsed[QStringLiteral("subject")].toString(), QStringLiteral("Zorv Kelm alert"));
    EXPECT_EQ(Text(mails[0]), QStringLiteral("Signal has been lost on camera Front door"));
    // The watchdog mail must not take the trigger image, so it is still there for a later motion
    // mail.
    EXPECT_TRUE(fresh);
}

TEST_F(AlertSendersIntegration, ScaleAndQualityShapeTheImages)
{
    Set(QStringLiteral("email_attach"), 2u);
    holdsImage = true;
    // Without a fresh trigger image only the newest frame is sent, so the one JPEG is always part
    // 1, after the text.
    fresh = false;
    newest = Noise(64, 48);
    struct Case {
        uint32_t scale, quality;
        QSize size;
    };
    // Half of 64x48 is 32x24. The first and last rows differ only in quality, 90 against 10, so
    // their sizes in bytes can be compared below.
    const Case cases[] = {{100, 90, {64, 48}}, {50, 90, {32, 24}}, {100, 10, {64, 48}}};
    std::vector<qsizetype> bytes;
    for (const Case& c : cases) {
        Set(QStringLiteral("emailscale"), c.scale);
        Set(QStringLiteral("emailquality"), c.quality);
        const auto mails = SendEmail();
        const QByteArray jpeg = PartData(mails.back().parsed[QStringLiteral("parts")].toArray()[1]);
        EXPECT_EQ(QImage::fromData(jpeg).size(), c.size) << c.scale;
        bytes.push_back(jpeg.size());
    }
    EXPECT_LT(bytes[2], bytes[0]);
}

TEST_F(AlertSendersIntegration, RecipientsSenderAndSubjectAsTheyReachTheServer)
{
    Set(QStringLiteral("email_attach"), 0u);
    // Semicolons and commas both separate addresses. Blanks around an address are trimmed and the
    // empty entry between the two commas is dropped, which leaves three recipients.
    Set(QStringLiteral("email_recipient"), QStringLiteral("a@x; b@x,, c@x "));
    // "%Y" becomes the current year. The "\\n" is a backslash and an n in the stored text, and it
    // reaches the subject as a blank.
    Set(QStringLiteral("email_subject"), QStringLiteral("Alarm %Y \u00fc\\nnext"));
    auto mails = SendEmail();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcptTos,
        QStringList({QStringLiteral("a@x"), QStringLiteral("b@x"), QStringLiteral("c@x")}));
    EXPECT_EQ(mails[0].mailFrom, QStringLiteral("cam@x.example"));
    EXPECT_EQ(
        mails[0].parsed[QStringLiteral("from_name")].toString(), QStringLiteral("Guard Desk "));
    EXPECT_EQ(mails[0].parsed[QStringLiteral("subject")].toString(),
        QStringLiteral("Alarm %1 \u00fc next").arg(QDate::currentDate().year()));
    // A real line break before "next" would end the subject header early.
    EXPECT_FALSE(mails[0].raw.contains("\nnext"));

    // Without angle brackets the whole value is the address and the display name stays empty.
    SetRegString(kRoot, QStringLiteral("server\\email\\Office"), QStringLiteral("cam@x.example"),
        QStringLiteral("from"));
    mails = SendEmail();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].parsed[QStringLiteral("from_name")].toString(), QString());
    EXPECT_EQ(mails[1].parsed[QStringLiteral("from_address")].toString(),
        QStringLiteral("cam@x.example"));
}

TEST_F(AlertSendersIntegration, TlsAndLoginFollowTheProfile)
{
    Set(QStringLiteral("email_attach"), 0u);
    StartServer(QStringLiteral("authtls"), QStringLiteral("cam"));
    // Has to follow StartServer, because the new server's port goes into the profile.
    SetProfile(QStringLiteral("Office"), true, QStringLiteral("cam"));
    auto mails = SendEmail();
    ASSERT_EQ(mails.size(), 1u) << Logs().join(u'\n').toStdString();
    EXPECT_TRUE(mails[0].tls);
    EXPECT_TRUE(mails[0].auth);

    // ssl against a server that offers no STARTTLS: nothing goes.
    StartServer(QStringLiteral("plain"));
    SetProfile(QStringLiteral("Office"), true);
    // The replaced server starts with no mails, so an empty list here means that this send
    // delivered nothing.
    EXPECT_TRUE(SendEmail().empty());
    EXPECT_TRUE(Logs().last().startsWith(
        AtPort(QStringLiteral("1 SMTP send failed: 127.0.0.1:{port}, TLS: "))))
        << Logs().last().toStdString();
    // Only the first send, over TLS with a login, was counted.
    EXPECT_EQ(LoadShared(slot.emailsSent), 1u);
}

TEST_F(AlertSendersIntegration, SmsGoesToTheGatewayAddress)
{
    StartServer(QStringLiteral("authtls"), QStringLiteral("cam"));
    SetProfile(QStringLiteral("Office"), true, QStringLiteral("cam"));
    Set(QStringLiteral("sms_to"), QStringLiteral("5551234"));
    Set(QStringLiteral("sms_gateway"), QStringLiteral("sms.example"));
    Set(QStringLiteral("sms_text"), QStringLiteral("Motion at front"));
    EXPECT_EQ(SmsAlertThread(Camera()), 0u);
    // From here the watchdog text takes the place of "sms_text", while the recipient stays the
    // same.
    watchdog = true;
    EXPECT_EQ(SmsAlertThread(Camera()), 0u);
    const auto mails = server->Messages();
    ASSERT_EQ(mails.size(), 2u) << Logs().join(u'\n').toStdString();
    // The address is "sms_to" and "sms_gateway" joined by an at sign.
    EXPECT_EQ(mails[0].rcptTos, QStringList({QStringLiteral("5551234@sms.example")}));
    EXPECT_EQ(
        mails[0].parsed[QStringLiteral("content_type")].toString(), QStringLiteral("text/plain"));
    EXPECT_EQ(Text(mails[0]), QStringLiteral("Motion at front"));
    EXPECT_EQ(
        mails[0].parsed[QStringLiteral("subject")].toString(), QStringLiteral("Zorv Kelm alert"));
    EXPECT_EQ(Text(mails[1]), QStringLiteral("Signal has been lost on camera Front door"));
    EXPECT_EQ(LoadShared(slot.smsSent), 2u);

    SetProfile(QStringLiteral("Office"), true, QStringLiteral("cam"), QStringLiteral("wrong"));
    EXPECT_EQ(SmsAlertThread(Camera()), 0u);
    // Exactly one line also shows that the two delivered messages logged nothing.
    ASSERT_EQ(Logs().size(), 1);
    EXPECT_TRUE(Logs()[0].startsWith(
        AtPort(QStringLiteral("1 SMTP send failed: 127.0.0.1:{port}, login: 535 "))))
        << Logs()[0].toStdString();
    EXPECT_EQ(LoadShared(slot.smsSent), 2u);
}

TEST_F(AlertSendersIntegration, FailuresLogTheirLineAndCountNothing)
{
    Set(QStringLiteral("email_attach"), 1u);
    struct Case {
        const char* what;
        // Gets the fixture and the camera, since some cases change stored settings or the server
        // and another changes only this camera's functions.
        std::function<void(AlertSendersIntegration&, AlertSenderCamera&)> arrange;
        QString emailPrefix;
        QString smsPrefix;
    };
    const Case cases[] = {
        {"no profile name",
            [](AlertSendersIntegration& t, AlertSenderCamera&) {
                t.Set(QStringLiteral("email_server"), QString());
                t.Set(QStringLiteral("sms_server"), QString());
            },
            QStringLiteral("1 Check Email alert server setting"),
            QStringLiteral("1 Check SMS alert server setting")},
        {"no profile key",
            [](AlertSendersIntegration& t, AlertSenderCamera&) {
                t.Set(QStringLiteral("email_server"), QStringLiteral("Gone"));
                t.Set(QStringLiteral("sms_server"), QStringLiteral("Gone"));
            },
            QStringLiteral("1 Check Email alert server setting"),
            QStringLiteral("1 Check SMS alert server setting")},
        {"no mail layer",
            [](AlertSendersIntegration&, AlertSenderCamera& c) {
                // An empty function stands for a mail layer that could not be created.
                c.makeMailer = [] { return MailSendFunction(); };
            },
            QStringLiteral("1 Create AOSMTP.Mail failed"),
            QStringLiteral("1 Create AOSMTP.Mail failed")},
        {"server stopped", [](AlertSendersIntegration& t, AlertSenderCamera&) { t.server->Stop(); },
            QStringLiteral("1 SMTP send failed: 127.0.0.1:{port}, connect: "),
            QStringLiteral("1 SMTP send failed: 127.0.0.1:{port}, connect: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the profile names and starts a new server, which is needed because a case may
        // have cleared the names. The logs and `fresh` are not covered by SetUp and are reset by
        // hand.
        SetUp();
        logs.clear();
        fresh = true;
        AlertSenderCamera camera = Camera();
        c.arrange(*this, camera);
        EmailAlertThread(camera);
        SmsAlertThread(camera);
        const QStringList lines = Logs();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines[0].startsWith(AtPort(c.emailPrefix))) << lines[0].toStdString();
        EXPECT_TRUE(lines[1].startsWith(AtPort(c.smsPrefix))) << lines[1].toStdString();
        EXPECT_TRUE(server->Messages().empty());
        EXPECT_TRUE(TempLeftovers().isEmpty());
    }
    // The counters are not reset between cases, so zero here holds for all of them together.
    EXPECT_EQ(LoadShared(slot.emailsSent), 0u);
    EXPECT_EQ(LoadShared(slot.smsSent), 0u);
    // The password is only ever stored encoded.
    QDirIterator it(dataRoot.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(kPassword.toUtf8())) << file.fileName().toStdString();
    }
}

// A failed send's line names the server, the step and the server's answer
// (or libcurl's message and number where the server gave none).
TEST_F(AlertSendersIntegration, FailureLinesNameServerStepAndAnswer)
{
    Set(QStringLiteral("email_attach"), 0u);
    const struct {
        const char* what;
        const char* mode;
        // Empty means no account on the server and no login in the profile.
        const char* user; // the server's account and the profile's login
        QString password; // the profile's
        bool ssl;
        bool stop;
        QString prefix; // after "1 SMTP send failed: 127.0.0.1:{port}, "
        // libcurl's error number in brackets: 7 is a connection that could not be made, 60 a
        // certificate that could not be verified. An empty suffix matches whatever the line ends
        // with.
        QString suffix;
    } cases[] = {
        {"452 at RCPT", "rcpt452", "", kPassword, false, false,
            QStringLiteral("RCPT TO: 452 4.5.3 Too many recipients"), QString()},
        {"550 at RCPT", "rcpt550", "", kPassword, false, false,
            QStringLiteral("RCPT TO: 550 5.1.1 No such mailbox"), QString()},
        {"login refused", "plain", "cam", QStringLiteral("wrong"), false, false,
            QStringLiteral("login: 535 "), QString()},
        {"port closed", "plain", "", kPassword, false, true, QStringLiteral("connect: "),
            QStringLiteral(" (7)")},
        {"certificate refused", "starttls", "", kPassword, true, false, QStringLiteral("TLS: "),
            QStringLiteral(" (60)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartServer(QString::fromLatin1(c.mode), QString::fromLatin1(c.user));
        SetProfile(QStringLiteral("Office"), c.ssl, QString::fromLatin1(c.user), c.password);
        if (c.stop)
            server->Stop();
        // Points the trust setting at the system's certificates, which do not vouch for the peer's
        // own. It must come after StartServer, which sets the same variable, and it ends with each
        // pass, before the next server starts.
        std::optional<ScopedEnv> untrusted;
        if (c.ssl)
            untrusted.emplace("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
        logs.clear();
        EmailAlertThread(Camera());
        const QStringList lines = Logs();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(
            AtPort(QStringLiteral("1 SMTP send failed: 127.0.0.1:{port}, ")) + c.prefix))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(c.suffix)) << lines[0].toStdString();
        // "wrong" is the password of the refused login, and it must not show up in the log.
        EXPECT_FALSE(lines[0].contains(QStringLiteral("wrong")));
        EXPECT_TRUE(server->Messages().empty());
    }
    EXPECT_EQ(LoadShared(slot.emailsSent), 0u);
}

// The same failure again is not logged again; another one is, and so is the
// same one after a message went.
TEST_F(AlertSendersIntegration, FailureLogsOncePerChange)
{
    Set(QStringLiteral("email_attach"), 0u);
    // All four servers run at the same time, so their ports differ and each log line can be traced
    // to its server.
    MailServerPeer peers[] = {MailServerPeer(QStringLiteral("rcpt452")),
        MailServerPeer(QStringLiteral("rcpt550")), MailServerPeer(QStringLiteral("plain")),
        MailServerPeer(QStringLiteral("plain"))};
    for (MailServerPeer& peer : peers)
        ASSERT_TRUE(peer.Start()) << peer.Error().toStdString();
    const uint16_t refusing452 = peers[0].Port();
    const uint16_t refusing550 = peers[1].Port();
    MailServerPeer& delivering = peers[2];
    // libcurl's message for a closed port tells how long it tried: the same
    // failure all the same.
    const uint16_t closed = peers[3].Port();
    // The port is read while the server runs and is then closed, which gives a number that refuses
    // connections.
    peers[3].Stop();
    const AlertSenderCamera camera = Camera();
    // Only the profile's port changes between sends; the same camera is used throughout.
    const auto sendTo = [&](uint16_t port) {
        SetRegDword(kRoot, QStringLiteral("server\\email\\Office"), QStringLiteral("port"), port);
        EmailAlertThread(camera);
    };
    // The 452 logs once and its repeat is silent, and the same goes for the 550. The delivery then
    // clears the memory, so the next 550 logs again. The closed port logs once and its repeat is
    // silent. That makes four lines from eight sends.
    for (uint16_t port : {refusing452, refusing452, refusing550, refusing550, delivering.Port(),
             refusing550, closed, closed})
        sendTo(port);
    const QString line = QStringLiteral("1 SMTP send failed: 127.0.0.1:%1, RCPT TO: %2");
    QStringList lines = Logs();
    ASSERT_EQ(lines.size(), 4) << lines.join(u'\n').toStdString();
    // The connect line is taken off and checked by its start alone, because the rest of its text
    // varies. The three that remain can then be compared in full.
    EXPECT_TRUE(lines.takeLast().startsWith(
        QStringLiteral("1 SMTP send failed: 127.0.0.1:%1, connect: ").arg(closed)));
    EXPECT_EQ(lines,
        QStringList({line.arg(refusing452).arg(QStringLiteral("452 4.5.3 Too many recipients")),
            line.arg(refusing550).arg(QStringLiteral("550 5.1.1 No such mailbox")),
            line.arg(refusing550).arg(QStringLiteral("550 5.1.1 No such mailbox"))}));
    EXPECT_EQ(delivering.Messages().size(), 1u);
    EXPECT_EQ(LoadShared(slot.emailsSent), 1u);
}

TEST_F(AlertSendersIntegration, SilentServerEndsWithinTheBound)
{
    Set(QStringLiteral("email_attach"), 0u);
    StartServer(QStringLiteral("silent"));
    SetProfile(QStringLiteral("Office"), false);
    AlertSenderCamera camera = Camera();
    // Much shorter bounds than the defaults, so that the silent server is given up soon. The 20
    // seconds below leave ample room for a slow machine.
    camera.limits = zk::SmtpLimits {1000, 1500, 3000};
    const auto start = std::chrono::steady_clock::now();
    EmailAlertThread(camera);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A time-out at the greeting.
    const QStringList lines = Logs();
    ASSERT_EQ(lines.size(), 1);
    // The step is still named "connect", because the server's greeting has not come. The 28 at the
    // end is libcurl's number for a time-out.
    EXPECT_TRUE(lines[0].startsWith(
        AtPort(QStringLiteral("1 SMTP send failed: 127.0.0.1:{port}, connect: "))))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" (28)"))) << lines[0].toStdString();
}

// A send to a server that never greets, with the default bounds (a minute
// of silence): the camera's stop, set a moment in, ends it within a couple
// of seconds instead of holding the stop for the whole bound.
TEST_F(AlertSendersIntegration, AStopEndsASendToASilentServer)
{
    Set(QStringLiteral("email_attach"), 0u);
    StartServer(QStringLiteral("silent"));
    SetProfile(QStringLiteral("Office"), false);
    AlertSenderCamera camera = Camera();
    // Shared with the camera's copy, so setting it here is seen by the running send.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    camera.stop = stop;
    std::atomic<bool> ended {false};
    std::thread sender([&] {
        EmailAlertThread(camera);
        ended = true;
    });
    // Gives the send time to reach the silent server; a stop set at once might be noticed before
    // there was any wait to break off.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A plain EXPECT, as are the checks up to the join: leaving the test early with the thread not
    // yet joined would end the whole program.
    EXPECT_FALSE(ended) << "the silent server did not hold the send";
    const auto stopped = std::chrono::steady_clock::now();
    stop->store(true);
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 5000)) << "the stop did not end the send";
    // The thread uses the test's locals by reference, so it has to end before they go out of
    // scope.
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
}

TEST_F(AlertSendersIntegration, AlertThreadSendsOneMailPerBreak)
{
    Set(QStringLiteral("email_attach"), 1u);
    zk::TestClock clock {0};
    // The slot stays armed and triggered for the whole test, so the break is the only thing that
    // limits the number of mails.
    StoreShared(slot.scheduleProfile, 1u);
    StoreShared(slot.triggered, uint8_t(1));
    AltThreadLink link;
    link.clock = &clock;
    link.root = kRoot;
    link.name = kCamera;
    link.shortName = QStringLiteral("front");
    link.slot = &slot;
    link.running = [] { return true; };
    link.paused = [] { return false; };
    link.repaint = [] {};
    // `mine` is a local, but its functions capture the fixture, so the copies stay valid after
    // this returns. The clip functions are left out, as "email_attach" is 1.
    link.fillSenderCamera = [this](AlertSenderCamera& c) {
        const AlertSenderCamera mine = Camera();
        c.holdsTriggerImage = mine.holdsTriggerImage;
        c.takeFreshTriggerImage = mine.takeFreshTriggerImage;
        c.newestFrame = mine.newestFrame;
        c.log = mine.log;
    };
    AlertSettings settings;
    settings.email = true;
    // A tenth of a minute is 6000 ms, the step by which the clock is advanced after each round.
    settings.emailBreakTime = 1; // a tenth of a minute
    AltThread alt(link, settings);
    for (int round = 1; round <= 2; ++round) {
        alt.Tick(clock.NowMs32());
        // Waits in real time, since the mail travels over a real connection while the test clock
        // stands still.
        ASSERT_TRUE(WaitUntil([&] { return alt.SenderFinished(AlertSender::Email); }, 60000));
        alt.Tick(clock.NowMs32()); // reaps it; the break holds the next one back
        EXPECT_EQ(server->Messages().size(), size_t(round)) << Logs().join(u'\n').toStdString();
        // Moves on by exactly one break, so the first tick of the next round may send again.
        clock.Advance(6000);
    }
    EXPECT_EQ(LoadShared(slot.emailsSent), 2u);
    // Text, trigger image and newest frame: the first mail still found a fresh trigger image.
    EXPECT_EQ(PartTypes(server->Messages()[0]).size(), 3);
}

} // namespace
