// A stand-in for the service wrapper ZorvKelmService in the run-mode tests:
// started by the service control layer, it starts the ZorvKelm program that
// lies beside it in service mode (ZORVKELM_SERVICE=1), and on SIGTERM asks it
// to close with SIGTERM and waits for it, as the real wrapper's stop does. It
// ends by itself after two minutes, so a failed test leaves nothing running.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;

extern "C" void OnTerm(int)
{
    g_stop = 1;
}

std::string SelfFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string self(path, size_t(n));
    return self.substr(0, self.rfind('/'));
}

} // namespace

int main()
{
    struct sigaction action { };
    action.sa_handler = OnTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    ::alarm(120);

    const std::string program = SelfFolder() + "/ZorvKelm";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("ZORVKELM_SERVICE", "1", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0)
        return 1;
    int status = 0;
    while (!g_stop) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return 0;
        ::usleep(20000);
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    return 0;
}
