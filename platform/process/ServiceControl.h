#pragma once
// The service control manager for the ZorvKelm service: is it installed,
// start it, stop it, what state is it in.
//
// Two backends stand for the Windows manager. Where systemd runs the machine,
// the service is the system unit "ZorvKelm.service", driven through systemctl.
// Elsewhere it is the wrapper program "ZorvKelmService" beside the program
// file, started detached in its own session; its pid is kept in
// "<data root>/ipc/ZorvKelmService.pid" so that other processes (a console, a
// later start) find it.
//
// Threading: one object may be used by one thread at a time; objects in other
// threads or processes may act on the same service. Starts and stops are not
// serialised between processes: the program's single-owner rule already
// leaves one process in charge of the service.

#include "platform/errors/Errors.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace zk {

// The values of the Windows SERVICE_* states.
enum class ServiceState : DWORD {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

enum class ServiceBackend {
    Automatic, // Systemd when systemd runs this machine, else Wrapper.
    Systemd,
    Wrapper,
};

// The backend Automatic stands for: Systemd when `systemdRunDir` is a folder
// (systemd creates /run/systemd/system at boot), else Wrapper.
ServiceBackend DetectServiceBackend(
    const QString& systemdRunDir = QStringLiteral("/run/systemd/system"));

struct ServiceControlOptions {
    ServiceBackend backend = ServiceBackend::Automatic;
    // Systemd: the systemctl program, a name looked up in PATH or a path.
    QString systemctl = QStringLiteral("systemctl");
    // Systemd: how long one systemctl call may take before it is killed.
    std::chrono::milliseconds commandTimeout {30000};
    // Wrapper: the folder holding ZorvKelmService; empty means the folder of
    // the running program file.
    QString wrapperDir;
    // Wrapper: how long stop() waits for the wrapper to end after SIGTERM.
    std::chrono::milliseconds stopTimeout {10000};
    // Systemd: the folder install() writes the unit file into.
    QString unitDir = QStringLiteral("/etc/systemd/system");
    // remove(): the wait between two looks at a stopping service, and how
    // many looks it takes at most before it removes the service anyway.
    std::chrono::milliseconds removePollInterval {1000};
    int removeMaxPolls = 150;
    // remove(): how it waits between looks (a sleep when empty); the caller
    // may keep its events running here.
    std::function<void(std::chrono::milliseconds)> wait;
};

// What the systemd unit of the service is made of.
struct ServiceUnitSettings {
    QString wrapperPath; // the program ExecStart= runs
    QString dataRoot; // ZORVKELM_HOME of the service
    QString consoleGroup; // ZORVKELM_CONSOLE_GROUP, empty for none
    QString user; // User=, empty for none
    QString group; // Group=, empty for none
};

// The text of the unit file (zk::unit::UnitText, the text the service
// wrapper's "--print-unit" prints); nothing when a value holds a control
// character (a unit line cannot carry it), or the program's path a quote or
// a backslash (systemd refuses to run such a path).
std::optional<QByteArray> ServiceUnitText(const ServiceUnitSettings& settings);

// The settings install() uses: the wrapper beside the program, the data root
// in use and its owner, the console group when set.
ServiceUnitSettings CurrentServiceUnitSettings(const QString& wrapperPath);

struct ServiceInstallResult {
    bool installed = false;
    // The service starts when the machine starts (systemd enabled it); the
    // wrapper alone starts only with the program.
    bool startsAtBoot = false;
    // Why it is not installed, one sentence for the user and the log.
    QString reason;
};

enum class ServiceRemoveResult {
    Removed, // or there was nothing to remove
    NoManager, // "Could not open service manager."
    NotRemoved, // "Could not remove service."
};

class ServiceControl {
public:
    explicit ServiceControl(ServiceControlOptions options = {});

    // The backend in use (never Automatic).
    ServiceBackend backend() const { return m_backend; }

    // Systemd: systemd knows the unit. Wrapper: the wrapper is an executable
    // regular file.
    bool isInstalled() const;

    // Systemd: the unit's active state (activating and deactivating are the
    // pending states; an unknown or failed unit is stopped). Wrapper: Running
    // when the pid file names a live process whose program file is the
    // wrapper, else Stopped; a stale pid of another program is Stopped.
    ServiceState state() const;

    // Starts the service. Errors (Win32 numbers): ERROR_SERVICE_DOES_NOT_EXIST
    // when it is not installed, ERROR_SERVICE_ALREADY_RUNNING, else what
    // systemctl or the start reported (ERROR_ACCESS_DENIED, ERROR_TIMEOUT,
    // the mapping of errno...). The wrapper runs detached: its own session,
    // standard streams on /dev/null, working folder "/", no descriptors of
    // ours, and it is never our child, so it leaves no zombie here.
    LONG start();

    // Stops the service and waits for it to end: ERROR_SERVICE_DOES_NOT_EXIST
    // when it is not installed, ERROR_SERVICE_NOT_ACTIVE when it is not
    // running (a stale pid file is removed, its process left alone).
    // Wrapper: SIGTERM, then up to stopTimeout for the process to end, then the
    // pid file is removed; ERROR_TIMEOUT when it is still running, with the pid
    // file kept so that a later stop can try again.
    LONG stop();

    // Registers the service. Systemd: writes the unit file into unitDir,
    // reloads systemd and enables the unit; installed when systemd knows the
    // unit afterwards (also when it was installed before). Wrapper: nothing to
    // register; installed when the wrapper is beside the program. Either way
    // a missing wrapper is not installed, and each failure gives its reason.
    ServiceInstallResult install();

    // Stops the service, waits while it is stopping (removePollInterval,
    // at most removeMaxPolls looks), then unregisters it. Systemd: disables
    // the unit, deletes its file and reloads systemd; NoManager when
    // systemctl cannot be run, NotRemoved when the disable or the delete
    // fails; a unit systemd does not know and whose file is missing counts
    // as removed. Wrapper: stops the wrapper; nothing else is registered.
    ServiceRemoveResult remove();

    // Wrapper: the wrapper's program file (not necessarily existing).
    QString wrapperPath() const;

    // "<data root>/ipc/ZorvKelmService.pid", from the data root at call time.
    static QString PidFilePath();

    static constexpr char kUnitName[] = "ZorvKelm.service";
    static constexpr char kWrapperName[] = "ZorvKelmService";

private:
    bool systemdIsInstalled() const;
    ServiceState systemdState() const;
    LONG systemdCommand(const char* verb) const;
    QString systemdStepFailure(const char* verb) const;
    // The unit's name after every verb but daemon-reload.
    static QStringList SystemctlArguments(const char* verb);
    QString unitFilePath() const;

    bool wrapperIsInstalled() const;
    std::optional<pid_t> runningWrapperPid() const;
    LONG wrapperStart();
    LONG wrapperStop();

    ServiceControlOptions m_options;
    ServiceBackend m_backend;
};

namespace detail {
// Reads the text of a pid file: decimal digits with an optional final newline,
// a value from 2 up to the largest pid. Anything else is nothing, so damaged
// files never lead to signalling process 0, 1 or a process group.
std::optional<pid_t> ParsePidFileText(QByteArrayView text);
} // namespace detail

} // namespace zk
