#include "tests/peers/XvfbSession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <functional>

#include <unistd.h>

namespace zk::test {

namespace {

bool Installed(const char* program)
{
    return !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty();
}

// A display number with neither a socket nor a lock file.
int FreeDisplayNumber()
{
    int number = 100 + int(::getpid() % 800);
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))
        || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
        ++number;
    return number;
}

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
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(env);
    tool.start(program, args);
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished(1000);
        return std::nullopt;
    }
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput().trimmed();
}

bool XvfbSession::Start(const QString& size, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    const auto waitFor = [&](const std::function<bool()>& ready, QProcess& process) {
        while (!ready()) {
            if (process.state() == QProcess::NotRunning || clock.elapsed() > timeoutMs)
                return false;
            QThread::msleep(50);
        }
        return true;
    };

    for (int attempt = 0; attempt < 3; ++attempt) {
        m_display = QStringLiteral(":%1").arg(FreeDisplayNumber());
        m_server = std::make_unique<QProcess>();
        m_server->setProcessChannelMode(QProcess::MergedChannels);
        m_server->start(QStringLiteral("Xvfb"),
            {m_display, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                QStringLiteral("-screen"), QStringLiteral("0"), size + QStringLiteral("x24")});
        if (waitFor([&] { return Xdotool({QStringLiteral("getdisplaygeometry")}).has_value(); },
                *m_server))
            break;
        // Another server may have taken the number meanwhile.
        m_error
            = QStringLiteral("Xvfb did not answer: ") + QString::fromLocal8Bit(m_server->readAll());
        Finish(m_server);
    }
    if (!m_server)
        return false;

    // The window manager gets a time limit of its own: on a loaded machine the
    // server's start may have used most of the first.
    clock.restart();
    m_manager = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    m_manager->setProcessEnvironment(env);
    m_manager->setProcessChannelMode(QProcess::MergedChannels);
    m_manager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    // The window manager answers once it publishes its desktops.
    if (!waitFor([&] { return Xdotool({QStringLiteral("get_num_desktops")}).has_value(); },
            *m_manager)) {
        m_error = QStringLiteral("openbox did not start: ")
            + QString::fromLocal8Bit(m_manager->readAll());
        Stop();
        return false;
    }
    m_error.clear();
    return true;
}

void XvfbSession::Stop()
{
    Finish(m_manager);
    Finish(m_server);
}

QByteArray XvfbSession::FindWindow(const QString& pattern) const
{
    return Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                       QStringLiteral("--name"), pattern})
        .value_or(QByteArray())
        .split('\n')
        .value(0);
}

QRect XvfbSession::WindowGeometry(const QByteArray& window) const
{
    QRect g;
    const QByteArray shell = Xdotool({QStringLiteral("getwindowgeometry"),
                                         QStringLiteral("--shell"), QString::fromLatin1(window)})
                                 .value_or(QByteArray());
    for (const QByteArray& line : shell.split('\n')) {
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

QStringList XvfbSession::ChildEnvironment() const
{
    return {QStringLiteral("DISPLAY=") + m_display, QStringLiteral("QT_QPA_PLATFORM=xcb"),
        // libxkbcommon-x11 hands strndup keymap names that are not
        // terminated within their buffer: the system library's business.
        QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS")
            + QStringLiteral(":intercept_strndup=0:detect_leaks=0")};
}

} // namespace zk::test
