#include "tests/support/ProgramRunner.h"

#include "app/SharedStatusBlock.h"
#include "platform/ipc/SharedMemory.h"

#include "tests/support/TestPaths.h"
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <csignal>

namespace zk::test {

QProcessEnvironment ProgramEnvironment(const QString& dataRoot, const QStringList& extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZORVKELM_SERVICE", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("ZORVKELM_HOME"), dataRoot);
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataRoot + QStringLiteral("/xdg"));
    for (const QString& entry : extra) {
        const qsizetype eq = entry.indexOf(u'=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

std::unique_ptr<QProcess> StartProgram(const QProcessEnvironment& env, const QStringList& args,
    const QString& workingDir, const QString& program)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setProgram(program.isEmpty() ? BuildPath(QStringLiteral(ZK_PROGRAM_PATH)) : program);
    process->setArguments(args);
    if (!workingDir.isEmpty())
        process->setWorkingDirectory(workingDir);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start();
    process->waitForStarted(10000);
    return process;
}

ProgramResult FinishProgram(QProcess& process, int timeoutMs)
{
    ProgramResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.errorOutput = QString::fromUtf8(process.readAllStandardError());
    return result;
}

ProgramResult RunProgramToEnd(const QProcessEnvironment& env, const QStringList& args,
    const QString& workingDir, const QString& program, int timeoutMs)
{
    std::unique_ptr<QProcess> process = StartProgram(env, args, workingDir, program);
    return FinishProgram(*process, timeoutMs);
}

QJsonObject ReadStatusBlock(const QString& dataRoot, const QList<int>& slotIndexes)
{
    const QString name = SharedMemoryName(kStatusBlockMappingName, dataRoot);
    if (name.isEmpty() || !QFile::exists(QStringLiteral("/dev/shm") + name))
        return {};
    QProcess reader;
    QStringList args {SourcePath(QStringLiteral("tests/app/status_block_reader.py")), name};
    for (int index : slotIndexes)
        args << QString::number(index);
    reader.start(QStringLiteral("python3"), args);
    if (!reader.waitForFinished(10000) || reader.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

} // namespace zk::test
