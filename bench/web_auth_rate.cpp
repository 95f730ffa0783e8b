// Logins on every request: small GETs per second from 8 parallel raw clients
// with "authenticate" on and a warm verification cache, against the same with
// "authenticate" off. Also one cold check (a full PBKDF2 verification) in ms.
// Target: at least 0.9x the rate without logins.
//
// Then a flood of wrong passwords: 40 clients of another process sending
// them from one address, each again as soon as it has its answer, while a
// correct user signs in from another address every 200 ms. Targets: the
// server spends at most 0.1 core on the flood, and every correct sign-in is
// answered within 100 ms. Exits 1 when a target is missed.
//
//   web_auth_rate [--seconds N]

#include "BenchWebServer.h"

#include "app/Base64.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"
#include "remote/WebServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {


bool OneRequest(uint16_t port, const QByteArray& request, const char* from = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[4096];
        QByteArray answer;
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, n);
        ok = answer.startsWith("HTTP/1.1 200");
    }
    ::close(fd);
    return ok;
}

double RequestsPerSecond(uint16_t port, const QByteArray& request, double seconds, bool& allOk)
{
    std::atomic<long> done {0};
    std::atomic<bool> failed {false};
    std::atomic<bool> stop {false};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                if (OneRequest(port, request))
                    ++done;
                else
                    failed = true;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& client : clients)
        client.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    allOk = allOk && !failed.load();
    return double(done.load()) / wall;
}

double ProcessCpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// 40 clients of a child process, each sending a wrong password from
// 127.0.0.2 as soon as its last one was answered, for `seconds`.
pid_t StartFlood(uint16_t port, double seconds)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    const QByteArray wrong = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
        + Base64EncodeBytes("bench:wrong") + "\r\n\r\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end)
                OneRequest(port, wrong, "127.0.0.2");
        });
    }
    for (auto& client : clients)
        client.join();
    ::_exit(0);
}

struct FloodResult {
    double serverCores = 0;
    double slowestSignInMs = 0;
    bool signInsOk = true;
};

// Seconds from the flood's start to the measure: past its first burst and
// into the waits.
constexpr double kFloodSettleSeconds = 2.0;

FloodResult MeasureFlood(uint16_t port, const QByteArray& good, double seconds)
{
    const pid_t flood = StartFlood(port, seconds + kFloodSettleSeconds + 0.5);
    // The first failures of the flood are checked in full (40 clients at
    // once, each a key derivation, about a second of this machine under
    // load); what follows is what the throttle leaves.
    std::this_thread::sleep_for(std::chrono::duration<double>(kFloodSettleSeconds));
    FloodResult result;
    const double cpu = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto asked = std::chrono::steady_clock::now();
        result.signInsOk = OneRequest(port, good, "127.0.0.3") && result.signInsOk;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
        result.slowestSignInMs = std::max(result.slowestSignInMs, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.serverCores = (ProcessCpuSeconds() - cpu) / wall;
    int status = 0;
    ::waitpid(flood, &status, 0);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    double seconds = zk::bench::Scaled(3.0, 0.5);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[++i]);
    }
    QTemporaryDir dir;
    ::setenv("ZORVKELM_HOME", qPrintable(dir.path()), 1);
    zk::RegUseStore(dir.path() + QStringLiteral("/registry.db"));
    const QString www = dir.path() + QStringLiteral("/www");
    QDir().mkpath(www);
    QFile page(www + QStringLiteral("/small.txt"));
    if (!page.open(QIODevice::WriteOnly))
        return 2;
    page.write(QByteArray(512, 'x'));
    page.close();

    const QString hash = HashPassword(QStringLiteral("secret"));
    const auto cold = std::chrono::steady_clock::now();
    if (VerifyPassword(QStringLiteral("bench"), QStringLiteral("secret"), hash) != PasswordMatch::Yes)
        return 2;
    const double coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold).count();
    SetRegString(kRegistryRoot, QStringLiteral("server\\users\\bench"), hash, QStringLiteral("password"));

    zk::bench::BenchWebServer server(dir.path());
    if (!server.Start())
        return 2;
    const uint16_t port = server.Port();
    const QByteArray request = "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
        + Base64EncodeBytes("bench:secret") + "\r\n\r\n";

    bool allOk = true;
    double withLogin = 0;
    double without = 0;
    for (int round = 0; round < 2; ++round) {
        SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 1);
        withLogin = std::max(withLogin, RequestsPerSecond(port, request, seconds / 2, allOk));
        SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 0);
        without = std::max(without, RequestsPerSecond(port, request, seconds / 2, allOk));
    }
    const double ratio = without > 0 ? withLogin / without : 0;
    std::printf("8 clients: with logins %.0f req/s, without %.0f req/s: %.2fx (target >= 0.9); "
                "one cold check %.0f ms%s\n",
        withLogin, without, ratio, coldMs, allOk ? "" : "; some requests failed");
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 1);
    const FloodResult flood = MeasureFlood(port, request, seconds);
    std::printf("wrong passwords from one address, 40 clients: the server %.3f core (target <= 0.1); "
                "correct sign-ins from another address: slowest %.1f ms (target <= 100)%s\n",
        flood.serverCores, flood.slowestSignInMs, flood.signInsOk ? "" : "; a correct sign-in failed");
    server.Stop();
    if (!allOk || !flood.signInsOk)
        return 1;
    return zk::bench::TargetsMet(ratio >= 0.9 && flood.serverCores <= 0.1 && flood.slowestSignInMs <= 100);
}
