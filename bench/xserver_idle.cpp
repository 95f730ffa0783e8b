// The network video connection thread: CPU used by 64 idle threads against
// the wall time, and JPEG polling: pictures handed off against the configured
// rate, at 1, 5 and 25 fps with 0, 50 and 200 ms of server latency. The fake
// camera of the tests serves the pictures on loopback.
//
//     xserver_idle [--idle-seconds N] [--poll-seconds N]

#include "BenchSupport.h"

#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"
#include "sources/XServer.h"
#include "tests/support/TestPaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using zk::bench::Clock;
using zk::bench::Seconds;
using zk::bench::SelfCpuSeconds;

// Stands in for a real camera with fixed answers; only the registry key and the picture interval
// differ between runs. The interval is in 100-ns units, so 2000000 means 200 ms.
class BenchCamera final : public IXServerCamera {
public:
    BenchCamera(QString key, uint32_t interval)
        : m_key(std::move(key))
        , m_interval(interval)
    {
    }
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return m_key; }
    uint32_t IntervalHns() const override { return m_interval; }
    QSize FrameSize() const override { return {320, 240}; }
    bool AudioOn() const override { return false; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT code, const QString& text) override
    {
        // Errors go to stderr, which keeps them out of the results printed on stdout.
        std::fprintf(stderr, "camera error %08x %s\n", unsigned(code), qPrintable(text));
    }
    void ArmTimer(unsigned, unsigned) override { }

private:
    QString m_key;
    uint32_t m_interval;
};

// Records when pictures arrive.
class TimedHandOff final : public JpegHandOff {
public:
    // Takes the expected size as the picture's size and never looks at the bytes, so no decoding
    // cost enters the measurement. The time is read under the lock, which keeps the list in
    // arrival order; the rate computed from its first and last entries relies on that.
    JpegHandOffResult Deliver(
        QByteArrayView, const JpegHandOffOptions& options, QSize& size) override
    {
        size = options.expectedSize;
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
        return JpegHandOffResult::Delivered;
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return times.size();
    }
    std::mutex mutex;
    std::vector<Clock::time_point> times;
};

// The thread's lambda holds its own reference to the server, so the object outlives the thread's
// work even if this struct's pointer goes first. The thread must be joined before a Running is
// destroyed, or std::thread ends the program.
struct Running {
    std::shared_ptr<CXServer> server;
    std::thread thread;
};

Running Start(XServerServices services)
{
    Running r;
    r.server = std::make_shared<CXServer>(std::move(services));
    r.thread = std::thread([server = r.server] { server->RunThread(); });
    return r;
}

// Asks every server to quit before joining any, so the threads wind down side by side and the
// waits do not add up. The services hold plain pointers to the camera and the factory, so this has
// to run while both still exist.
void Stop(std::vector<Running>& running)
{
    for (Running& r : running)
        r.server->RequestQuit();
    for (Running& r : running)
        r.thread.join();
    running.clear();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double idleSeconds = zk::bench::Scaled(10.0, 1.5);
    double pollSeconds = zk::bench::Scaled(6.0, 1.5);
    // Options are read in pairs: an option at the end without a value is ignored, and so is an
    // unknown pair. Text that is not a number gives 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--idle-seconds") == 0)
            idleSeconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--poll-seconds") == 0)
            pollSeconds = std::atof(argv[i + 1]);
    }
    QTemporaryDir home;
    ::setenv("ZORVKELM_HOME", home.path().toLocal8Bit().constData(), 1);
    // The store is opened before the first key is written, so the bench's settings land in the
    // temporary directory and go away with it.
    zk::RegUseStore(home.filePath(QStringLiteral("registry.db")));

    // Idle: a stream family whose object exists and needs no polling.
    ConnectionFactory factory;
    // Hands out the plain base object, so the idle threads own a connection that brings no work of
    // its own.
    factory.Register(ConnectionFamily::DirectVideoPort, [](const ConnectionRequest&, zk::HRESULT&) {
        return std::make_unique<INetworkConnection>();
    });
    // Each camera is allocated separately because the services keep its address; growing the
    // vector moves only the owning pointers.
    std::vector<std::unique_ptr<BenchCamera>> cameras;
    std::vector<Running> running;
    for (int i = 0; i < 64; ++i) {
        const QString key = QStringLiteral("Cameras\\idle%1").arg(i);
        SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 29);
        SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
        cameras.push_back(std::make_unique<BenchCamera>(key, 2000000));
        XServerServices s;
        s.camera = cameras.back().get();
        s.factory = &factory;
        running.push_back(Start(s));
    }
    // Lets thread creation and start-up finish, so their CPU time falls before the first reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpuBefore = SelfCpuSeconds();
    const Clock::time_point idleBegin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    // Divides by the measured wall time, since a sleep may last longer than asked. For example,
    // 0.05 s of CPU over 10 s gives 0.005, printed as 0.5 %.
    const double idleShare = (SelfCpuSeconds() - cpuBefore) / Seconds(idleBegin);
    // The idle threads must be gone before the reference is measured, or their CPU time would
    // count in it too.
    Stop(running);
    std::printf(
        "idle: 64 threads over %.1f s use %.3f %% of one core (CPU / wall time; target < 1 %%)\n",
        idleSeconds, idleShare * 100);

    // Reference: 64 plain threads that wake every 100 ms on a condition variable.
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
        std::vector<std::thread> plain;
        for (int i = 0; i < 64; ++i) {
            plain.emplace_back([&] {
                std::unique_lock lock(mutex);
                // The flag is checked again under the mutex after each time-out, notification or
                // spurious wake-up. At ten time-outs a second per thread, the reference makes
                // about 640 wake-ups a second.
                while (!stop)
                    cv.wait_for(lock, std::chrono::milliseconds(100));
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double before = SelfCpuSeconds();
        const Clock::time_point begin = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
        const double share = (SelfCpuSeconds() - before) / Seconds(begin);
        {
            // Setting the flag under the mutex means no thread can test it, miss the notification
            // and sleep through another time-out.
            std::lock_guard lock(mutex);
            stop = true;
        }
        cv.notify_all();
        for (std::thread& t : plain)
            t.join();
        std::printf("reference: 64 plain threads waking every 100 ms use %.3f %% of one core; "
                    "connection threads / reference = %.2f\n",
            share * 100, share > 0 ? idleShare / share : 0.0);
    }

    // Polling against the fake camera.
    const uint16_t port = zk::bench::FreePort();
    QProcess server;
    // The file does not exist yet when the server starts; each run below writes it with that run's
    // latency while the same server process keeps going.
    const QString config = home.filePath(QStringLiteral("camera.json"));
    server.start(zk::test::PeerPython(),
        {zk::test::SourcePath(QStringLiteral("tests/peers/fake_camera_server.py")),
            QStringLiteral("--port"), QString::number(port), QStringLiteral("--log"),
            QStringLiteral("/dev/null"), QStringLiteral("--config"), config});
    // The first run must not begin before the port accepts connections, or failed attempts would
    // distort its rate.
    zk::bench::WaitForListener(port);

    const QString key = QStringLiteral("Cameras\\poll");
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 0);
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port"), port);
    SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
    SetRegString(kRegistryRoot, key, QStringLiteral("/snap.jpg"), QStringLiteral("ip_path"));
    std::printf("polling: delivered / configured rate (target 0.95 to 1.05)\n");
    for (int fps : {1, 5, 25}) {
        for (int latency : {0, 50, 200}) {
            QFile file(config);
            file.open(QIODevice::WriteOnly | QIODevice::Truncate);
            file.write(QStringLiteral("{\"latency_ms\": %1}").arg(latency).toUtf8());
            // Closing flushes the new latency to the file before the connection thread asks for
            // its first picture.
            file.close();
            // One second is 10000000 units, so 5 fps gives 2000000 (200 ms) and 25 fps gives
            // 400000 (40 ms). The camera lives on this iteration's stack, so the run has to be
            // stopped before the iteration ends.
            BenchCamera camera(key, uint32_t(10000000 / fps));
            auto handOff = std::make_shared<TimedHandOff>();
            XServerServices s;
            s.camera = &camera;
            s.factory = &factory;
            s.handOff = handOff;
            running.push_back(Start(s));
            // The rate between the first and the last picture of the run.
            std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
            // Once the thread is joined nothing appends to the times, so they can be read below
            // without the lock.
            Stop(running);
            double rate = 0;
            // N pictures span N - 1 intervals: 31 pictures over 6 s give 30 / 6 = 5 per second,
            // where counting all 31 would give 5.17. With fewer than two pictures there is no
            // span, and the rate stays 0.
            if (handOff->times.size() >= 2) {
                rate = double(handOff->times.size() - 1)
                    / std::chrono::duration<double>(handOff->times.back() - handOff->times.front())
                          .count();
            }
            std::printf("  %2d fps, %3d ms latency: %.3f (%.2f pictures/s)\n", fps, latency,
                rate / fps, rate);
        }
    }
    // The server runs until it is ended; the wait then collects the process, for at most 3 s.
    server.kill();
    server.waitForFinished(3000);
    return 0;
}
