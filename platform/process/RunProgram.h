#pragma once
// Runs a helper program to completion with an argument list (never through a
// shell), with a bound on how long it may take, and collects what it printed.
// Used for the system tools the platform layers drive (systemctl, xdg-mime...).
//
// Threading: may be called from any thread; the call blocks for at most the
// given time-out plus the moment it takes to kill a program that overran it.

#include "platform/errors/Errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

namespace zk {

struct ProgramResult {
    // ERROR_SUCCESS when the program ran and exited by itself (whatever its
    // exit code); ERROR_FILE_NOT_FOUND when it is missing or not executable;
    // ERROR_TIMEOUT when it was killed after the time-out; ERROR_INVALID_FUNCTION
    // when a signal ended it.
    LONG error = ERROR_SUCCESS;
    // The exit code; meaningful only when `error` is ERROR_SUCCESS.
    int exitCode = -1;
    // Standard output and standard error, each cut to kMaxOutputBytes.
    QByteArray output;
    QByteArray errorOutput;

    static constexpr qsizetype kMaxOutputBytes = 64 * 1024;

    bool succeeded() const { return error == ERROR_SUCCESS && exitCode == 0; }
};

// The absolute path of `program`: a name without "/" is looked up in PATH, a
// path must name an executable regular file. Empty when there is none.
QString FindProgram(const QString& program);

// Starts `program` (see FindProgram) with `arguments` and the current
// environment, standard input closed, and waits for it to end. A program still
// running after `timeout` is killed.
ProgramResult RunProgram(
    const QString& program, const QStringList& arguments, std::chrono::milliseconds timeout);

} // namespace zk
