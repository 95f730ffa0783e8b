/*
 * Starts a program and waits for it in a local event loop, so the calling thread keeps handling
 * events meanwhile. The process signals and a timer compete to end the loop, and the flag "ended"
 * tells which came first and so which outcome is returned.
 */
#include "platform/process/HandOverProgram.h"

#include "platform/fd/FileLimit.h"
#include "platform/process/RunProgram.h"

#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace zk {

HandOverResult HandOverToProgram(
    const QString& program, const QStringList& arguments, std::chrono::milliseconds wait)
{
    HandOverResult result;
    const QString path = FindProgram(program);
    if (path.isEmpty())
        return result;
    // Owned by itself: a program still running after the wait keeps its
    // process object until it ends.
    auto* process = new QProcess();
    process->setProgram(path);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    // Runs in the child just before the program is executed, so this process keeps its own limit.
    process->setChildProcessModifier([] { RestoreStartedOpenFileLimit(); });
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    QEventLoop loop;
    bool ended = false;
    QObject::connect(process, &QProcess::finished, &loop, [&] {
        ended = true;
        loop.quit();
    });
    QObject::connect(process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        // A failed start emits no finished signal. Other errors, such as a crash, are left to
        // finished.
        if (error == QProcess::FailedToStart) {
            ended = true;
            loop.quit();
        }
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    process->start();
    // QTimer takes an int: a wait of 3000000000 ms is cut to INT_MAX instead of overflowing.
    timer.start(int(std::min<std::chrono::milliseconds::rep>(wait.count(), INT_MAX)));
    // A start that fails at once may report it inside start(), and a quit before exec() is lost,
    // so the flag is tested first.
    if (!ended)
        loop.exec();
    if (!ended) {
        result.outcome = HandOverResult::Outcome::StillRunning;
        // The earlier handlers refer to locals but are tied to the loop, so they disconnect when
        // it is destroyed on return.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        return result;
    }
    // Tested first because a process that never started still has NormalExit as its exit status.
    if (process->error() == QProcess::FailedToStart) {
        result.outcome = HandOverResult::Outcome::Missing;
    } else if (process->exitStatus() != QProcess::NormalExit) {
        result.outcome = HandOverResult::Outcome::Crashed;
    } else {
        result.outcome = HandOverResult::Outcome::Exited;
        result.exitCode = process->exitCode();
    }
    process->deleteLater();
    return result;
}

} // namespace zk
