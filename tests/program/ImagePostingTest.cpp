// The real program posting still images of a real camera (the ffmpeg Motion
// JPEG peer, red over blue) every second: into a folder as a ring of three
// files with the newest as number 000, and with the Startup folder copied
// there at the start; then to an FTP server, where the Startup folder goes at
// the start and the Shutdown folder at the program's close. A name template
// naming "../" paths still posts into the folder, locally and on the server.
#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/FtpServer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

namespace zk::test::image_posting_cases {
namespace {

// Key path below kRegistryRoot. The middle part must match the name given to AddRedOverBlueCamera,
// and the expected file names such as cam.jpg follow it too, so renaming the camera means changing
// all three.
const QString kWebCam = QStringLiteral("Cameras\\cam\\WebCam");

// Shared setup for the posting tests. Each test adds the camera, writes its settings and then
// calls Start, so the program finds them in place from its first moment. Files are examined in
// detail after Terminate, when no further picture can replace the one being read.
class ProgramImagePostingIntegration : public ProgramFixture {
protected:
    // Posting every second whatever the schedule, live at once.
    void TimedPosting()
    {
        for (const auto& [name, value] : std::vector<std::pair<const char*, DWORD>> {
                 {"enable", 1}, {"timed", 1}, {"rate", 1}, {"usetimer", 0}, {"poststart", 1}})
            SetRegDword(kRegistryRoot, kWebCam, QString::fromLatin1(name), value);
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
        // The camera's own size, so that its first picture does not restart
        // it (a restart during the Startup posting cancels it, and the next
        // start sends the folder again).
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("xres"), 320);
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("yres"), 240);
    }
    // Creates the missing parent folders first, since QFile does not. The local QFile closes on
    // return, so the text is on disk before a later Start.
    void PutFile(const QString& relative, const QByteArray& text)
    {
        const QString path = m_root.file(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        // A failed ASSERT leaves only this helper: the test is marked failed but carries on in the
        // caller.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Samples the middle column at a quarter and three quarters of the height, well away from the
    // border between the colours. At 320x240 that is (160, 60) for red and (160, 180) for blue.
    // The limit of 200 instead of 255 leaves room for JPEG loss.
    static void ExpectRedOverBlue(const QString& path)
    {
        SCOPED_TRACE(path.toStdString());
        const QImage picture(path);
        // Fatal, because a null image has no pixels to sample below.
        ASSERT_FALSE(picture.isNull()) << "does not decode";
        EXPECT_GT(qRed(picture.pixel(picture.width() / 2, picture.height() / 4)), 200);
        EXPECT_GT(qBlue(picture.pixel(picture.width() / 2, picture.height() * 3 / 4)), 200);
    }
};

TEST_F(ProgramImagePostingIntegration, FolderRingOfTheLiveImageAndTheStartupFolder)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    TimedPosting();
    // A folder of its own: the web root gets the shipped pages at start.
    const QString www = m_root.file(QStringLiteral("posted"));
    QDir().mkpath(www);
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("target_file"), 1);
    SetRegString(kRegistryRoot, kWebCam, www, QStringLiteral("folder"));
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("ring"), 1);
    // Three files give the numbers 000 to 002, which the names in the ring list below must match.
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("ringisze"), 3);
    PutFile(QStringLiteral("Cameras/cam/Startup/index.html"), "<p>up</p>");

    Start();
    const QStringList ring = {"cam_000.jpg", "cam_001.jpg", "cam_002.jpg"};
    // Reads the folder afresh at each call. Hidden files are included so that a leftover temporary
    // file with a dot name shows up too, and sorting by name allows comparison with a fixed list.
    const auto files = [&] { return QDir(www).entryList(QDir::Files | QDir::Hidden, QDir::Name); };
    EXPECT_TRUE(
        WaitUntil([&] { return QDir(www).entryList(ring, QDir::Files).size() == 3; }, 60000))
        << files().join(u' ').toStdString();
    // Closing the program first keeps the ring still: with a post every second, files could
    // otherwise change between the checks below.
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    // The ring and the Startup copy, nothing half-written left.
    EXPECT_EQ(files(), QStringList({"cam_000.jpg", "cam_001.jpg", "cam_002.jpg", "index.html"}));
    for (const QString& name : ring)
        ExpectRedOverBlue(www + u'/' + name);
    // The newest is number 000.
    EXPECT_GE(QFileInfo(www + QStringLiteral("/cam_000.jpg")).lastModified(),
        QFileInfo(www + QStringLiteral("/cam_002.jpg")).lastModified());
    // The fallback 99 makes a missing value fail instead of passing as 0.
    EXPECT_EQ(GetRegDword(kRegistryRoot, kWebCam, QStringLiteral("ringpos"), 99), 0u);
    QFile copy(www + QStringLiteral("/index.html"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("<p>up</p>"));
}

TEST_F(ProgramImagePostingIntegration, FtpGetsTheImagesTheStartupAndAtTheCloseTheShutdownFolder)
{
    // Profiles have no port: the server must be on the FTP port itself.
    const QString ftpRoot = m_root.file(QStringLiteral("ftp"));
    QDir().mkpath(ftpRoot + QStringLiteral("/web/cams"));
    // Contains characters that have a meaning in URLs (@ : / #), so a login that mishandles them
    // fails. It is also unusual enough to search for in the logs at the end.
    const QString password = QStringLiteral("p@:/w#rd");
    // Declared in the test body so that it outlives Terminate: the Shutdown folder is uploaded
    // while the program closes and needs a server still listening.
    FtpServer server(ftpRoot, m_root.file(QStringLiteral("ftp.log")),
        {{QStringLiteral("u"), password, QStringLiteral("elradfmw")}}, 0, 21);
    if (!server.Start())
        GTEST_SKIP() << "port 21 on loopback is not available";

    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    TimedPosting();
    // The last part of this key is the profile's name, which the camera's "ftpserver" value refers
    // to.
    const QString profile = QStringLiteral("server\\ftp\\web");
    SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("u"), QStringLiteral("user"));
    SetRegString(kRegistryRoot, profile, Base64Encode(password), QStringLiteral("password"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("/web"), QStringLiteral("folder"));
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("target_ftp"), 1);
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("web"), QStringLiteral("ftpserver"));
    // Joined to the profile's folder: "/web" and "cams" give /web/cams, the directory created
    // above.
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("cams"), QStringLiteral("ftpfolder"));
    PutFile(QStringLiteral("Cameras/cam/Startup/hello.txt"), "hello");
    PutFile(QStringLiteral("Cameras/cam/Shutdown/bye.txt"), "bye");

    Start();
    const QString served = ftpRoot + QStringLiteral("/web/cams/");
    // Waits for both files, so the test does not depend on whether the picture or the Startup
    // folder arrives first.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return QFileInfo::exists(served + QStringLiteral("cam.jpg"))
                && QFileInfo::exists(served + QStringLiteral("hello.txt"));
        },
        60000));
    // Has to come before Terminate, as the file is expected to exist afterwards.
    EXPECT_FALSE(QFileInfo::exists(served + QStringLiteral("bye.txt")));
    // The close includes an upload here, hence a larger limit than the default.
    const ProgramResult end = Terminate(40000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    ExpectRedOverBlue(served + QStringLiteral("cam.jpg"));
    QFile bye(served + QStringLiteral("bye.txt"));
    ASSERT_TRUE(bye.open(QIODevice::ReadOnly)) << "no Shutdown posting at the close";
    EXPECT_EQ(bye.readAll(), QByteArray("bye"));
    // Counting the STOR commands shows what the files cannot: a second upload of hello.txt would
    // overwrite the first and leave the same result on disk. One match means the Startup folder
    // went out once.
    const QStringList stored = server.Wire({QStringLiteral("STOR")});
    EXPECT_EQ(stored.filter(QStringLiteral("hello.txt")).size(), 1);
    EXPECT_FALSE(end.errorOutput.contains(password));
    EXPECT_FALSE(LogText().contains(password));
}

TEST_F(ProgramImagePostingIntegration, UpwardTemplateStillPostsIntoTheFolder)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    TimedPosting();
    // One level below "site", so a name that climbed out with "../" would land in a folder that is
    // otherwise without files and can be checked for being empty.
    const QString www = m_root.file(QStringLiteral("site/posted"));
    QDir().mkpath(www);
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("target_file"), 1);
    SetRegString(kRegistryRoot, kWebCam, www, QStringLiteral("folder"));
    // With &CAM replaced by the camera's name and the "../" without effect, the picture is
    // expected as cam.jpg inside the folder.
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("../&CAM"), QStringLiteral("filename"));

    Start();
    EXPECT_TRUE(
        WaitUntil([&] { return QFileInfo::exists(www + QStringLiteral("/cam.jpg")); }, 60000))
        << QDir(www).entryList(QDir::Files).join(u' ').toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    ExpectRedOverBlue(www + QStringLiteral("/cam.jpg"));
    EXPECT_EQ(QDir(m_root.file(QStringLiteral("site"))).entryList(QDir::Files), QStringList());
}

TEST_F(ProgramImagePostingIntegration, UpwardTemplateStillPostsIntoTheServersFolder)
{
    const QString ftpRoot = m_root.file(QStringLiteral("ftp"));
    QDir().mkpath(ftpRoot + QStringLiteral("/web/cams"));
    FtpServer server(ftpRoot, m_root.file(QStringLiteral("ftp.log")),
        {{QStringLiteral("u"), QStringLiteral("pw"), QStringLiteral("elradfmw")}}, 0, 21);
    if (!server.Start())
        GTEST_SKIP() << "port 21 on loopback is not available";

    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    TimedPosting();
    const QString profile = QStringLiteral("server\\ftp\\web");
    SetRegString(kRegistryRoot, profile, QStringLiteral("127.0.0.1"), QStringLiteral("server"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("u"), QStringLiteral("user"));
    SetRegString(
        kRegistryRoot, profile, Base64Encode(QStringLiteral("pw")), QStringLiteral("password"));
    SetRegString(kRegistryRoot, profile, QStringLiteral("/web"), QStringLiteral("folder"));
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("target_ftp"), 1);
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("web"), QStringLiteral("ftpserver"));
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("cams"), QStringLiteral("ftpfolder"));
    // Two levels up from /web/cams is the server's root. Followed literally, the picture would
    // become /up.jpg, or /web/up.jpg if only one step were dropped; both places are checked at the
    // end.
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("../../up"), QStringLiteral("filename"));

    Start();
    const QString served = ftpRoot + QStringLiteral("/web/cams/up.jpg");
    EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(served); }, 60000));
    const ProgramResult end = Terminate(40000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    ExpectRedOverBlue(served);
    EXPECT_FALSE(QFileInfo::exists(ftpRoot + QStringLiteral("/up.jpg")));
    EXPECT_FALSE(QFileInfo::exists(ftpRoot + QStringLiteral("/web/up.jpg")));
}

} // namespace
} // namespace zk::test::image_posting_cases
