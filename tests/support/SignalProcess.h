#pragma once
// Signals a child a test started through QProcess.

#include <QProcess>

#include <csignal>
#include <sys/types.h>

// Sends `signal` to `process` while it runs; false once QProcess has seen it
// end, when processId() is 0: kill() would take that for the whole process
// group, the test run with every test in it.
inline bool SignalProcess(const QProcess& process, int signal)
{
    const auto pid = pid_t(process.processId());
    return pid > 0 && ::kill(pid, signal) == 0;
}
