/*
 * Starts the running test program again as a child process, limited to a gtest filter and
 * optionally under the nobody account. StartSelfAsChild files the process under its pid, and
 * WaitChild takes it out again, waits, and returns its exit code. RunSelfAsChild does both in one
 * call. A variable set in the child's environment lets test code find out through IsChildRun which
 * side it is on.
 */
#include "tests/support/ChildProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace zk::test {

namespace {

std::mutex g_lock;
std::map<int, std::unique_ptr<QProcess>> g_children;

std::unique_ptr<QProcess> MakeChild(const QString& gtestFilter, const QStringList& env, RunAs who)
{
    auto proc = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZK_TEST_CHILD"), QStringLiteral("1"));
    for (const QString& entry : env) {
        // Splits at the first '=', so a value may contain more of them. Each entry must have one,
        // and it replaces an inherited variable of the same name.
        const qsizetype eq = entry.indexOf(u'=');
        environment.insert(entry.left(eq), entry.mid(eq + 1));
    }
    proc->setProcessEnvironment(environment);
    proc->setProcessChannelMode(QProcess::MergedChannels);

    const QString self = QCoreApplication::applicationFilePath();
    QStringList args {QStringLiteral("--gtest_filter=") + gtestFilter};
    if (who == RunAs::Nobody) {
        // setpriv drops the rights and then executes the program in its own place, so the pid
        // stays that of the test child.
        args = QStringList {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                   QStringLiteral("--clear-groups"), self}
            + args;
        proc->setProgram(QStringLiteral("setpriv"));
    } else {
        proc->setProgram(self);
    }
    proc->setArguments(args);
    return proc;
}

} // namespace

bool CanRunAsNobody()
{
    // The build tree must also be reachable for nobody: a checkout under a
    // private home folder is not, and the child could not even start.
    static const bool can = [] {
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            return false;
        return QProcess::execute(QStringLiteral("setpriv"),
                   {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                       QStringLiteral("--clear-groups"), QStringLiteral("test"),
                       QStringLiteral("-x"), QCoreApplication::applicationFilePath()})
            == 0;
    }();
    return can;
}

bool IsChildRun()
{
    return qEnvironmentVariableIsSet("ZK_TEST_CHILD");
}

int StartSelfAsChild(const QString& gtestFilter, const QStringList& env, RunAs who)
{
    std::unique_ptr<QProcess> proc = MakeChild(gtestFilter, env, who);
    proc->start();
    if (!proc->waitForStarted(10000))
        return -1;
    const int pid = int(proc->processId());
    std::lock_guard lock(g_lock);
    g_children[pid] = std::move(proc);
    return pid;
}

// Creating the file is the signal to quit; the child then has 20 seconds before WaitChild kills
// it.
QuitFileChild::~QuitFileChild()
{
    QFile file(m_quitFile);
    if (file.open(QIODevice::WriteOnly))
        file.close();
    WaitChild(m_pid, 20000);
}

int WaitChild(int pid, int timeoutMs, QString* output)
{
    // Moved out of the map so that the lock is not held during the wait. A second wait for the
    // same pid therefore returns -1.
    std::unique_ptr<QProcess> proc;
    {
        std::lock_guard lock(g_lock);
        auto it = g_children.find(pid);
        if (it == g_children.end())
            return -1;
        proc = std::move(it->second);
        g_children.erase(it);
    }
    if (!proc->waitForFinished(timeoutMs)) {
        proc->kill();
        proc->waitForFinished(5000);
    }
    if (output)
        *output = QString::fromLocal8Bit(proc->readAll());
    // A child killed after the timeout or ended by a signal lands here. -1 cannot be mistaken for
    // an exit code, which is 0 to 255 on Unix.
    if (proc->exitStatus() != QProcess::NormalExit)
        return -1;
    return proc->exitCode();
}

int RunSelfAsChild(
    const QString& gtestFilter, const QStringList& env, RunAs who, QString* output, int timeoutMs)
{
    const int pid = StartSelfAsChild(gtestFilter, env, who);
    if (pid < 0)
        return -1;
    return WaitChild(pid, timeoutMs, output);
}

} // namespace zk::test
