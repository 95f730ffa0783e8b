/*
 * Runs the real program as a child process against scripted cameras and reads back what it serves,
 * logs and draws. A test first writes settings to the registry and starts camera peers, whose
 * ports go into those settings; Start then launches the program on the fixture's data root, and
 * Terminate ends it and hands over its result. Served pictures come through Fetch, on the port the
 * constructor chose. The free functions drive the program's windows on a virtual X display with
 * xdotool and measure colours in screen grabs, mostly by polling until a time limit.
 */
#include "tests/program/ProgramHarness.h"

#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/TestLoops.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>

// Last: Xlib defines macros (None, Status, Bool) other headers use as names.
#include <X11/Xlib.h>

namespace zk::test {

namespace {

const QString kPeersDir = SourcePath(QStringLiteral("tests/peers"));

// The frame interval of a rate, in 100 ns units.
DWORD IntervalOf(int rate)
{
    // Whole-number division: 10 frames a second give 1000000, 30 give 333333 with the rest
    // dropped. The rate must not be 0.
    return DWORD(10000000 / rate);
}

} // namespace

ProgramFixture::ProgramFixture()
{
    // Chosen and stored before any Start, so that the program, Url and Fetch all use the same
    // port.
    m_webPort = FreeLoopbackPort();
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), m_webPort);
}

ProgramFixture::~ProgramFixture()
{
    // Only a test that ended without Terminate still has a program here. It is killed and waited
    // for first, so that the error output read below is complete.
    if (m_program && m_program->state() != QProcess::NotRunning) {
        m_program->kill();
        m_program->waitForFinished(5000);
    }
    // What the program said, for the failure's reader.
    if (m_program && HasFailure())
        std::fprintf(stderr, "--- the program's standard error ---\n%s\n",
            m_program->readAllStandardError().constData());
}

bool ProgramFixture::AddRedOverBlueCamera(const QString& name)
{
    MjpegCameraOptions options;
    options.size = QSize(320, 240);
    options.pattern = QStringLiteral("red-over-blue");
    PeerProcess* camera = StartMjpegCamera(options);
    if (!camera)
        return false;
    // The port is known only once the peer has started, so the camera is stored after it.
    AddNetworkCamera(name, camera->port(), 10);
    return true;
}

bool ProgramFixture::AddMotionCamera(const QString& name, int rate, int moveAtSeconds, QSize size)
{
    MjpegCameraOptions options;
    options.size = size;
    options.rate = rate;
    options.pattern = QStringLiteral("moving");
    options.extra = {QStringLiteral("--move-at"), QString::number(moveAtSeconds)};
    PeerProcess* camera = StartMjpegCamera(options);
    if (!camera)
        return false;
    // The same rate goes to the peer and into the stored interval, so the program expects frames
    // as fast as they are sent. The motion settings lie in a key below the camera's, such as
    // Cameras\yard\Motion.
    AddNetworkCamera(name, camera->port(), rate);
    const QString motion = QStringLiteral("Cameras\\") + name + QStringLiteral("\\Motion");
    SetRegDword(kRegistryRoot, motion, QStringLiteral("enabled"), 1);
    SetRegDword(kRegistryRoot, motion, QStringLiteral("sense"), 7000);
    return true;
}

bool ProgramFixture::AddAlawCamera(
    const QString& name, const QString& folder, int rate, const QStringList& soundArguments)
{
    const QString jpeg = folder + QStringLiteral("/picture.jpg");
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    // Red covers rows 0 to 119 and blue stays in 120 to 239. The painter is a temporary that ends
    // with this statement, so the picture is free to be saved on the next.
    QPainter(&picture).fillRect(0, 0, 320, 120, Qt::red);
    if (!picture.save(jpeg, "JPG", 90)) {
        ADD_FAILURE() << "the camera's picture was not written";
        return false;
    }
    auto peer = std::make_unique<PeerProcess>(QStringLiteral("python3"),
        QStringList {SourcePath(QStringLiteral("tests/peers/alaw_mjpeg_camera.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--jpeg"), jpeg,
            QStringLiteral("--rate"), QString::number(rate)}
            + soundArguments);
    if (!peer->start()) {
        ADD_FAILURE() << peer->error().toStdString();
        return false;
    }
    // Read before the move below, which leaves peer empty.
    const uint16_t port = peer->port();
    m_cameras.push_back(std::move(peer));
    AddNetworkCamera(name, port, rate, QStringLiteral("/video"));
    const QString key = QStringLiteral("Cameras\\") + name;
    // Replaces the ip_device that AddNetworkCamera has just stored, so these writes must come
    // after that call.
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 28);
    SetRegDword(kRegistryRoot, key, QStringLiteral("audio"), 1);
    SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 240);
    return true;
}

// The fixture owns the peer and the caller only borrows the pointer. It stays good when more
// cameras are added, because the list holds pointers and not the processes themselves. On a failed
// start the result is null and the test is already marked as failed.
PeerProcess* ProgramFixture::StartMjpegCamera(const MjpegCameraOptions& options)
{
    auto peer = std::make_unique<PeerProcess>(QStringLiteral("python3"),
        QStringList {kPeersDir + QStringLiteral("/mjpeg_http_server.py"), QStringLiteral("--port"),
            QStringLiteral("{port}"), QStringLiteral("--size"),
            QStringLiteral("%1x%2").arg(options.size.width()).arg(options.size.height()),
            QStringLiteral("--rate"), QString::number(options.rate), QStringLiteral("--pattern"),
            options.pattern}
            + (options.silent ? QStringList {QStringLiteral("--silent")} : QStringList {})
            + (options.colour.isEmpty() ? QStringList {}
                                        : QStringList {QStringLiteral("--colour"), options.colour})
            + options.extra);
    // Has to come before start(), which runs the command line that carries the port.
    peer->setPort(options.port);
    if (!peer->start()) {
        ADD_FAILURE() << "camera peer: " << peer->error().toStdString();
        return nullptr;
    }
    m_cameras.push_back(std::move(peer));
    return m_cameras.back().get();
}

void ProgramFixture::AddNetworkCamera(
    const QString& name, uint16_t port, int rate, const QString& path)
{
    const QString key = QStringLiteral("Cameras\\") + name;
    SetRegDword(kRegistryRoot, key, QStringLiteral("type"), 4);
    // Mind the argument order: SetRegString takes the value before the value's name, SetRegDword
    // the name before the value. Both are strings here, so the compiler would not notice a swap.
    SetRegString(kRegistryRoot, key, name, QStringLiteral("shortname"));
    SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port"), port);
    SetRegString(kRegistryRoot, key, path, QStringLiteral("ip_path"));
    SetRegString(kRegistryRoot, key, QString(), QStringLiteral("ip_params"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 8);
    SetRegDword(kRegistryRoot, key, QStringLiteral("interval"), IntervalOf(rate));
}

void ProgramFixture::RecordContinuously(const QString& name)
{
    const QString clips = QStringLiteral("Cameras\\") + name + QStringLiteral("\\Clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 1);
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 1);
    // This one lies under Options and not under the camera, so it holds for the whole program.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
}

// The peer is returned without being started: the caller starts it and keeps the object for as
// long as the program is to read from it.
PeerProcess RedOverBlueShellCamera()
{
    return PeerProcess(QStringLiteral("sh"),
        {SourcePath(QStringLiteral("tests/peers/mjpeg_camera.sh")), QStringLiteral("{port}"),
            QStringLiteral("markers"), QStringLiteral("320x240"), QStringLiteral("10"),
            QStringLiteral("red-over-blue")});
}

QByteArray ProgramFixture::StartOnDesktop(XvfbSession& x, const QStringList& args)
{
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment(), args);
    // The pattern is anchored at both ends, so a window that merely has the name within its title
    // does not match. An empty result means that no window came within 30 s.
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    if (!frame.isEmpty())
        QThread::msleep(1500);
    return frame;
}

// After Terminate a test may call this again: the data root and the web port stay the same, so the
// program comes back to what it had stored. Entries in extra have the form NAME=value.
void ProgramFixture::Start(const QStringList& extra, const QStringList& args)
{
    m_program = StartProgram(ProgramEnvironment(m_root.path(), extra), args, {}, {}, m_childSetup);
    ASSERT_EQ(m_program->state(), QProcess::Running);
}

ProgramResult ProgramFixture::Terminate(int timeoutMs)
{
    if (!m_program)
        return {};
    ProgramResult result = TerminateProgram(*m_program, timeoutMs);
    // With the process let go, the destructor has nothing to kill and a second Terminate returns
    // an empty result.
    m_program.reset();
    return result;
}

CommandRun Zkconfig(const QStringList& args)
{
    QProcess command;
    command.start(BuildPath(QStringLiteral(ZK_ZKCONFIG_PATH)), args);
    CommandRun run;
    // Also false when the command could not be started at all. The untouched CommandRun is
    // returned then, and a command still running is killed as the QProcess goes out of scope.
    if (!command.waitForFinished(60000))
        return run;
    // A crashed process has no meaningful exit code, so it is reported as -1.
    run.exitCode = command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
    run.output = QString::fromUtf8(command.readAllStandardOutput());
    run.errors = QString::fromUtf8(command.readAllStandardError());
    return run;
}

CommandRun ZkconfigCameraAdd(const QString& name, const QString& url, const QString& model)
{
    return Zkconfig({QStringLiteral("camera"), QStringLiteral("add"), name, QStringLiteral("--url"),
        url, QStringLiteral("--model"), model});
}

QString ProgramFixture::LogText() const
{
    QString text;
    const QDir root(DataRoot());
    for (const QString& name : root.entryList({QStringLiteral("*.txt")}, QDir::Files)) {
        QFile file(root.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

QString ProgramFixture::Url(const QString& path) const
{
    // The path goes in last, so that a percent sign in it is not taken for a place marker by
    // another arg(). It must begin with a slash.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_webPort).arg(path);
}

QImage ProgramFixture::ServedPicture(const QString& name, QSize size, int timeoutMs) const
{
    QElapsedTimer since;
    since.start();
    QImage picture;
    while (since.elapsed() < timeoutMs) {
        const HttpAnswer answer = Fetch(QStringLiteral("/image/%1.jpg").arg(name), 12);
        // A picture of another size counts as not there yet and is asked for again. The time limit
        // is checked only between tries, so a slow last Fetch can run past it.
        if (answer.status == 200 && picture.loadFromData(answer.body, "JPG") && picture.size() == size)
            return picture;
        QThread::msleep(200);
    }
    return {};
}

bool ProgramFixture::WebServerUp() const
{
    // Any answer will do, a 404 as well: the status stays 0 only when no complete response head
    // arrived.
    return Fetch(QStringLiteral("/nothing-here"), 2).status != 0;
}

HttpAnswer ProgramFixture::Fetch(const QString& path, double maxSeconds) const
{
    // A plain HTTP/1.1 GET on loopback, read to its length or the close. The
    // harness polls the server often (pictures, pages), and a client process
    // a poll would cost more processor time than the server's answer.
    QElapsedTimer since;
    since.start();
    const qint64 limitMs = qint64(maxSeconds * 1000);
    // What remains of the time limit, but at least 1 ms: with a limit of 12 s, 50 after 11950 ms
    // and 1 after 12500 ms.
    auto left = [&] { return int(std::max<qint64>(1, limitMs - since.elapsed())); };
    RawHttpClient client(int(m_webPort), 0, 1000);
    HttpAnswer answer;
    if (!client.Connected())
        return answer;
    client.Send("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_webPort)
        + "\r\nUser-Agent: zk-program-test\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    const QByteArray head = client.Head(left());
    if (!head.endsWith("\r\n\r\n") || !head.startsWith("HTTP/1."))
        return answer;
    // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the code is the
    // three characters from 9.
    answer.status = head.mid(9, 3).toInt();
    const qsizetype at = head.toLower().indexOf("\r\ncontent-length:");
    if (at >= 0) {
        // 17 is the length of the text searched for: the line break's 2, the name's 14 and the
        // colon. Searching from the line break keeps a header whose name merely ends in
        // content-length from matching.
        const qsizetype from = at + 17;
        const qint64 length = head.mid(from, head.indexOf("\r\n", from) - from).trimmed().toLongLong();
        answer.body = client.Take(length);
        if (answer.body.size() != length)
            answer.body = client.All(0);
    } else {
        // Without a length the body runs until the server closes, as the request asked it to. Each
        // round wants one byte more than is already held, and ends the loop when none comes.
        while (since.elapsed() < limitMs && client.Fill(client.Buffer().size() + 1, left())) { }
        answer.body = client.Buffer();
    }
    answer.seconds = double(since.elapsed()) / 1000.0;
    return answer;
}

ReaderReport ProgramFixture::ReadMjpeg(const QString& path, int readers, double seconds) const
{
    QProcess client;
    client.start(QStringLiteral("python3"),
        {kPeersDir + QStringLiteral("/mjpeg_readers.py"), QStringLiteral("--url"), Url(path),
            QStringLiteral("--readers"), QString::number(readers), QStringLiteral("--seconds"),
            QString::number(seconds)});
    ReaderReport report;
    // The client is meant to run for the given seconds; the extra 60 s cover its start and end on
    // a loaded machine.
    if (!client.waitForFinished(int(seconds * 1000) + 60000)) {
        client.kill();
        client.waitForFinished();
        ADD_FAILURE() << "mjpeg_readers.py did not end";
        return report;
    }
    const QJsonObject result = QJsonDocument::fromJson(client.readAllStandardOutput()).object();
    for (const QJsonValue v : result.value(QStringLiteral("status")).toArray())
        report.status.push_back(v.toInt());
    // A null becomes -1 instead of being skipped, so that an index means the same reader in all
    // three lists.
    for (const QJsonValue v : result.value(QStringLiteral("first")).toArray())
        report.first.push_back(v.isNull() ? -1 : v.toDouble());
    for (const QJsonValue v : result.value(QStringLiteral("pictures")).toArray())
        report.pictures.push_back(v.toInt());
    // Output that is not valid JSON ends up here too, as it gives empty lists; the script's error
    // output then tells why.
    if (report.status.size() != size_t(readers))
        ADD_FAILURE() << "mjpeg_readers.py: " << client.readAllStandardError().toStdString();
    return report;
}

QStringList X11SanitizerEnvironment()
{
    // ASAN_OPTIONS keeps what the tests themselves run with and adds to it, while LSAN_OPTIONS is
    // set from scratch.
    return {QStringLiteral("LSAN_OPTIONS=suppressions=")
            + SourcePath(QStringLiteral("tests/app/x11_leaks.supp")),
        // libxkbcommon-x11 hands strndup keymap names that are not terminated
        // within their buffer; that is the system library's business.
        QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS")
            + QStringLiteral(":intercept_strndup=0")};
}

ColourShare FindColour(const QImage& image, QRgb rgb, int tolerance)
{
    ColourShare found;
    if (image.isNull())
        return found;
    // CountColour is given raw pixel memory, so the format has to be fixed first. Of a 320 x 240
    // image, 38400 matching pixels give a share of 0.5. Without a match meanRow is 0, so look at
    // share before using it.
    const QImage rgb32 = image.convertToFormat(QImage::Format_RGB32);
    const ColourCount counted = CountColour(rgb32.constBits(), size_t(rgb32.bytesPerLine()),
        rgb32.width(), rgb32.height(), rgb, tolerance);
    found.share = double(counted.count) / (double(rgb32.width()) * rgb32.height());
    found.meanRow = counted.count ? double(counted.rowSum) / double(counted.count) : 0;
    return found;
}

testing::AssertionResult ScreenShowsRedOverBlue(XvfbSession& x, double minShare, int timeoutMs)
{
    // Declared outside the lambda so that the failure message can tell what the last readable grab
    // showed.
    ColourShare red, blue;
    const bool shown = WaitUntil(
        [&] {
            const QImage screen = x.Grab();
            if (screen.isNull())
                return false;
            red = FindColour(screen, qRgb(255, 0, 0));
            blue = FindColour(screen, qRgb(0, 0, 255));
            // Comparing the mean rows is what catches a picture shown upside down, which has the
            // same shares of both colours.
            return red.share > minShare && blue.share > minShare && red.meanRow < blue.meanRow;
        },
        timeoutMs, 500);
    if (shown)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "red " << red.share << " at row " << red.meanRow
                                       << ", blue " << blue.share << " at row " << blue.meanRow;
}

QByteArray FindWindow(XvfbSession& x, const QString& pattern, int timeoutMs)
{
    QByteArray window;
    WaitUntil(
        [&] {
            window = x.FindWindow(pattern);
            return !window.isEmpty();
        },
        timeoutMs, 200);
    return window;
}

void RightClickLayout(XvfbSession& x, const QByteArray& frame)
{
    const QRect main = x.WindowGeometry(frame);
    // A third of the way across at half height, unlike OpenCameraSheetPage, which clicks the
    // centre. In a 900 x 600 frame at the screen's origin this is (300, 300).
    x.Xdotool({QStringLiteral("mousemove"), QString::number(main.x() + main.width() / 3),
        QString::number(main.y() + main.height() / 2)});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
}

QByteArray OpenCameraSheetPage(
    XvfbSession& x, const QByteArray& frame, const QString& sheetPattern, int pageTabs)
{
    const QRect main = x.WindowGeometry(frame);
    x.Xdotool({QStringLiteral("mousemove"), QString::number(main.center().x()),
        QString::number(main.center().y())});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
    QThread::msleep(1000);
    // Sent to whatever has the focus, which is the menu just opened. SendKeys would activate a
    // window first and could close the menu.
    x.Xdotool({QStringLiteral("key"), QStringLiteral("c")});
    const QByteArray sheet = FindWindow(x, sheetPattern, 20000);
    if (sheet.isEmpty())
        return sheet;
    QThread::msleep(1000);
    // One ctrl+Tab for each page to move on: 2 leads from the first page to the third.
    SendKeys(x, sheet, QStringList(pageTabs, QStringLiteral("ctrl+Tab")));
    QThread::msleep(500);
    return sheet;
}

QByteArray OpenNewCameraVideoPage(
    XvfbSession& x, const QByteArray& frame, const QString& name, const QString& shortName)
{
    RightClickLayout(x, frame);
    const QByteArray sheet = FindWindow(x, QStringLiteral("^New camera$"), 15000);
    if (sheet.isEmpty())
        return sheet;
    // A sheet just mapped may not yet have given its first field the focus:
    // keys typed at once were lost on a loaded machine.
    QThread::msleep(1000);
    // The alt key moves to the field and ctrl+a selects what it holds, so that the typed text
    // replaces it.
    SendKeys(x, sheet, {QStringLiteral("alt+n"), QStringLiteral("ctrl+a")});
    TypeText(x, sheet, name);
    SendKeys(x, sheet, {QStringLiteral("alt+s"), QStringLiteral("ctrl+a")});
    TypeText(x, sheet, shortName);
    SendKeys(x, sheet, {QStringLiteral("ctrl+Tab")});
    QThread::msleep(300);
    return sheet;
}

void SendKeys(XvfbSession& x, const QByteArray& window, const QStringList& keys)
{
    // The keys below name no window and go to the active one, so this waits until the window
    // really is active.
    x.Xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(window)});
    QThread::msleep(200);
    x.Xdotool(QStringList {QStringLiteral("key"), QStringLiteral("--clearmodifiers")} + keys);
}

void TypeText(XvfbSession& x, const QByteArray& window, const QString& text)
{
    x.Xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(window)});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

QImage GrabScreen(XvfbSession& x)
{
    return x.Grab();
}

// Gives the window's inside, without the window manager's frame, in screen coordinates. The window
// must still exist, since Xlib's default error handler ends the process on a bad window. If the
// display cannot be opened the result is empty.
QRect ClientArea(XvfbSession& x, const QByteArray& window)
{
    Display* d = XOpenDisplay(x.Display().toLatin1().constData());
    if (!d)
        return {};
    QRect area;
    const auto id = ::Window(window.toULongLong());
    XWindowAttributes attributes {};
    int left = 0, top = 0;
    ::Window child = 0;
    // The attributes' own x and y are relative to the parent, which may be the window manager's
    // frame, so the corner is translated to the root window instead. A client at (4, 24) in a
    // frame at (100, 50) gives (104, 74).
    if (XGetWindowAttributes(d, id, &attributes)
        && XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &left, &top, &child))
        area = QRect(left, top, attributes.width, attributes.height);
    XCloseDisplay(d);
    return area;
}

QRect RedOverBlueIn(const QImage& screen, const QRect& area)
{
    const QImage image = screen.copy(area).convertToFormat(QImage::Format_RGB32);
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            // The limits allow for JPEG losses but leave out the blend where the colours meet:
            // (128, 0, 127) is neither red nor blue.
            const bool red = qRed(p) > 215 && qGreen(p) < 40 && qBlue(p) < 40;
            const bool blue = qBlue(p) > 215 && qRed(p) < 40 && qGreen(p) < 40;
            if (red || blue)
                box |= QRect(x, y, 1, 1);
        }
    }
    // Back from the cut-out to screen coordinates: with the area at (100, 50), pixel (10, 20)
    // becomes (110, 70). If nothing matched the box is empty but its corner has moved, so test it
    // with isEmpty() and not against QRect().
    return box.translated(area.topLeft());
}

void Screenshot(XvfbSession& x, const QString& name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    // Little compression: the file is for a person to look at, and the
    // harness takes several in a run.
    x.Grab().save(folder + u'/' + name + QStringLiteral(".png"), "PNG", 90);
}

uint32_t FramesOfSlot(const QString& dataRoot, int slot)
{
    const QJsonObject block = ReadStatusBlock(dataRoot, {slot});
    // A slot or field that is missing reads as 0. The count is taken as a double because toInt()
    // would give 0 for values above 2147483647, while a double holds each 32-bit count exactly.
    return uint32_t(block.value(QStringLiteral("slots"))
                        .toObject()
                        .value(QString::number(slot))
                        .toObject()
                        .value(QStringLiteral("framesProcessed"))
                        .toDouble());
}

} // namespace zk::test
