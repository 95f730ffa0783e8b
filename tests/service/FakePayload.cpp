// A stand-in for ZorvKelm under the service wrapper. It appends one line to
// the file named by ZK_PAYLOAD_REPORT for its start ("start <pid> <ms>
// <service> <argc> <argv0> <cwd>", ms when the process was made, on the
// boot-time clock, so that its loading time does not count), then acts as
// ZK_PAYLOAD_MODE says:
// - "close": owns the command mailslot, waits for one message, reports it as
//   "message <hex> <ms>" (ms now, on the same clock) and ends with 0;
// - "exit": ends with 0 at once;
// - "stubborn": ignores SIGTERM and never reads a message.
// It ends by itself after two minutes, so a failed test leaves nothing behind.
#include "platform/ipc/Mailslot.h"

#include <QByteArray>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace {

void Report(const std::string& line)
{
    const char* path = std::getenv("ZK_PAYLOAD_REPORT");
    if (!path)
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// When this process was made (field 22 of /proc/self/stat, in clock ticks
// since boot), in milliseconds.
long long StartMs()
{
    char buffer[1024] = {};
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    // The fields after the command name, which ends at the last ')'.
    const char* p = std::strrchr(buffer, ')');
    if (!p)
        return -1;
    p += 2; // field 3
    for (int field = 3; field < 22 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p)
            ++p;
    }
    if (!p)
        return -1;
    return std::strtoll(p, nullptr, 10) * 1000 / ::sysconf(_SC_CLK_TCK);
}

} // namespace

int main(int argc, char** argv)
{
    ::alarm(120);
    const std::string mode = std::getenv("ZK_PAYLOAD_MODE") ? std::getenv("ZK_PAYLOAD_MODE") : "";
    const char* service = std::getenv("ZORVKELM_SERVICE");
    char cwd[PATH_MAX] = "?";
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = '?';
    if (mode == "stubborn")
        std::signal(SIGTERM, SIG_IGN);
    zk::MailslotCreateResult owned;
    if (mode == "close")
        owned = zk::Mailslot::Create(QStringLiteral("vurovu"));
    Report("start " + std::to_string(::getpid()) + " " + std::to_string(StartMs()) + " "
        + (service ? service : "-") + " " + std::to_string(argc) + " " + argv[0] + " " + cwd);
    if (mode == "exit")
        return 0;
    for (;;) {
        if (owned.mailslot.isOpen()) {
            if (const std::optional<QByteArray> message = owned.mailslot.Read()) {
                timespec now {};
                clock_gettime(CLOCK_BOOTTIME, &now);
                Report("message " + message->toHex().toStdString() + " "
                    + std::to_string((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000));
                return 0;
            }
        }
        ::usleep(20000);
    }
}
