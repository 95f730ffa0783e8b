#pragma once
// One run of the built zkconfig on the test's data root (ZORVKELM_HOME as
// this process has it), for the whole-program cases that set up and check
// the store as a user would.

#include "tests/support/TestPaths.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace zk::test {

struct CommandRun {
    int exitCode = -1; // -1: did not end in time or crashed
    QString output;
    QString errors;
};

inline CommandRun RunZkconfig(const QStringList& args)
{
    QProcess command;
    command.start(BuildPath(QStringLiteral(ZK_ZKCONFIG_PATH)), args);
    CommandRun run;
    if (!command.waitForFinished(60000))
        return run;
    run.exitCode = command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
    run.output = QString::fromUtf8(command.readAllStandardOutput());
    run.errors = QString::fromUtf8(command.readAllStandardError());
    return run;
}

} // namespace zk::test
