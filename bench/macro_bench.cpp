// ExpandMacros against glibc in the same process, at the current time:
//  - "%Y-%m-%d %H:%M:%S" against strftime of the same format on the same
//    time, once with the local-time conversion (time + localtime_r +
//    strftime, the whole job) and once on a prepared struct tm; target at most
//    3x the time of each;
//  - "Cam %1 %H:%M" against one GetRegString of "%1" plus localtime_r and
//    strftime of "%H:%M"; target at most 1.5x.
// Each figure is the best of --rounds runs of --calls calls. Prints the times
// per call and the ratios; exits 1 when a target is missed.
//
//   macro_bench [--calls N] [--rounds N]

#include "app/ExpandMacros.h"
#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "platform/registry/Registry.h"

#include <QDir>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

volatile size_t g_sink = 0;

// Nanoseconds per call of `work`, the best of `rounds` runs of `calls` calls.
double BestNs(int rounds, int calls, const std::function<void()>& work)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const Clock::time_point begin = Clock::now();
        for (int i = 0; i < calls; ++i)
            work();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
        best = std::min(best, ns / calls);
    }
    return best;
}

bool Report(
    const char* what, double ours, double reference, const char* referenceName, double target)
{
    const double ratio = ours / reference;
    std::printf("%-22s ExpandMacros %8.1f ns, %-34s %8.1f ns, ratio %.2f (target <= %.1f)\n", what,
        ours, referenceName, reference, ratio, target);
    return ratio <= target;
}

} // namespace

int main(int argc, char** argv)
{
    int calls = zk::bench::Scaled(200000, 20000);
    int rounds = zk::bench::Scaled(5, 1);
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--calls"))
            calls = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    std::string root = (QDir::tempPath() + QStringLiteral("/zk-macro-bench-XXXXXX")).toStdString();
    if (!::mkdtemp(root.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("ZORVKELM_HOME", root.c_str(), 1);
    const QString rootPath = QString::fromStdString(root);
    zk::RegUseStore(rootPath + QStringLiteral("/registry.db"));
    ::setenv("TZ", "Europe/Berlin", 0);
    ::tzset();
    const QString key = QStringLiteral("macros");
    if (!SetRegString(kRegistryRoot, key, QStringLiteral("Gate"), QStringLiteral("%1"))) {
        std::fprintf(stderr, "macro_bench: cannot write the store\n");
        return 1;
    }

    const QString full = QStringLiteral("%Y-%m-%d %H:%M:%S");
    const QString camera = QStringLiteral("Cam %1 %H:%M");
    // Both sides must produce the same text.
    {
        QString ours = full;
        ExpandMacros(ours);
        char buffer[64];
        const time_t now = std::time(nullptr);
        tm local {};
        localtime_r(&now, &local);
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
        if (ours != QLatin1String(buffer))
            std::fprintf(stderr, "macro_bench: \"%s\" differs from \"%s\" (a second passed?)\n",
                qPrintable(ours), buffer);
    }

    auto expand = [](const QString& text) {
        return [&text] {
            QString copy = text;
            ExpandMacros(copy);
            g_sink = g_sink + size_t(copy.size());
        };
    };
    auto strftimeWhole = [] {
        char buffer[64];
        const time_t now = std::time(nullptr);
        tm local {};
        localtime_r(&now, &local);
        g_sink = g_sink + std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    };
    tm prepared {};
    const time_t start = std::time(nullptr);
    localtime_r(&start, &prepared);
    auto strftimeOnly = [&prepared] {
        char buffer[64];
        g_sink = g_sink + std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &prepared);
    };
    auto registryAndStrftime = [&key] {
        const QString value
            = GetRegString(kRegistryRoot, key, QStringLiteral("%1"), QStringLiteral("Macro1"));
        char buffer[64];
        const time_t now = std::time(nullptr);
        tm local {};
        localtime_r(&now, &local);
        g_sink
            = g_sink + size_t(value.size()) + std::strftime(buffer, sizeof buffer, "%H:%M", &local);
    };

    std::printf("macro_bench: best of %d rounds of %d calls\n", rounds, calls);
    const double fullNs = BestNs(rounds, calls, expand(full));
    bool ok = Report("\"%Y-%m-%d %H:%M:%S\"", fullNs, BestNs(rounds, calls, strftimeWhole),
        "time + localtime_r + strftime", 3.0);
    ok = Report("\"%Y-%m-%d %H:%M:%S\"", fullNs, BestNs(rounds, calls, strftimeOnly),
             "strftime on a prepared tm", 3.0)
        && ok;
    const int registryCalls = std::max(1, calls / 20);
    ok = Report("\"Cam %1 %H:%M\"", BestNs(rounds, registryCalls, expand(camera)),
             BestNs(rounds, registryCalls, registryAndStrftime),
             "GetRegString + localtime_r + strftime", 1.5)
        && ok;

    QDir(rootPath).removeRecursively();
    return zk::bench::TargetsMet(ok);
}
