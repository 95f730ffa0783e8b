// The Post and Webcast pages set up a camera of the real program: the pages
// are driven here (offscreen) on the camera sheet and its OK writes the
// program's store; the program then starts with the camera. Posting: a ring
// of three images of the chosen size in a folder and, when the FTP port can
// be had on loopback, on pyftpdlib. Webcast: ffprobe reads an ASF stream
// with Windows Media Video 8 from the pull port, and a client from an
// excluded address is refused.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "dialogs/CCamWebCam.h"
#include "dialogs/CCamWebcast.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CPlaceholderPage.h"
#include "tests/peers/FtpServer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace zk::test::web_cam_pages_cases {
namespace {

// The tests also spell this name out in the literal store key "Cameras\\cam", so the two have to
// change together.
const QString kCamera = QStringLiteral("cam");

// What a client bound to `from` gets from the webcast at `port` up to the
// end of the answer's head (waiting up to 10 s for each part); `closed` tells
// whether the server closed the connection.
QByteArray AskFrom(const char* from, int port, bool& closed)
{
    // Set before the early returns, so a failed bind or connect reports an open connection along
    // with its error text.
    closed = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return "bind failed";
    }
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return "connect failed";
    }
    // The length passed to send leaves out the literal's closing NUL. MSG_NOSIGNAL matters because
    // the server may already have hung up on an excluded client: a SIGPIPE would end the whole
    // test process.
    static const char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
    ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    timeval wait {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    QByteArray answer;
    char buffer[4096];
    ssize_t got = 0;
    // The head's end is tested before each recv, so once it has arrived nothing more is read and
    // `got` keeps its last positive value: a running stream leaves `closed` false. A time-out
    // gives -1 with an errno other than ECONNRESET, which also counts as not closed.
    while (!answer.contains("\r\n\r\n") && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, qsizetype(got));
    // An end, or a reset for the request the server never read.
    closed = got == 0 || (got < 0 && errno == ECONNRESET);
    ::close(fd);
    return answer;
}

// Each test writes the camera to the store, then calls OpenSheet, sets the page's services,
// creates the sheet, works the controls and calls RunOk. Only then does it call Start, so that the
// program finds the finished settings. RunOk destroys the sheet, so m_post and m_cast are for use
// before it.
class ProgramWebCamPagesIntegration : public ProgramFixture {
protected:
    // The camera sheet with the Post and Webcast pages (the others write
    // nothing), created as the program creates it.
    void OpenSheet()
    {
        m_request = CameraSheetRequest();
        m_request.keyName = m_request.newName = kCamera;
        m_request.shortName = kCamera;
        // A null return leaves the page to the sheet, which makes the real one; every other index
        // gets a placeholder carrying the caption and class name of the page it stands for.
        m_sheet = std::make_unique<CCameraProps>(
            m_request, [](int index, const CCameraProps::PageInfo& info) -> CAppPropertyPage* {
                if (index == CCameraProps::kPostPage || index == CCameraProps::kWebcastPage)
                    return nullptr;
                auto* page = new CPlaceholderPage(0, QString::fromUtf8(info.caption), {});
                page->setObjectName(QString::fromUtf8(info.className));
                return page;
            });
        // These casts are unchecked: they hold only while the callback above returns null for both
        // indexes, since a placeholder here would be used as the wrong class.
        m_post = static_cast<CCamWebCam*>(m_sheet->Page(CCameraProps::kPostPage));
        m_cast = static_cast<CCamWebcast*>(m_sheet->Page(CCameraProps::kWebcastPage));
    }
    void RunOk()
    {
        // exec() blocks, so the click on OK is queued first and runs from the event loop that
        // exec() starts.
        QTimer::singleShot(0, qApp, [this] { m_sheet->OkButton()->click(); });
        ASSERT_EQ(m_sheet->exec(), CCameraProps::kIdOk);
        m_sheet.reset();
    }
    // Finds a control by its numeric id, which the pages carry as the object name in decimal. A
    // missing control or a wrong type records a failure and returns null; ASSERT_NE cannot be used
    // here, as it needs a function returning void.
    template <typename T> T* Control(QWidget* page, int id)
    {
        T* control = page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    // setText alone does not emit editingFinished. The focus-out event plays the user tabbing on
    // to the next field, which is when a line edit reports its text as finished.
    static void Type(QLineEdit* edit, const QString& text)
    {
        edit->setText(text);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(edit, &out);
    }
    // Clicks only when the state differs, so that handlers of clicked() run as for a user;
    // setChecked would not emit that signal.
    static void Tick(QCheckBox* box, bool on)
    {
        if (box->isChecked() != on)
            box->click();
    }

    // Declared before m_sheet and so destroyed after it.
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamWebCam* m_post = nullptr;
    CCamWebcast* m_cast = nullptr;
};

TEST_F(ProgramWebCamPagesIntegration, PostingSetOnThePageWritesARingOfTheChosenSize)
{
    ASSERT_TRUE(AddRedOverBlueCamera(kCamera));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    // The camera is 320 x 240 while the page asks for 160x120, so the sizes checked at the end
    // show that the posted images were scaled.
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("yres"), 240);
    const QString www = m_root.file(QStringLiteral("posted"));
    QDir().mkpath(www);

    // The FTP port itself on loopback, when it can be had.
    const QString ftpRoot = m_root.file(QStringLiteral("ftp"));
    QDir().mkpath(ftpRoot + QStringLiteral("/web/cams"));
    FtpServer server(ftpRoot, m_root.file(QStringLiteral("ftp.log")),
        {{QStringLiteral("u"), QStringLiteral("pw"), QStringLiteral("elradfmw")}}, 0, 21);
    // Port 21 is below 1024 and often needs privileges, or may be taken. A failed start is no test
    // failure: `ftp` then leaves out the FTP steps and the folder target is tested alone.
    const bool ftp = server.Start();
    const QString profile = QStringLiteral("server\\ftp\\web");
    // SetRegString takes the value before the value's name, the reverse of SetRegDword above.
    // Swapped arguments would still compile, both being strings.
    SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("u"), QStringLiteral("user"));
    SetRegString(
        kRegistryRoot, profile, Base64Encode(QStringLiteral("pw")), QStringLiteral("password"));
    // The profile's folder and the page's folder add up: "/web" and "cams" give /web/cams, the
    // directory made under the FTP root above.
    SetRegString(kRegistryRoot, profile, QStringLiteral("/web"), QStringLiteral("folder"));

    OpenSheet();
    CCamWebCam::Services services;
    // Answers the Browse button with the test's folder, so no dialog waits for a user.
    services.pickFolder = [www](QWidget*, const QString&) { return std::optional<QString>(www); };
    m_post->SetServices(services);
    m_sheet->CreateSheet();
    ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kPostPage));
    using W = CCamWebCam;
    Tick(Control<QCheckBox>(m_post, W::kEnableId), true);
    Type(Control<QLineEdit>(m_post, W::kQualityId), QStringLiteral("80"));
    Type(Control<QComboBox>(m_post, W::kSizeId)->lineEdit(), QStringLiteral("160x120"));
    Type(Control<QLineEdit>(m_post, W::kFileNameId), QStringLiteral("snap"));
    Tick(Control<QCheckBox>(m_post, W::kRingId), true);
    Type(Control<QLineEdit>(m_post, W::kRingSizeId), QStringLiteral("3"));
    Type(Control<QLineEdit>(m_post, W::kRateId), QStringLiteral("1"));
    Tick(Control<QCheckBox>(m_post, W::kUseTimerId), false);
    Tick(Control<QCheckBox>(m_post, W::kTargetFileId), true);
    Control<QPushButton>(m_post, W::kBrowseId)->click();
    if (ftp) {
        Tick(Control<QCheckBox>(m_post, W::kTargetFtpId), true);
        // The server list shows the last part of the profile's key, server\ftp\web.
        EXPECT_EQ(Control<QComboBox>(m_post, W::kServerId)->currentText(), QStringLiteral("web"));
        Type(Control<QLineEdit>(m_post, W::kFtpFolderId), QStringLiteral("cams"));
    }
    RunOk();

    Start();
    const QStringList ring = {"snap_000.jpg", "snap_001.jpg", "snap_002.jpg"};
    // The ring's names serve as the filter, so a count of 3 means that each of them exists,
    // whatever else is in the folder.
    EXPECT_TRUE(
        WaitUntil([&] { return QDir(www).entryList(ring, QDir::Files).size() == 3; }, 60000))
        << QDir(www).entryList(QDir::Files).join(u' ').toStdString();
    const QString served = ftpRoot + QStringLiteral("/web/cams/");
    if (ftp) {
        EXPECT_TRUE(WaitUntil(
            [&] { return QFileInfo::exists(served + QStringLiteral("snap_000.jpg")); }, 60000));
    }
    const ProgramResult end = Terminate(40000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // Sizes are read only after the program has ended, when no image can be half rewritten by the
    // next turn of the ring.
    for (const QString& name : ring)
        EXPECT_EQ(QImage(www + u'/' + name).size(), QSize(160, 120)) << name.toStdString();
    if (ftp)
        EXPECT_EQ(QImage(served + QStringLiteral("snap_000.jpg")).size(), QSize(160, 120));
    else
        std::printf("FTP port 21 on loopback not available: folder target only\n");
}

TEST_F(ProgramWebCamPagesIntegration, TheWebcastSetOnThePageIsServedAndAnExcludedClientRefused)
{
    ASSERT_TRUE(AddRedOverBlueCamera(kCamera));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("yres"), 240);
    const int port = FreeLoopbackPort();

    OpenSheet();
    CCamWebcast::Services services;
    int formatRuns = 0;
    // Stands in for the format dialog: it picks the codec, returns true as a confirmed dialog
    // would, and counts its runs.
    services.editFormat = [&formatRuns](QWidget*, WmFormatValues& values) {
        ++formatRuns;
        values.videoCodec = 1; // Windows Media Video V8
        return true;
    };
    services.cameraPorts = [] { return std::vector<int>(); };
    m_cast->SetServices(services);
    m_sheet->CreateSheet();
    ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kWebcastPage));
    using W = CCamWebcast;
    // Clicked directly and not through Tick, which does nothing to a box already ticked: this
    // click has to be what runs the format callback, exactly once.
    Control<QCheckBox>(m_cast, W::kWmEnableId)->click();
    EXPECT_EQ(formatRuns, 1);
    ASSERT_TRUE(Control<QCheckBox>(m_cast, W::kWmEnableId)->isChecked());
    Type(Control<QLineEdit>(m_cast, W::kPortId), QString::number(port));
    Tick(Control<QCheckBox>(m_cast, W::kIpLimitId), true);
    Type(Control<QLineEdit>(m_cast, W::kIpListId), QStringLiteral("-127.0.0.2"));
    RunOk();

    Start();
    QJsonObject probed;
    // The program may not be serving yet, so ffprobe is run afresh until it reports a stream. Its
    // two limits are in microseconds: 10 s for a read or write, 1 s for analysing.
    const bool served = WaitUntil(
        [&] {
            QProcess probe;
            probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-rw_timeout"),
                    QStringLiteral("10000000"), QStringLiteral("-analyzeduration"),
                    QStringLiteral("1000000"), QStringLiteral("-show_format"),
                    QStringLiteral("-show_streams"), QStringLiteral("-of"), QStringLiteral("json"),
                    QStringLiteral("http://127.0.0.1:%1/").arg(port)});
            if (!probe.waitForFinished(40000)) {
                // The killed process is waited for, so that the QProcess is not destroyed while
                // its child still runs.
                probe.kill();
                probe.waitForFinished(5000);
                return false;
            }
            // Output that is no valid JSON gives an empty object, hence no streams and another
            // try.
            probed = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
            return !probed.value(QStringLiteral("streams")).toArray().isEmpty();
        },
        90000, 500);
    ASSERT_TRUE(served);
    EXPECT_EQ(
        probed.value(QStringLiteral("format")).toObject().value(QStringLiteral("format_name")),
        QStringLiteral("asf"));
    // wmv2 is ffmpeg's name for Windows Media Video 8, the codec chosen in editFormat.
    EXPECT_EQ(probed.value(QStringLiteral("streams"))
                  .toArray()[0]
                  .toObject()
                  .value(QStringLiteral("codec_name"))
                  .toString(),
        QStringLiteral("wmv2"));

    // The excluded address is closed on without a byte; another one gets
    // the stream.
    bool closed = false;
    // Comparing with an empty array also catches AskFrom's own "bind failed" and "connect failed"
    // texts, which would otherwise pass for a refusal.
    const QByteArray refused = AskFrom("127.0.0.2", port, closed);
    EXPECT_EQ(refused, QByteArray()) << refused.left(200).toStdString();
    EXPECT_TRUE(closed);
    const QByteArray admitted = AskFrom("127.0.0.3", port, closed);
    EXPECT_TRUE(admitted.startsWith("HTTP/1.")) << admitted.left(200).toStdString();
    EXPECT_FALSE(closed);

    const ProgramResult end = Terminate(40000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::web_cam_pages_cases
