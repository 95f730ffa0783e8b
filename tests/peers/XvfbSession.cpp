/*
 * Runs a private X server with a window manager for GUI tests and lets them find, measure and
 * photograph windows on it. Start launches Xvfb, learns from its output which display it took,
 * then starts openbox there and waits until it answers xdotool. The display name found on the way
 * is shared state: the tools, the screen grabs and the environment for child programs use it, so
 * Start has to succeed before them. Stop, which the destructor also calls, ends both processes.
 */
#include "tests/peers/XvfbSession.h"

#include "tests/support/TestLoops.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace zk::test {

namespace {

bool Installed(const char* program)
{
    return !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty();
}

// Asks politely first, kills after 3 seconds, and leaves the pointer null. A null pointer is
// accepted, so stopping twice or after a failed start does no harm.
void Finish(std::unique_ptr<QProcess>& process)
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
    process.reset();
}

} // namespace

XvfbSession::XvfbSession() = default;

XvfbSession::~XvfbSession()
{
    Stop();
}

bool XvfbSession::Available()
{
    return Installed("Xvfb") && Installed("openbox") && Installed("xdotool");
}

std::optional<QByteArray> XvfbSession::Run(
    const QString& program, const QStringList& args, int timeoutMs) const
{
    // The result is empty when the program can't start, runs too long, crashes or exits with a
    // code other than 0. A program that succeeds without printing gives an empty array, which is a
    // value and not a failure.
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child alone; the test process keeps its own display.
    env.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(env);
    tool.start(program, args);
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished(1000);
        return std::nullopt;
    }
    // The exit code means something only after a normal exit, so that is tested first.
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput().trimmed();
}

bool XvfbSession::Start(const QString& size, int timeoutMs)
{
    // Now and then, with many sessions starting on a loaded machine, the
    // window manager runs but never answers on its display; a second session
    // on a fresh display comes up.
    if (StartOnce(size, timeoutMs))
        return true;
    // Saved because the second attempt overwrites the error; if both fail, the message shows both
    // reasons.
    const QString first = m_error;
    if (StartOnce(size, timeoutMs))
        return true;
    m_error = first + QStringLiteral("; again: ") + m_error;
    return false;
}

bool XvfbSession::StartOnce(const QString& size, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Polls every 50 ms and gives up early once the process has ended, so a crash doesn't cost the
    // full time limit. The condition is tried before the clock is read, so it gets at least one
    // chance.
    const auto waitFor = [&](const std::function<bool()>& ready, QProcess& process) {
        while (!ready()) {
            if (process.state() == QProcess::NotRunning || clock.elapsed() > timeoutMs)
                return false;
            QThread::msleep(50);
        }
        return true;
    };

    m_server = std::make_unique<QProcess>();
    m_server->start(QStringLiteral("Xvfb"), ServerArguments(size));
    m_display = WaitForDisplay(*m_server, timeoutMs);
    if (m_display.isEmpty()) {
        // The output has to be read before Finish destroys the process object.
        m_error = QStringLiteral("Xvfb did not start: ")
            + QString::fromLocal8Bit(m_server->readAllStandardError());
        Finish(m_server);
        return false;
    }

    // The window manager gets a time limit of its own: on a loaded machine the
    // server's start may have used most of the first.
    clock.restart();
    m_manager = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    m_manager->setProcessEnvironment(env);
    // Merged so that the error text below holds whatever openbox printed, on either channel.
    m_manager->setProcessChannelMode(QProcess::MergedChannels);
    m_manager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    // The window manager answers once it publishes its desktops.
    if (!waitFor([&] { return Xdotool({QStringLiteral("get_num_desktops")}).has_value(); },
            *m_manager)) {
        m_error = QStringLiteral("openbox did not start: ")
            + QString::fromLocal8Bit(m_manager->readAll());
        // Takes the server down too, so the next attempt begins with nothing left running.
        Stop();
        return false;
    }
    m_error.clear();
    return true;
}

QStringList XvfbSession::ServerArguments(const QString& size)
{
    // With -displayfd 1 the server picks a free display itself and writes its number to standard
    // output, where WaitForDisplay reads it. -noreset keeps it from resetting whenever its last
    // client leaves. A size without a depth gets one: "1280x800" becomes "1280x800x24", while
    // "1280x800x16" stays.
    return {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
        QStringLiteral("0"), size.count(u'x') >= 2 ? size : size + QStringLiteral("x24")};
}

QString XvfbSession::WaitForDisplay(QProcess& server, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Waits for a whole line, since the first digit of "12" alone would name another display.
    while (!server.canReadLine()) {
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0 || server.state() == QProcess::NotRunning)
            return {};
        // Short waits, so that the loop soon looks again at whether the server has died.
        server.waitForReadyRead(std::min(left, 200));
    }
    bool ok = false;
    const int number = server.readLine().trimmed().toInt(&ok);
    // The line "99" becomes ":99"; anything that isn't a number counts as a failed start.
    return ok ? QStringLiteral(":%1").arg(number) : QString();
}

void XvfbSession::Stop()
{
    // The window manager goes first, while the display it depends on still exists.
    Finish(m_manager);
    Finish(m_server);
}

QByteArray XvfbSession::FindWindow(const QString& pattern) const
{
    // Takes the first of the visible windows whose name matches; with no match or a failed call
    // the result is empty.
    return Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                       QStringLiteral("--name"), pattern})
        .value_or(QByteArray())
        .split('\n')
        .value(0);
}

QRect XvfbSession::WindowGeometry(const QByteArray& window) const
{
    // Moving keeps the size and setting the size keeps the corner, so the lines may come in any
    // order. If the call fails, the rectangle stays null.
    QRect g;
    const QByteArray shell = Xdotool({QStringLiteral("getwindowgeometry"),
                                         QStringLiteral("--shell"), QString::fromLatin1(window)})
                                 .value_or(QByteArray());
    for (const QByteArray& line : shell.split('\n')) {
        // The tool prints lines such as "WIDTH=640"; other keys fall through the comparisons
        // below.
        const QList<QByteArray> pair = line.split('=');
        if (pair.size() != 2)
            continue;
        const int value = pair[1].toInt();
        if (pair[0] == "X")
            g.moveLeft(value);
        else if (pair[0] == "Y")
            g.moveTop(value);
        else if (pair[0] == "WIDTH")
            g.setWidth(value);
        else if (pair[0] == "HEIGHT")
            g.setHeight(value);
    }
    return g;
}

namespace {

// One channel of a pixel, scaled to 8 bits from the bits its mask covers.
int Channel(unsigned long pixel, unsigned long mask)
{
    // Without this the loop below would never find a set bit, and the division would be by zero.
    if (mask == 0)
        return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
        ++shift;
    const unsigned long max = mask >> shift;
    // For a 5-bit red mask 0xF800 the shift is 11 and the maximum 31, so pixel 0x8000 gives 16 *
    // 255 / 31 = 131.
    return int(((pixel & mask) >> shift) * 255 / max);
}

} // namespace

QImage XvfbSession::Grab(const QRect& area) const
{
    ::Display* d = XOpenDisplay(m_display.toLatin1().constData());
    if (!d)
        return {};
    const ::Window root = DefaultRootWindow(d);
    XWindowAttributes attributes {};
    QImage image;
    if (XGetWindowAttributes(d, root, &attributes)) {
        // An empty area means the whole screen. The clipping is needed because XGetImage raises an
        // X error for a part outside the root window, and Xlib's default handler ends the process
        // on that.
        const QRect part = (area.isEmpty() ? QRect(0, 0, attributes.width, attributes.height) : area)
                               .intersected(QRect(0, 0, attributes.width, attributes.height));
        XImage* x = part.isEmpty() ? nullptr
                                   : XGetImage(d, root, part.x(), part.y(), unsigned(part.width()),
                                       unsigned(part.height()), AllPlanes, ZPixmap);
        if (x) {
            image = QImage(part.size(), QImage::Format_RGB32);
            // True when the server's pixels lie in memory just as QRgb does on a little-endian
            // machine, so whole rows can be copied; other layouts go pixel by pixel through
            // Channel.
            const bool direct = x->bits_per_pixel == 32 && x->red_mask == 0xFF0000
                && x->green_mask == 0xFF00 && x->blue_mask == 0xFF && x->byte_order == LSBFirst;
            for (int y = 0; y < part.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                if (direct) {
                    // Source rows start bytes_per_line apart, which may be more than width times
                    // 4, so each row is copied separately.
                    std::memcpy(line, x->data + qsizetype(y) * x->bytes_per_line, size_t(part.width()) * 4);
                    // The fourth byte of a 24-bit pixel carries no colour, but Format_RGB32
                    // expects 0xFF there.
                    MakeOpaque(line, size_t(part.width()));
                    continue;
                }
                for (int i = 0; i < part.width(); ++i) {
                    const unsigned long p = XGetPixel(x, i, y);
                    line[i] = qRgb(Channel(p, x->red_mask), Channel(p, x->green_mask),
                        Channel(p, x->blue_mask));
                }
            }
            // Frees the pixel data as well; the image has its own copy by now.
            XDestroyImage(x);
        }
    }
    XCloseDisplay(d);
    return image;
}

QStringList XvfbSession::ChildEnvironment() const
{
    // The sanitizer options are appended to those already set, because for a repeated option the
    // later one wins.
    return {QStringLiteral("DISPLAY=") + m_display, QStringLiteral("QT_QPA_PLATFORM=xcb"),
        // libxkbcommon-x11 hands strndup keymap names that are not
        // terminated within their buffer: the system library's business.
        QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS")
            + QStringLiteral(":intercept_strndup=0:detect_leaks=0")};
}

} // namespace zk::test
