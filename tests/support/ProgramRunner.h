#pragma once
// Runs the built ZorvKelm program as a real process for the run-mode tests:
// each run gets its own data root, a clean environment (no display, no forced
// mode, no Qt platform) plus what the test adds, and every wait is bounded.

#include "tests/support/WaitUntil.h"

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace zk::test {

struct ProgramResult {
    int exitCode = -1; // -1: did not end in time or crashed
    QString errorOutput;
};

// The environment of a run in `dataRoot`: ZORVKELM_HOME and XDG_DATA_HOME set,
// DISPLAY, WAYLAND_DISPLAY, ZORVKELM_SERVICE and QT_QPA_PLATFORM removed, then
// `extra` ("NAME=value") applied.
QProcessEnvironment ProgramEnvironment(const QString& dataRoot, const QStringList& extra = {});

// Starts `program` (default: the built ZorvKelm) and returns the running process.
// `childSetup`, when given, runs in the child before the program is executed
// (limits a service manager would set).
std::unique_ptr<QProcess> StartProgram(const QProcessEnvironment& env, const QStringList& args = {},
    const QString& workingDir = {}, const QString& program = {}, const std::function<void()>& childSetup = {});

// Waits for a started program to end.
ProgramResult FinishProgram(QProcess& process, int timeoutMs = 20000);

// Asks a started program to end (SIGTERM, as a service manager does) and
// waits for it.
ProgramResult TerminateProgram(QProcess& process, int timeoutMs = 20000);

// StartProgram and FinishProgram together.
ProgramResult RunProgramToEnd(const QProcessEnvironment& env, const QStringList& args = {},
    const QString& workingDir = {}, const QString& program = {}, int timeoutMs = 20000);

// The status block of `dataRoot` as it stands in /dev/shm: {"header": {...},
// "slots": {"<index>": {...}} for the slots asked for, "reservedNonZero":
// [...]}; empty when the block does not exist.
QJsonObject ReadStatusBlock(const QString& dataRoot, const QList<int>& slotIndexes = {});

// Polls `done` every 20 ms for at most `timeoutMs`.

} // namespace zk::test
