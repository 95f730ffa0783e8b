// Logins on every request: small GETs per second from 8 parallel raw clients
// with "authenticate" on and a warm verification cache, against the same with
// "authenticate" off. Also one cold check (a full PBKDF2 verification) in ms.
// Target: at least 0.9x the rate without logins. Exits 1 when missed.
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
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {


bool OneRequest(uint16_t port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
    server.Stop();
    if (!allOk)
        return 1;
    return zk::bench::TargetsMet(ratio >= 0.9);
}
