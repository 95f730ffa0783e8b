// The real program started headless (no display), with network cameras
// written into its store the way the camera dialogs write them. Every camera
// streams at another size than the stored one, as nearly every real camera
// does, so each first connects at 640 x 480 and must restart at its stream's
// size by itself.
#include "app/RegistryHelpers.h"
#include "platform/process/Library.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>

#include <algorithm>

namespace zk::test::service_mode_cases {
namespace {

const QString kName = QStringLiteral("cam");

QSize JpegSize(const QByteArray& bytes)
{
    QImage image;
    if (!image.loadFromData(bytes, "JPG"))
        return {};
    return image.size();
}

class ProgramServiceIntegration : public ProgramFixture {
protected:
    // Polls "/image/<name>.jpg" until a JPEG of `size` comes; the milliseconds
    // since `since` when it did, -1 when none came within `timeoutMs`.
    qint64 WaitForPicture(
        const QString& name, QSize size, const QElapsedTimer& since, int timeoutMs = 30000)
    {
        while (since.elapsed() < timeoutMs) {
            const HttpAnswer answer = Fetch(QStringLiteral("/image/%1.jpg").arg(name), 12);
            if (answer.status == 200 && JpegSize(answer.body) == size)
                return since.elapsed();
            QThread::msleep(100);
        }
        return -1;
    }

    // A 10 fps camera of `size` configured and the program started; the
    // milliseconds from the start to the camera's first picture of that size
    // (-1: none came).
    qint64 StartWithCamera(QSize size)
    {
        PeerProcess* camera = StartMjpegCamera({size, 10});
        if (!camera)
            return -1;
        AddNetworkCamera(kName, camera->port(), 10);
        QElapsedTimer sinceStart;
        sinceStart.start();
        Start();
        return WaitForPicture(kName, size, sinceStart);
    }

    QStringList IpcEntries() const
    {
        return QDir(m_root.file(QStringLiteral("ipc")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
};

TEST_F(ProgramServiceIntegration, CameraOfAnotherSizeStreamsAtItsSizeUntilSigterm)
{
    const qint64 firstPictureMs = StartWithCamera(QSize(1280, 720));
    ASSERT_GE(firstPictureMs, 0) << "no 1280 x 720 picture";
    EXPECT_LE(firstPictureMs, 10000);
    const QString key = QStringLiteral("Cameras\\") + kName;
    EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 0), 1280u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 0), 720u);

    // The camera's rate, less 10 %, over three seconds.
    const ReaderReport stream = ReadMjpeg(QStringLiteral("/mjpg/") + kName, 1, 3);
    ASSERT_EQ(stream.status, std::vector<int> {200});
    EXPECT_GE(stream.pictures[0], 27);

    QElapsedTimer sinceTerm;
    sinceTerm.start();
    const ProgramResult end = Terminate(10000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_LE(sinceTerm.elapsed(), 10000);
    EXPECT_EQ(IpcEntries().join(u' ').toStdString(), "");
}

TEST_F(ProgramServiceIntegration, SteadyCamerasLeaveTheStoreAlone)
{
    // Four cameras of one peer, each restarting at the stream's size first.
    PeerProcess* camera = StartMjpegCamera({QSize(640, 360), 10});
    ASSERT_TRUE(camera);
    const QStringList names {
        QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};
    for (const QString& name : names)
        AddNetworkCamera(name, camera->port(), 10);
    QElapsedTimer sinceStart;
    sinceStart.start();
    Start();
    for (const QString& name : names)
        ASSERT_GE(WaitForPicture(name, QSize(640, 360), sinceStart, 60000), 0)
            << name.toStdString();

    const QString wal = m_root.registryPath() + QStringLiteral("-wal");
    const qint64 before = QFileInfo(wal).size();
    QThread::msleep(10000);
    const qint64 grown = QFileInfo(wal).size() - before;
    EXPECT_LT(grown, 64 * 1024) << "the store's log grew by " << grown << " bytes in 10 s";
    for (const QString& name : names)
        EXPECT_EQ(Fetch(QStringLiteral("/image/%1.jpg").arg(name)).status, 200)
            << name.toStdString();
}

TEST_F(ProgramServiceIntegration, TwoHundredReadersConnectingAtOnceAllGetPictures)
{
    ASSERT_GE(StartWithCamera(QSize(1280, 720)), 0);
    // The camera starts with the program and serves its first picture while
    // the program's start-up still runs; the readers measure the fan-out of
    // a running program, so they come once that has settled.
    QThread::msleep(2000);

    const ReaderReport readers = ReadMjpeg(QStringLiteral("/mjpg/") + kName, 200, 0);
    ASSERT_EQ(readers.status.size(), 200u);
    EXPECT_EQ(std::count(readers.status.begin(), readers.status.end(), 200), 200);
    const double slowest = *std::max_element(readers.first.begin(), readers.first.end());
    const auto none = std::count(readers.first.begin(), readers.first.end(), -1.0);
    EXPECT_EQ(none, 0) << "readers without a picture";
    EXPECT_LE(slowest, 2.0) << "the slowest first picture came after " << slowest << " s";
}

// A camera that is connected but never delivers a picture: every live route
// still answers (or closes) within its wait, never later.
TEST_F(ProgramServiceIntegration, LiveRoutesOfACameraWithoutPicturesAnswerInTime)
{
    MjpegCameraOptions silent;
    silent.silent = true;
    PeerProcess* camera = StartMjpegCamera(silent);
    ASSERT_TRUE(camera);
    AddNetworkCamera(kName, camera->port(), 10);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    // Give the camera, started with the program, its first connect.
    QThread::msleep(7000);

    struct Route {
        const char* path;
        double waitSeconds; // the route's own wait for a first picture
    };
    const Route routes[] = {
        {"/image/cam.jpg", 10},
        {"/mjpg/cam", 5},
        {"/video/cam", 10},
        {"/video/cam/2", 10},
        {"/h264/cam", 10},
        {"/audio/cam", 5},
    };
    std::vector<std::unique_ptr<QProcess>> clients;
    for (const Route& route : routes) {
        auto curl = std::make_unique<QProcess>();
        curl->start(QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("--http0.9"), QStringLiteral("-o"),
                QStringLiteral("/dev/null"), QStringLiteral("--max-time"), QStringLiteral("30"),
                QStringLiteral("-w"), QStringLiteral("%{http_code} %{time_total}"),
                Url(QString::fromLatin1(route.path))});
        clients.push_back(std::move(curl));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(routes[i].path);
        ASSERT_TRUE(clients[i]->waitForFinished(40000));
        const QList<QByteArray> fields = clients[i]->readAllStandardOutput().split(' ');
        ASSERT_EQ(fields.size(), 2);
        // 503 (nothing in time), or a stream the route closes.
        EXPECT_LE(fields[1].toDouble(), routes[i].waitSeconds + 2);
    }
}

// A second headless start on a data root the first program owns says which
// data root is taken and ends with 2; the first goes on serving.
TEST_F(ProgramServiceIntegration, ASecondProgramOnTheDataRootSaysSoAndEnds)
{
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 60000));
    const ProgramResult second = RunProgramToEnd(ProgramEnvironment(DataRoot()), {}, {}, {}, 60000);
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_TRUE(second.errorOutput.contains(
        QStringLiteral("The data root %1 is in use: another ZorvKelm owns it").arg(DataRoot())))
        << second.errorOutput.toStdString();
    EXPECT_NE(Fetch(QStringLiteral("/"), 10).status, 0);
    EXPECT_EQ(Terminate(30000).exitCode, 0);
}

// A start as on most machines: none of the vendor libraries, no system bus,
// a camera. Each thing missing is said once, as information; nothing the
// program logs until its web server listens is a warning.
TEST_F(ProgramServiceIntegration, StartSaysWhatTheMachineLacksOnceAndWarnsOfNothing)
{
    ASSERT_TRUE(
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1));
    ASSERT_TRUE(AddRedOverBlueCamera(kName));
    Start({QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=")
        + m_root.file(QStringLiteral("no-system-bus"))});
    const QString listening = QStringLiteral("Listening on ");
    ASSERT_TRUE(WaitUntil([&] { return LogText().contains(listening); }, 60000))
        << LogText().toStdString();
    const QString log = LogText();
    EXPECT_EQ(Terminate(30000).exitCode, 0);

    QStringList lacking {QStringLiteral("No system bus: ")};
    for (const OptionalLibrary& library : OptionalLibraries())
        lacking << QString::fromLatin1(LibraryFileName(library.windowsName))
                + QStringLiteral(" not found in ");
    // A file line: "<level> <time> <source> <text>", level 0 information.
    const QStringList lines = log.split(u'\n', Qt::SkipEmptyParts);
    bool listened = false;
    for (const QString& line : lines) {
        const bool lacks = std::any_of(
            lacking.begin(), lacking.end(), [&](const QString& t) { return line.contains(t); });
        if (!listened || lacks)
            EXPECT_TRUE(line.startsWith(QStringLiteral("0 "))) << line.toStdString();
        listened = listened || line.contains(listening);
    }
    for (const QString& text : lacking)
        EXPECT_EQ(log.count(text), 1) << text.toStdString() << "\n" << log.toStdString();
}

} // namespace
} // namespace zk::test::service_mode_cases
