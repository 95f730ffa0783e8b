#pragma once
// Runs a program that hands work to the desktop (a mail composer, a file
// manager) with an argument list, never through a shell, and waits for it
// while the calling thread's event loop keeps running, so windows stay
// responsive. A program still running after the wait is left to run on and
// counts as handed over.
//
// Threading: a thread with a Qt event loop (the GUI thread).

#include <QString>
#include <QStringList>

#include <chrono>

namespace zk {

struct HandOverResult {
    enum class Outcome {
        Missing, // not found, or it could not be started
        Exited, // it ended by itself with `exitCode`
        Crashed, // a signal ended it
        StillRunning, // the wait ended first; it runs on
    };
    Outcome outcome = Outcome::Missing;
    int exitCode = -1;
};

HandOverResult HandOverToProgram(
    const QString& program, const QStringList& arguments, std::chrono::milliseconds wait);

} // namespace zk
