/*
 * Runs connection code against scripted answers and a simulated clock, so timing can be checked
 * exactly without real waiting. A test fills an HttpScript and shares it with FakeHttp, which logs
 * requests there and looks up its answers in it. When the script and RecordingHandOff use the same
 * StepClock, image latencies and waits add up in the recorded delivery times. RecordingConnections
 * registers builders that note each request instead of opening anything. Most recorded lists sit
 * behind a mutex, so a test can read them while another thread appends.
 */
#pragma once
// Fakes for the network video connection thread: a camera, a scripted HTTP
// client, connection objects that record what they were built with, a clock
// whose waits pass at once, and a hand-off that records delivery times.

#include "app/RegistryHelpers.h"
#include "sources/XServer.h"

#include <QStringList>

#include <map>
#include <mutex>
#include <vector>

namespace zk::test {

inline const QString kCameraKey = QStringLiteral("Cameras\\cam1");

// A clock whose waits return at once, moving time by their full length
// unless the predicate already holds.
class StepClock final : public zk::Clock {
public:
    uint64_t NowMs() const override { return m_now.load(); }
    // The lock and condition variable are ignored, so the caller's lock stays held throughout. The
    // predicate is tested again after the jump, which lets a condition on time come true: from
    // 1000000, a wait of 500 ends at 1000500.
    bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable_any&, uint32_t timeoutMs,
        const std::function<bool()>& pred) override
    {
        if (pred())
            return true;
        waits.push_back(timeoutMs);
        m_now += timeoutMs;
        return pred();
    }
    void Advance(uint64_t ms) { m_now += ms; }
    // Holds only waits that moved the clock. It has no lock, so read it when no thread is in
    // WaitFor.
    std::vector<uint32_t> waits;

private:
    std::atomic<uint64_t> m_now {1000000};
};

class FakeCamera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return kCameraKey; }
    uint32_t IntervalHns() const override { return interval.load(); }
    QSize FrameSize() const override { return {320, 240}; }
    bool AudioOn() const override { return audio; }
    int AudioType() const override { return -1; }
    void SetError(zk::HRESULT code, const QString& text) override
    {
        std::lock_guard lock(mutex);
        errors.push_back({code, text});
    }
    void ArmTimer(unsigned id, unsigned ms) override
    {
        std::lock_guard lock(mutex);
        timers.push_back({id, ms});
    }
    void Log(const QString& text) override
    {
        std::lock_guard lock(mutex);
        logged.push_back(text);
    }
    std::vector<std::pair<zk::HRESULT, QString>> Errors()
    {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::vector<QString> Logged()
    {
        std::lock_guard lock(mutex);
        return logged;
    }

    std::atomic<uint32_t> interval {2000000};
    bool audio = false;
    // Guards errors, timers and logged. Errors() and Logged() return copies taken under it; timers
    // has no such getter, so lock this before reading it directly.
    std::mutex mutex;
    std::vector<std::pair<zk::HRESULT, QString>> errors;
    std::vector<std::pair<unsigned, unsigned>> timers;
    std::vector<QString> logged;
};

// What the scripted client answers and what it was asked.
struct HttpScript {
    std::mutex mutex;
    QStringList log;
    // Answers of Request by path prefix: result and reply.
    std::map<QString, std::pair<zk::HRESULT, QByteArray>> answers;
    QString headers;
    // GetImage: the request durations in turn (the last repeats); images fail
    // from `failFrom` on.
    std::vector<uint32_t> latencies {10};
    // -1 means images never fail; with 2, calls 0 and 1 succeed and later ones return nullopt.
    int failFrom = -1;
    int imageCalls = 0;
    StepClock* clock = nullptr;

    // Locks the mutex itself, and that mutex is not recursive, so FakeHttp calls this before it
    // locks the script, never inside.
    void Log(const QString& line)
    {
        std::lock_guard lock(mutex);
        log.append(line);
    }
};

class FakeHttp final : public IXServerHttp {
public:
    explicit FakeHttp(std::shared_ptr<HttpScript> script)
        : m_script(std::move(script))
    {
    }
    zk::HRESULT OpenSession() override { return 0; }
    zk::HRESULT Connect(
        const QString& host, uint16_t port, const QString& user, const QString&) override
    {
        m_script->Log(QStringLiteral("CONNECT %1:%2 %3").arg(host).arg(port).arg(user));
        return 0;
    }
    zk::HRESULT Request(
        const QString& path, const std::optional<QString>& body, size_t, QByteArray& reply) override
    {
        // The presence of a body picks the verb, not its content: a body that is set but empty is
        // still logged as POST.
        m_script->Log((body ? QStringLiteral("POST ") : QStringLiteral("GET ")) + path
            + (body ? " " + *body : QString()));
        return Answer(path, reply);
    }
    zk::HRESULT RequestStatus(const QString& path) override
    {
        m_script->Log(QStringLiteral("STATUS ") + path);
        QByteArray ignored;
        return Answer(path, ignored);
    }
    std::optional<QByteArray> GetImage(const QString& path) override
    {
        m_script->Log(QStringLiteral("IMAGE ") + path);
        int call;
        uint32_t latency;
        {
            std::lock_guard lock(m_script->mutex);
            call = m_script->imageCalls++;
            // The index is capped at the last entry, so latencies must never be empty. With {10,
            // 50}, call 0 takes 10 and every later call takes 50.
            latency
                = m_script
                      ->latencies[std::min<size_t>(size_t(call), m_script->latencies.size() - 1)];
        }
        // Time passes before the failure check, so a failed image costs its latency as well.
        if (m_script->clock)
            m_script->clock->Advance(latency);
        if (m_script->failFrom >= 0 && call >= m_script->failFrom)
            return std::nullopt;
        return QByteArray("\xFF\xD8jpeg\xFF\xD9");
    }
    QString ResponseHeaders() const override { return m_script->headers; }
    void Close() override { }

private:
    // The scripted answer of the first path prefix that matches.
    zk::HRESULT Answer(const QString& path, QByteArray& reply)
    {
        std::lock_guard lock(m_script->mutex);
        // The map iterates in key order, so a shorter prefix comes before a longer one that
        // extends it: with both "/a" and "/a/b" present, "/a/b/c" gets the answer of "/a".
        for (const auto& [prefix, answer] : m_script->answers) {
            if (path.startsWith(prefix)) {
                reply = answer.second;
                return answer.first;
            }
        }
        reply.clear();
        return 404;
    }

    std::shared_ptr<HttpScript> m_script;
};

// The objects the factory built.
struct BuiltObject {
    ConnectionPlan plan;
    ConnectionRole role;
    int model;
    QString pending;
    QString session;
};

class RecordingConnections {
public:
    // The builders capture this recorder and the objects they return point back to it, so it must
    // outlive both the factory's use and the connections.
    void RegisterAll(ConnectionFactory& factory, zk::HRESULT connectError = 0)
    {
        // Walks the enum by number, so a family is covered only if its value lies between
        // JpegPolling and Generic.
        for (int f = int(ConnectionFamily::JpegPolling); f <= int(ConnectionFamily::Generic); ++f) {
            factory.Register(ConnectionFamily(f),
                [this, connectError](const ConnectionRequest& r, zk::HRESULT& error) {
                    std::lock_guard lock(mutex);
                    built.push_back({r.plan, r.role, r.model, r.pendingRequest, r.sessionText});
                    // For roles other than Main, error keeps the value the caller put in. An
                    // object is returned in either case.
                    if (r.role == ConnectionRole::Main)
                        error = connectError;
                    return std::make_unique<Object>(this);
                });
        }
    }
    std::vector<BuiltObject> Built()
    {
        std::lock_guard lock(mutex);
        return built;
    }
    std::mutex mutex;
    std::vector<BuiltObject> built;
    std::vector<QByteArray> sent;
    // Every object built reads as closed by the camera while this is set.
    std::atomic<bool> ended {false};

private:
    struct Object final : INetworkConnection {
        explicit Object(RecordingConnections* owner)
            : owner(owner)
        {
        }
        void Send(QByteArrayView bytes) override
        {
            std::lock_guard lock(owner->mutex);
            owner->sent.push_back(bytes.toByteArray());
        }
        bool Ended() const override { return owner->ended.load(); }
        RecordingConnections* owner;
    };
};

// Records when pictures arrive.
class RecordingHandOff final : public JpegHandOff {
public:
    explicit RecordingHandOff(zk::Clock& clock)
        : m_clock(clock)
    {
    }
    JpegHandOffResult Deliver(
        QByteArrayView, const JpegHandOffOptions& options, QSize& size) override
    {
        std::lock_guard lock(mutex);
        // Noted before the outcome is chosen, so Count() includes unreadable pictures.
        times.push_back(m_clock.NowMs());
        if (undecodable)
            return JpegHandOffResult::Unreadable;
        if (damaged)
            damagedCount.fetch_add(1);
        // A default QSize is invalid, so unless nextSize is set the expected size is echoed and
        // the result is Delivered. With nextSize 640x480 against an expected 320x240 it is
        // SizeChanged.
        size = nextSize.isValid() ? nextSize : options.expectedSize;
        return size == options.expectedSize ? JpegHandOffResult::Delivered
                                            : JpegHandOffResult::SizeChanged;
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return times.size();
    }
    uint64_t Damaged() const override { return damagedCount.load(); }
    std::mutex mutex;
    std::vector<uint64_t> times;
    QSize nextSize;
    bool undecodable = false;
    // Delivered, but counted as damaged.
    bool damaged = false;
    std::atomic<uint64_t> damagedCount {0};

private:
    zk::Clock& m_clock;
};

inline void SetCameraText(const char* name, const QString& value)
{
    // SetRegString takes the value before the name, unlike SetRegDword below. Both are strings
    // here, so a swap would still compile.
    SetRegString(kRegistryRoot, kCameraKey, value, QString::fromLatin1(name));
}
inline void SetCameraNumber(const char* name, uint32_t value)
{
    SetRegDword(kRegistryRoot, kCameraKey, QString::fromLatin1(name), value);
}

} // namespace zk::test
