// A stand-in for the service wrapper ZorvKelmService in the service control
// tests: it writes how it was started to the file named by
// ZK_FAKE_SERVICE_REPORT, then waits for SIGTERM (ignored when
// ZK_FAKE_SERVICE_IGNORE_TERM is "1"). It ends by itself after two minutes,
// so a failed test leaves nothing running for long.
#include <dirent.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <string>
#include <unistd.h>

namespace {

std::string Link(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n < 0 ? std::string("?") : std::string(target, size_t(n));
}

// The open descriptors, as "0 1 2 ...", without the one listing them.
std::string OpenDescriptors()
{
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return "?";
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir))
            continue;
        list += list.empty() ? "" : " ";
        list += entry->d_name;
    }
    ::closedir(dir);
    return list;
}

void Report(const char* path)
{
    // Everything is gathered before the report file is opened, so that its
    // descriptor is not listed.
    const std::string fds = OpenDescriptors();
    const std::string cwd = Link("/proc/self/cwd");
    const std::string streams[]
        = {Link("/proc/self/fd/0"), Link("/proc/self/fd/1"), Link("/proc/self/fd/2")};
    const char* home = std::getenv("ZORVKELM_HOME");

    const std::string temp = std::string(path) + ".tmp";
    FILE* out = std::fopen(temp.c_str(), "w");
    if (!out)
        return;
    std::fprintf(out, "pid=%d\nsid=%d\nppid=%d\ncwd=%s\nfd0=%s\nfd1=%s\nfd2=%s\nfds=%s\nhome=%s\n",
        int(::getpid()), int(::getsid(0)), int(::getppid()), cwd.c_str(), streams[0].c_str(),
        streams[1].c_str(), streams[2].c_str(), fds.c_str(), home ? home : "");
    std::fclose(out);
    std::rename(temp.c_str(), path);
}

} // namespace

int main()
{
    const char* ignore = std::getenv("ZK_FAKE_SERVICE_IGNORE_TERM");
    if (ignore && std::string(ignore) == "1")
        std::signal(SIGTERM, SIG_IGN);
    ::alarm(120);
    if (const char* report = std::getenv("ZK_FAKE_SERVICE_REPORT"))
        Report(report);
    for (;;)
        ::pause();
}
