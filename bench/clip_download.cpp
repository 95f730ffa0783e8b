// Clip downloads under "/clips/" from the program's web server, against a
// bare sendfile server in the same process on the same file (accept, read
// the head, a fixed head, sendfile), with python3 -m http.server reported
// beside:
// - one curl fetching the whole clip, 8 curls at once, and 4 clients
//   reading it in 8 MiB ranges: throughput (target at least 0.9x the bare
//   server's) and the process's CPU per GiB (target at most 1.2x), each the
//   median of seven rounds. Given two processors or more, the servers run on
//   all but the last and the curls on the last: the loopback's receive work
//   then lands on the servers' side for either server alike, where with all
//   sharing the processors the scheduler's placement decides whose process
//   it is charged to (the same server's figure then varies by a factor of
//   two from one round to the next);
// - a template holding "%%CAMLIST%%" over 64 cameras and "%%CLIPLIST%%" over
//   1,000 clips: requests per second against the same text as a plain ".html"
//   file (target at least 0.5x), the clip index unchanged between requests;
//   the camera list alone, and the page with the index changing before every
//   request, are reported beside.
// Exits 1 when a target is missed.
//
//   clip_download [--mib N]   (the clip's size, default 1024)

#include "BenchSupport.h"
#include "BenchWebServer.h"

#include "app/MainFrameAccess.h"
#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace zk;

// The bare server: one thread per connection.
class BareServer {
public:
    explicit BareServer(std::string path)
        : m_path(std::move(path))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        ::listen(m_fd, 128);
        m_thread = std::thread([this] { Accept(); });
    }
    ~BareServer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    void Accept()
    {
        while (!m_stop) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            std::thread([this, client] { Serve(client); }).detach();
        }
    }
    void Serve(int client) const
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            head.append(buffer, size_t(n));
        }
        const int file = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info { };
        ::fstat(file, &info);
        int64_t start = 0;
        int64_t end = info.st_size - 1;
        const size_t range = head.find("Range: bytes=");
        if (range != std::string::npos)
            std::sscanf(head.c_str() + range + 13, "%ld-%ld", &start, &end);
        char text[256];
        const int length = std::snprintf(text, sizeof text,
            "HTTP/1.1 %s\r\nContent-Type: video/mp4\r\nContent-Length: %ld\r\nConnection: "
            "close\r\n\r\n",
            range != std::string::npos ? "206 OK" : "200 OK", long(end - start + 1));
        (void)::send(client, text, size_t(length), MSG_NOSIGNAL);
        off_t offset = start;
        int64_t left = end - start + 1;
        while (left > 0) {
            const ssize_t n
                = ::sendfile(client, file, &offset, size_t(std::min<int64_t>(left, 1 << 20)));
            if (n <= 0)
                break;
            left -= n;
        }
        ::close(file);
        ::shutdown(client, SHUT_WR);
        while (::recv(client, buffer, sizeof buffer, 0) > 0) { }
        ::close(client);
    }

    std::string m_path;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// The processors the curls run on; none while they share the servers' ones.
std::optional<cpu_set_t> g_clientCpus;

// Puts every thread of this process on `set` (threads started later inherit it).
void PinThreads(const cpu_set_t& set)
{
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.')
                ::sched_setaffinity(pid_t(std::atoi(entry->d_name)), sizeof set, &set);
        ::closedir(tasks);
    }
}

// Splits the processors this runs on: the last for the curls, the others for
// this process. Returns the whole set, or nothing when there is one processor.
std::optional<cpu_set_t> SplitProcessors()
{
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
        return std::nullopt;
    int last = CPU_SETSIZE - 1;
    while (!CPU_ISSET(last, &all))
        --last;
    cpu_set_t servers = all;
    CPU_CLR(last, &servers);
    cpu_set_t clients;
    CPU_ZERO(&clients);
    CPU_SET(last, &clients);
    PinThreads(servers);
    g_clientCpus = clients;
    return all;
}

// Gives every thread of this process, and the curls after it, the whole set again.
void JoinProcessors(const cpu_set_t& all)
{
    g_clientCpus.reset();
    PinThreads(all);
}

// Runs the curl command lines at once; true when all succeeded.
bool RunCurls(const std::vector<QStringList>& commands)
{
    std::vector<pid_t> children;
    for (const QStringList& args : commands) {
        std::vector<std::string> owned {"curl"};
        for (const QString& arg : args)
            owned.push_back(arg.toStdString());
        std::vector<char*> argv;
        for (std::string& each : owned)
            argv.push_back(each.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            if (g_clientCpus)
                ::sched_setaffinity(0, sizeof *g_clientCpus, &*g_clientCpus);
            ::execvp("curl", argv.data());
            ::_exit(127);
        }
        children.push_back(child);
    }
    bool ok = true;
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ok;
}

struct Shape {
    const char* name;
    // The curl command lines for a URL.
    std::function<std::vector<QStringList>(const QString& url)> commands;
};

// Rounds of each download shape; the median counts.
const int kRounds = zk::bench::Scaled(11, 1);

struct Figures {
    double gibPerSecond = 0;
    double cpuPerGib = 0;
};

Figures Measure(const Shape& shape, const QString& url, double gib)
{
    const auto begin = bench::Clock::now();
    const double cpu = bench::SelfCpuSeconds();
    const std::vector<QStringList> commands = shape.commands(url);
    if (!RunCurls(commands))
        std::printf("  (a curl failed)\n");
    const double wall = bench::Seconds(begin);
    const double used = bench::SelfCpuSeconds() - cpu;
    return {gib / wall, used / gib};
}

// A layout of `count` active cameras in one group, for the camera list.
class BenchLayout final : public ILayoutWnd {
public:
    explicit BenchLayout(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto camera = std::make_unique<CCameraWnd>(QStringLiteral("Camera %1").arg(i));
            camera->Engine()->SetShortName(QStringLiteral("cam%1").arg(i));
            camera->Engine()->live = true;
            camera->SetPos(i);
            // The settings a configured camera has in the store.
            const QString key = camera->Engine()->KeyPath();
            SetRegDword(kRegistryRoot, key, QStringLiteral("enabled"), 1);
            SetRegDword(kRegistryRoot, key + QStringLiteral("\\WebCam"), QStringLiteral("jpegstream"), 1);
            SetRegDword(kRegistryRoot, key + QStringLiteral("\\WebCam"), QStringLiteral("wmstream"), 0);
            SetRegDword(kRegistryRoot, key + QStringLiteral("\\PTZ"), QStringLiteral("enabled"), 0);
            m_list.push_back(camera.get());
            m_owned.push_back(std::move(camera));
        }
        m_group = std::make_unique<CCameraGroup>(QStringLiteral("All"));
        m_group->members = m_list;
        m_group->compositeSize = QSize(1280, 960);
        m_groups.push_back(m_group.get());
    }
    Semaphore& CameraListSemaphore() override { return m_semaphore; }
    std::vector<CCameraWnd*>& CameraList() override { return m_list; }
    std::vector<CRemoteConnection*>& ConnectionList() override { return m_connections; }
    std::vector<CCameraGroup*>& GroupList() override { return m_groups; }
    void SortCameras() override { }
    CCameraWnd* GetSelectedCamera() override { return nullptr; }
    CCameraWnd* SelectCameraByName(const QString&) override { return nullptr; }
    void ScheduleGroupRebuild() override { }
    CCameraWnd* SelectCamera(CCameraWnd*) override { return nullptr; }
    bool IsFullScreen() const override { return false; }
    bool OnLayoutCommand(unsigned) override { return false; }

private:
    Semaphore m_semaphore;
    std::vector<std::unique_ptr<CCameraWnd>> m_owned;
    std::vector<CCameraWnd*> m_list;
    std::vector<CRemoteConnection*> m_connections;
    std::unique_ptr<CCameraGroup> m_group;
    std::vector<CCameraGroup*> m_groups;
};

// Requests per second of `count` GETs of `path`, one connection each.
double RequestsPerSecond(uint16_t port, const char* path, int count, qsizetype* bodyBytes)
{
    const auto begin = bench::Clock::now();
    char buffer[65536];
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        qsizetype total = 0;
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            total += n;
        *bodyBytes = total;
        ::close(fd);
    }
    return count / bench::Seconds(begin);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<cpu_set_t> allCpus = SplitProcessors();
    int mib = zk::bench::Scaled(1024, 64);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::max(64, std::atoi(argv[i + 1]));
    QTemporaryDir dir;
    ::setenv("ZORVKELM_HOME", qPrintable(dir.path()), 1);
    RegUseStore(dir.path() + QStringLiteral("/registry.db"));
    const QString newFolder = dir.path() + QStringLiteral("/New");
    QDir().mkpath(newFolder + QStringLiteral("/cam"));
    QDir().mkpath(dir.path() + QStringLiteral("/www"));
    SetRegString(kRegistryRoot, QStringLiteral("clips"), newFolder, QStringLiteral("path"));

    // The clip: real bytes, in the page cache before any run.
    const QString clipPath = newFolder + QStringLiteral("/cam/clip.mp4");
    {
        QFile clip(clipPath);
        if (!clip.open(QIODevice::WriteOnly))
            return 2;
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < mib; ++i) {
            for (qsizetype b = 0; b < block.size(); b += 8)
                std::memcpy(block.data() + b, &b, 8), block[b] = char(i);
            clip.write(block);
        }
    }
    const double gib = mib / 1024.0;

    BenchLayout layout(64);
    // A clip index of 1,000 clips of the 64 cameras, newest first, a minute apart.
    std::vector<std::pair<QString, FILETIME>> clips;
    const FILETIME newest = FILETIME(13410000000) * 10000000; // late 2025
    for (int i = 0; i < 1000; ++i)
        clips.emplace_back(QStringLiteral("cam%1/cam%1 %2.zkd").arg(i % 64).arg(100000 + i),
            newest - FILETIME(i) * 60 * 10000000);
    std::atomic<bool> clipsChanging {false};
    std::atomic<uint64_t> clipsGeneration {1};
    bench::BenchWebServer server(
        dir.path(), [&layout]() -> ILayoutWnd* { return &layout; },
        [&clips](size_t position, QString& relative, FILETIME& time) {
            if (position >= clips.size())
                return false;
            relative = clips[position].first;
            time = clips[position].second;
            return true;
        },
        // The index stays as it is, unless a change before every request is asked for.
        [&clipsChanging, &clipsGeneration] {
            return clipsChanging ? ++clipsGeneration : clipsGeneration.load();
        });
    BareServer bare(clipPath.toStdString());
    if (!server.Start())
        return 2;
    const int64_t size = int64_t(mib) << 20;
    const Shape shapes[] = {
        {"one curl",
            [](const QString& url) {
                return std::vector<QStringList> {{"-s", "-o", "/dev/null", url}};
            }},
        {"8 curls at once",
            [](const QString& url) {
                return std::vector<QStringList>(8, QStringList {"-s", "-o", "/dev/null", url});
            }},
        {"4 clients, 8 MiB ranges",
            [size](const QString& url) {
                std::vector<QStringList> all(4);
                const int64_t part = size / 4;
                for (int c = 0; c < 4; ++c) {
                    for (int64_t at = c * part; at < (c + 1) * part; at += 8 << 20) {
                        if (!all[c].isEmpty())
                            all[c] << "--next";
                        all[c] << "-s"
                               << "-o"
                               << "/dev/null"
                               << "-r"
                               << QStringLiteral("%1-%2").arg(at).arg(
                                      std::min<int64_t>(at + (8 << 20), size) - 1)
                               << url;
                    }
                }
                return all;
            }},
    };
    const QString ours
        = QStringLiteral("http://127.0.0.1:%1/clips/cam/clip.mp4").arg(server.Port());
    const QString theirs = QStringLiteral("http://127.0.0.1:%1/clip.mp4").arg(bare.Port());
    bool met = true;
    for (const Shape& shape : shapes) {
        const double moved = shape.name[0] == '8' ? gib * 8 : gib;
        // Rounds of bare, ours, bare again, each against the mean of
        // its two bare runs; the median round counts, so that a change in the
        // machine's load falls on both servers.
        std::vector<double> rates;
        std::vector<double> cpus;
        for (int round = 0; round < kRounds; ++round) {
            const Figures bare1 = Measure(shape, theirs, moved);
            const Figures served = Measure(shape, ours, moved);
            const Figures bare2 = Measure(shape, theirs, moved);
            const double bareRate = (bare1.gibPerSecond + bare2.gibPerSecond) / 2;
            const double bareCpu = (bare1.cpuPerGib + bare2.cpuPerGib) / 2;
            rates.push_back(served.gibPerSecond / bareRate);
            cpus.push_back(served.cpuPerGib / std::max(bareCpu, 1e-9));
            std::printf("  %-22s served %.2f GiB/s, %.3f CPU-s/GiB; bare %.2f GiB/s, %.3f CPU-s/GiB\n",
                shape.name, served.gibPerSecond, served.cpuPerGib, bareRate, bareCpu);
        }
        std::sort(rates.begin(), rates.end());
        std::sort(cpus.begin(), cpus.end());
        const double rate = rates[kRounds / 2];
        const double cpu = cpus[kRounds / 2];
        std::printf("%-24s throughput %.2fx (%.2f-%.2f; >= 0.9), CPU %.2fx (%.2f-%.2f; <= 1.2)\n",
            shape.name, rate, rates.front(), rates.back(), cpu, cpus.front(), cpus.back());
        met = met && rate >= 0.9 && cpu <= 1.2;
    }
    // The rest runs as before the split: python beside, and the templates
    // (whose client is this process) on every processor.
    if (allCpus)
        JoinProcessors(*allCpus);

    // python3 -m http.server beside, for information.
    {
        const uint16_t port = bench::FreePort();
        const std::string python = zk::test::PeerPython().toStdString();
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string folder = (newFolder + QStringLiteral("/cam")).toStdString();
            const std::string portText = std::to_string(port);
            ::execlp(python.c_str(), "python3", "-m", "http.server", portText.c_str(), "--bind",
                "127.0.0.1", "--directory", folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (bench::WaitForListener(port)) {
            const auto begin = bench::Clock::now();
            RunCurls({{"-s", "-o", "/dev/null",
                QStringLiteral("http://127.0.0.1:%1/clip.mp4").arg(port)}});
            std::printf(
                "python3 -m http.server, one curl: %.2f GiB/s\n", gib / bench::Seconds(begin));
        }
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }

    // The templates against the same text as a plain page.
    const auto templateRate = [&](const char* label, const char* name, const QByteArray& text,
                                  bool target) {
        const QString stem = dir.path() + QStringLiteral("/www/") + QString::fromLatin1(name);
        QFile page(stem + QStringLiteral(".htm"));
        page.open(QIODevice::WriteOnly);
        page.write(text);
        page.close();
        const std::string templated = "/" + std::string(name) + ".htm";
        const std::string flat = "/" + std::string(name) + ".html";
        qsizetype expanded = 0;
        RequestsPerSecond(server.Port(), templated.c_str(), 20, &expanded);
        // Write what the template gave (the body of an answer) as ".html".
        std::string body;
        {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(server.Port());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            const std::string request = "GET " + templated + " HTTP/1.1\r\nHost: h\r\n\r\n";
            (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[65536];
            for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
                body.append(buffer, size_t(n));
            ::close(s);
            body = body.substr(body.find("\r\n\r\n") + 4);
        }
        QFile plain(stem + QStringLiteral(".html"));
        plain.open(QIODevice::WriteOnly);
        plain.write(body.data(), qint64(body.size()));
        plain.close();
        qsizetype plainBytes = 0;
        RequestsPerSecond(server.Port(), flat.c_str(), 20, &plainBytes);
        // Alternating rounds, so that a change in the machine's load falls on both.
        double templatedRate = 0;
        double flatRate = 0;
        for (int round = 0; round < 4; ++round) {
            templatedRate += RequestsPerSecond(server.Port(), templated.c_str(), 100, &expanded) / 4;
            flatRate += RequestsPerSecond(server.Port(), flat.c_str(), 100, &plainBytes) / 4;
        }
        std::printf("%s template (%zu bytes): %.0f requests/s; the same text as .html: %.0f "
                    "requests/s: %.2fx%s\n",
            label, body.size(), templatedRate, flatRate, templatedRate / flatRate,
            target ? " (>= 0.5)" : "");
        return templatedRate / flatRate;
    };
    templateRate("cameras", "cameras", "<html><body><select>%%CAMLIST%%</select></body></html>", false);
    const QByteArray clipsPage
        = "<html><body><select>%%CAMLIST%%</select>\n<select>%%CLIPLIST%%</select></body></html>";
    met = templateRate("clips", "clips", clipsPage, true) >= 0.5 && met;
    // The same page when the clip index changes before every request, so
    // that each request puts the clip list together.
    clipsChanging = true;
    templateRate("clips (index changing)", "changing", clipsPage, false);
    server.Stop();
    return zk::bench::TargetsMet(met);
}
