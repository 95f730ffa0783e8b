/*
 * Runs a program as a child process with bounded waits, and turns the status block it shares in
 * /dev/shm into JSON. A run goes from the environment through the start to the finish, where the
 * exit code and error text are collected; the other run functions are built from these steps. The
 * block is read from one copy of its file, and tables of named readers decide which members reach
 * the JSON. Nothing is kept between calls, so the caller holds the process and passes the same
 * data root to both halves.
 */
#include "tests/support/ProgramRunner.h"

#include "app/SharedStatusBlock.h"
#include "platform/ipc/SharedMemory.h"

#include "tests/support/SignalProcess.h"
#include "tests/support/TestPaths.h"
#include <QFile>
#include <QJsonArray>

#include <csignal>
#include <memory>
#include <type_traits>

namespace zk::test {

QProcessEnvironment ProgramEnvironment(const QString& dataRoot, const QStringList& extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed before the extra entries are applied, so a test can put one of these back, such as
    // QT_QPA_PLATFORM.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZORVKELM_SERVICE", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("ZORVKELM_HOME"), dataRoot);
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataRoot + QStringLiteral("/xdg"));
    for (const QString& entry : extra) {
        // Split at the first equals sign only: "A=b=c" sets A to "b=c".
        const qsizetype eq = entry.indexOf(u'=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

// The caller must hold on to the returned process while the program is needed: destroying a
// running QProcess kills its program.
std::unique_ptr<QProcess> StartProgram(const QProcessEnvironment& env, const QStringList& args,
    const QString& workingDir, const QString& program, const std::function<void()>& childSetup)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->setProgram(program.isEmpty() ? BuildPath(QStringLiteral(ZK_PROGRAM_PATH)) : program);
    process->setArguments(args);
    if (!workingDir.isEmpty())
        process->setWorkingDirectory(workingDir);
    // Standard output is dropped, while standard error stays a pipe that FinishProgram reads.
    process->setStandardOutputFile(QProcess::nullDevice());
    if (childSetup)
        process->setChildProcessModifier(childSetup);
    process->start();
    // The outcome is not reported: a program that failed to start is returned too, and
    // FinishProgram then gives the exit code -1.
    process->waitForStarted(10000);
    return process;
}

// The process must not have been waited to its end already: waitForFinished then returns false and
// the exit code stays -1.
ProgramResult FinishProgram(QProcess& process, int timeoutMs)
{
    ProgramResult result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // The second wait collects the killed child; what it wrote before is still read below.
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        // Set only for a program that exited by itself. One ended by a signal counts as crashed
        // and keeps -1, so after TerminateProgram a real code means that the program handled
        // SIGTERM.
        result.exitCode = process.exitCode();
    }
    result.errorOutput = QString::fromUtf8(process.readAllStandardError());
    return result;
}

ProgramResult TerminateProgram(QProcess& process, int timeoutMs)
{
    SignalProcess(process, SIGTERM);
    return FinishProgram(process, timeoutMs);
}

// The waits add up: 10 s for the start, timeoutMs for the run and 5 s after a kill, so at most
// about 35 s with the default of 20000.
ProgramResult RunProgramToEnd(const QProcessEnvironment& env, const QStringList& args,
    const QString& workingDir, const QString& program, int timeoutMs)
{
    std::unique_ptr<QProcess> process = StartProgram(env, args, workingDir, program);
    return FinishProgram(*process, timeoutMs);
}

namespace {

// The block as one read of its file in /dev/shm finds it; the fields are
// taken from the copy while the program may go on writing the block.
std::unique_ptr<SharedStatusBlock> CopyStatusBlock(const QString& path)
{
    QFile file(path);
    // A file of any other length is treated as no block, because its bytes could not be laid over
    // the struct.
    if (!file.open(QIODevice::ReadOnly) || file.size() != qint64(sizeof(SharedStatusBlock)))
        return nullptr;
    auto block = std::make_unique<SharedStatusBlock>();
    if (file.read(reinterpret_cast<char*>(block.get()), sizeof(SharedStatusBlock))
        != qint64(sizeof(SharedStatusBlock)))
        return nullptr;
    return block;
}

// Picks the JSON form by the member's type at compile time. The char16_t case must stand first, as
// such a text is an array too and would otherwise come out as a list of numbers. Numbers pass
// through double, which is exact for whole numbers up to 2^53; a bool becomes 0 or 1.
template <typename T> QJsonValue FieldJson(const T& field)
{
    if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char16_t>) {
        return ReadStatusText(field);
    } else if constexpr (std::is_array_v<T>) {
        QJsonArray values;
        for (const auto& value : field)
            values.append(double(value));
        return values;
    } else {
        return double(field);
    }
}

// The fields put in the JSON, named as their members.
template <typename Record> struct Field {
    // Points to the string literal the macro makes from the member's name, so it stays valid for
    // the whole run.
    const char* name;
    // A plain function pointer is enough because the macro's lambda captures nothing; it lets
    // members of different types share one table.
    QJsonValue (*read)(const Record&);
};

// clang-format off
#define ZK_STATUS_FIELD(Record, member) \
    Field<Record> { #member, [](const Record& r) { return FieldJson(r.member); } }
// clang-format on

const Field<SharedStatusBlock> kHeaderFields[] = {
    ZK_STATUS_FIELD(SharedStatusBlock, ownerReady),
    ZK_STATUS_FIELD(SharedStatusBlock, consoleAttached),
    ZK_STATUS_FIELD(SharedStatusBlock, consoleHeartbeat),
    ZK_STATUS_FIELD(SharedStatusBlock, consoleVisible),
    ZK_STATUS_FIELD(SharedStatusBlock, wantedCamera),
    ZK_STATUS_FIELD(SharedStatusBlock, logCount),
    ZK_STATUS_FIELD(SharedStatusBlock, logAlertCount),
    ZK_STATUS_FIELD(SharedStatusBlock, ftpBackupRunning),
    ZK_STATUS_FIELD(SharedStatusBlock, remoteActive),
    ZK_STATUS_FIELD(SharedStatusBlock, paused),
    ZK_STATUS_FIELD(SharedStatusBlock, anyMotion),
    ZK_STATUS_FIELD(SharedStatusBlock, remoteActivePainted),
    ZK_STATUS_FIELD(SharedStatusBlock, bringToFront),
    ZK_STATUS_FIELD(SharedStatusBlock, wakeRequest),
    ZK_STATUS_FIELD(SharedStatusBlock, closeRequest),
    ZK_STATUS_FIELD(SharedStatusBlock, updateDownloading),
    ZK_STATUS_FIELD(SharedStatusBlock, openFileRequest),
    ZK_STATUS_FIELD(SharedStatusBlock, goTimeMs),
    ZK_STATUS_FIELD(SharedStatusBlock, openFilePath),
    ZK_STATUS_FIELD(SharedStatusBlock, clipsDiskFreeKb),
    ZK_STATUS_FIELD(SharedStatusBlock, clipsDiskTotalKb),
    ZK_STATUS_FIELD(SharedStatusBlock, updateBytesReceived),
    ZK_STATUS_FIELD(SharedStatusBlock, updateBytesTotal),
};

// A member reaches the JSON only when it is listed here. Renaming one changes its JSON key as
// well, so tests that look up the old key would find no value.
const Field<CameraStatus> kSlotFields[] = {
    ZK_STATUS_FIELD(CameraStatus, inUse),
    ZK_STATUS_FIELD(CameraStatus, slotIndex),
    ZK_STATUS_FIELD(CameraStatus, scheduleProfile),
    ZK_STATUS_FIELD(CameraStatus, lastSentTick),
    ZK_STATUS_FIELD(CameraStatus, name),
    ZK_STATUS_FIELD(CameraStatus, creationTime),
    ZK_STATUS_FIELD(CameraStatus, pendingRequest),
    ZK_STATUS_FIELD(CameraStatus, framesProcessed),
    ZK_STATUS_FIELD(CameraStatus, motionValue),
    ZK_STATUS_FIELD(CameraStatus, motionTriggers),
    ZK_STATUS_FIELD(CameraStatus, clipsRecorded),
    ZK_STATUS_FIELD(CameraStatus, imagesPosted),
    ZK_STATUS_FIELD(CameraStatus, webFramesSent),
    ZK_STATUS_FIELD(CameraStatus, smsSent),
    ZK_STATUS_FIELD(CameraStatus, programsRun),
    ZK_STATUS_FIELD(CameraStatus, soundsPlayed),
    ZK_STATUS_FIELD(CameraStatus, callsMade),
    ZK_STATUS_FIELD(CameraStatus, emailsSent),
    ZK_STATUS_FIELD(CameraStatus, watchdogEvents),
    ZK_STATUS_FIELD(CameraStatus, wantedWhileMinimised),
    ZK_STATUS_FIELD(CameraStatus, selected),
    ZK_STATUS_FIELD(CameraStatus, manualRecording),
    ZK_STATUS_FIELD(CameraStatus, recording),
    ZK_STATUS_FIELD(CameraStatus, motion),
    ZK_STATUS_FIELD(CameraStatus, triggered),
    ZK_STATUS_FIELD(CameraStatus, bringToFront),
    ZK_STATUS_FIELD(CameraStatus, liveAudio),
    ZK_STATUS_FIELD(CameraStatus, captureStartStep),
    ZK_STATUS_FIELD(CameraStatus, errorCode),
    ZK_STATUS_FIELD(CameraStatus, errorText),
    ZK_STATUS_FIELD(CameraStatus, frameTimeCounter),
    ZK_STATUS_FIELD(CameraStatus, frameTimes),
    ZK_STATUS_FIELD(CameraStatus, clipPath),
    ZK_STATUS_FIELD(CameraStatus, captureWidth),
    ZK_STATUS_FIELD(CameraStatus, captureHeight),
    ZK_STATUS_FIELD(CameraStatus, captureIntervalHns),
    ZK_STATUS_FIELD(CameraStatus, captureSizes),
    ZK_STATUS_FIELD(CameraStatus, captureInput),
    ZK_STATUS_FIELD(CameraStatus, postingActivity),
    ZK_STATUS_FIELD(CameraStatus, alertActivity),
};

#undef ZK_STATUS_FIELD

// The table is taken by reference to keep its length N, so a new row needs no count changed.
template <typename Record, size_t N>
QJsonObject RecordJson(const Record& record, const Field<Record> (&fields)[N])
{
    QJsonObject out;
    for (const Field<Record>& field : fields)
        out.insert(QLatin1String(field.name), field.read(record));
    return out;
}

// The block offsets of reserved bytes that are not zero.
QJsonArray ReservedNonZero(const SharedStatusBlock& block)
{
    QJsonArray found;
    const auto* base = reinterpret_cast<const uint8_t*>(&block);
    // Each member is taken by reference, so that sizeof gives the size of the whole array and not
    // of a pointer.
    auto check = [&](const auto& reserved) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&reserved);
        for (size_t i = 0; i < sizeof(reserved); ++i) {
            // Counted from the start of the block, not of the member: the third byte of a member
            // at offset 400 is listed as 402.
            if (bytes[i] != 0)
                found.append(double(bytes + i - base));
        }
    };
    check(block.reserved1);
    check(block.reserved13);
    check(block.reserved28);
    check(block.reserved410);
    check(block.reserved419);
    // The slots' offsets count from the start of the block too, so an offset also tells which slot
    // it lies in.
    for (const CameraStatus& slot : block.cameras)
        check(slot.reserved1982);
    return found;
}

} // namespace

QJsonObject ReadStatusBlock(const QString& dataRoot, const QList<int>& slotIndexes)
{
    const QString name = SharedMemoryName(kStatusBlockMappingName, dataRoot);
    if (name.isEmpty())
        return {};
    // The name is joined without a separator, so it has to bring its own leading slash.
    const std::unique_ptr<SharedStatusBlock> block
        = CopyStatusBlock(QStringLiteral("/dev/shm") + name);
    if (!block)
        return {};
    QJsonObject cameraSlots;
    for (int index : slotIndexes) {
        // An index outside the slots is left out without an error: asking for 0 and -1 gives the
        // key "0" alone. A slot is written whether or not it is in use; its inUse member tells.
        if (index >= 0 && index < kCameraSlotCount)
            cameraSlots.insert(
                QString::number(index), RecordJson(block->cameras[index], kSlotFields));
    }
    // All three parts come from the same copy, so a later write by the program cannot make them
    // differ.
    return QJsonObject {
        {QStringLiteral("header"), RecordJson(*block, kHeaderFields)},
        {QStringLiteral("slots"), cameraSlots},
        {QStringLiteral("reservedNonZero"), ReservedNonZero(*block)},
    };
}

} // namespace zk::test
