#include "platform/process/RunProgram.h"

#include "platform/fd/FileLimit.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {

namespace {

// SIGKILL cannot be refused, so this only waits for the kernel to tear the
// process down; a process stuck in the kernel is left to QProcess's destructor.
constexpr int kReapAfterKillMs = 5000;

} // namespace

QString FindProgram(const QString& program)
{
    if (program.isEmpty())
        return {};
    if (!program.contains(u'/'))
        return QStandardPaths::findExecutable(program);

    const QByteArray encoded = QFile::encodeName(program);
    struct stat st { };
    if (::stat(encoded.constData(), &st) != 0 || !S_ISREG(st.st_mode)
        || ::access(encoded.constData(), X_OK) != 0)
        return {};
    return program;
}

ProgramResult RunProgram(
    const QString& program, const QStringList& arguments, std::chrono::milliseconds timeout)
{
    ProgramResult result;
    const QString path = FindProgram(program);
    if (path.isEmpty()) {
        result.error = ERROR_FILE_NOT_FOUND;
        return result;
    }

    const int timeoutMs = int(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    QProcess process;
    process.setProgram(path);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setChildProcessModifier([] { RestoreStartedOpenFileLimit(); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs)) {
        // The file was there a moment ago; it vanished, or exec refused it.
        result.error = ERROR_FILE_NOT_FOUND;
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(kReapAfterKillMs);
        result.error = ERROR_TIMEOUT;
    } else if (process.exitStatus() != QProcess::NormalExit) {
        result.error = ERROR_INVALID_FUNCTION;
    } else {
        result.exitCode = process.exitCode();
    }
    result.output = process.readAllStandardOutput().left(ProgramResult::kMaxOutputBytes);
    result.errorOutput = process.readAllStandardError().left(ProgramResult::kMaxOutputBytes);
    return result;
}

} // namespace zk
