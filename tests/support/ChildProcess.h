#pragma once
// Runs part of the current test program in a child process: the same binary
// with a gtest filter, optionally as the unprivileged user "nobody" (through
// setpriv), so tests can check behaviour that root would bypass or that needs
// a second process. The child inherits the environment plus `env`.

#include <QString>
#include <QStringList>

#include <utility>

namespace zk::test {

enum class RunAs {
    Self,
    Nobody,
};

// True when RunAs::Nobody can work here: we are root, setpriv exists and
// nobody can reach this program.
bool CanRunAsNobody();

// Starts "<this program> --gtest_filter=<filter>" and returns its exit status
// (-1 when it could not be started or was killed). `output` receives what it
// printed, when given.
int RunSelfAsChild(const QString& gtestFilter, const QStringList& env, RunAs who,
    QString* output = nullptr, int timeoutMs = 120000);

// Starts the same child without waiting; returns its pid (or -1). Reap it with
// WaitChild.
int StartSelfAsChild(const QString& gtestFilter, const QStringList& env, RunAs who);
int WaitChild(int pid, int timeoutMs, QString* output = nullptr);

// A child started with StartSelfAsChild that runs until a file appears: on
// scope exit creates `quitFile` and reaps the child.
class QuitFileChild {
public:
    QuitFileChild(QString quitFile, int pid)
        : m_quitFile(std::move(quitFile))
        , m_pid(pid)
    {
    }
    ~QuitFileChild();
    QuitFileChild(const QuitFileChild&) = delete;
    QuitFileChild& operator=(const QuitFileChild&) = delete;

private:
    QString m_quitFile;
    int m_pid;
};

// True inside a child started by the functions above.
bool IsChildRun();

} // namespace zk::test
