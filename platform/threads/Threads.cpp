#include "platform/threads/Threads.h"

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <system_error>

namespace zk {

void SetCurrentThreadName(std::string_view name)
{
    // The kernel keeps 16 bytes including the terminator. Cut before a UTF-8
    // continuation byte so that the name stays valid text.
    constexpr size_t kMaxBytes = 15;
    size_t length = std::min(name.size(), kMaxBytes);
    while (length > 0 && length < name.size()
        && (static_cast<unsigned char>(name[length]) & 0xC0u) == 0x80u)
        --length;
    const std::string cut(name.substr(0, length));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string CurrentThreadName()
{
    char name[16] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0)
        return {};
    return name;
}

namespace {

bool HasThreadNamed(std::string_view name)
{
    // Runs in exit handlers: nothing here throws.
    std::error_code error;
    std::filesystem::directory_iterator task("/proc/self/task", error), end;
    for (; !error && task != end; task.increment(error)) {
        std::ifstream comm(task->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

} // namespace

bool WaitForThreadsNamedToEnd(std::string_view name, uint32_t timeoutMs)
{
    const std::string_view cut = name.substr(0, 15);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (HasThreadNamed(cut)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct WorkerThread::State {
    std::mutex mutex;
    std::condition_variable_any ended;
    WorkerThread::Body body; // moved out by the thread when it starts
    std::thread::id id; // set by the thread itself before the body runs
    bool finished = false;
    uint32_t exitCode = 0;
};

WorkerThread::WorkerThread(std::string name, Body body, Clock& clock)
    : m_name(std::move(name))
    , m_clock(clock)
    , m_state(std::make_shared<State>())
{
    m_state->body = std::move(body);
}

WorkerThread::~WorkerThread()
{
    if (!m_thread.joinable())
        return;
    if (IsCurrentThread()) {
        // Destroyed by its own body: it cannot wait for itself.
        m_thread.detach();
        return;
    }
    JoinOrAbandon(kDestroyJoinMs, "WorkerThread destroyed while its thread was still running");
}

bool WorkerThread::Resume()
{
    if (m_started)
        return false;
    try {
        // The new thread takes this lock before it runs the body, so the body
        // sees m_thread and m_started set when it calls back into this object.
        std::lock_guard started(m_state->mutex);
        m_thread = std::thread([state = m_state, name = m_name] {
            SetCurrentThreadName(name);
            Body body;
            {
                std::lock_guard lock(state->mutex);
                state->id = std::this_thread::get_id();
                body = std::move(state->body);
            }
            const uint32_t exitCode = body ? body() : 0;
            // Release what the body captured before anyone learns that it ended.
            body = nullptr;
            std::lock_guard lock(state->mutex);
            state->exitCode = exitCode;
            state->finished = true;
            state->ended.notify_all();
        });
        m_started = true;
    } catch (const std::system_error& error) {
        qWarning("WorkerThread %s: cannot create a thread: %s", m_name.c_str(), error.what());
        return false;
    }
    return true;
}

bool WorkerThread::IsStillActive() const
{
    std::lock_guard lock(m_state->mutex);
    return !m_state->finished;
}

std::optional<uint32_t> WorkerThread::ExitCode() const
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->finished)
        return std::nullopt;
    return m_state->exitCode;
}

bool WorkerThread::IsCurrentThread() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->id == std::this_thread::get_id();
}

bool WorkerThread::Join(uint32_t timeoutMs)
{
    if (IsCurrentThread() || !m_started)
        return false;
    std::unique_lock lock(m_state->mutex);
    const bool ended
        = m_clock.WaitFor(lock, m_state->ended, timeoutMs, [this] { return m_state->finished; });
    lock.unlock();
    // The thread only has to return from its function now; this join is short.
    if (ended && m_thread.joinable())
        m_thread.join();
    return ended;
}

bool WorkerThread::JoinOrAbandon(uint32_t timeoutMs, std::string_view logText)
{
    if (Join(timeoutMs))
        return true;
    if (!m_started || IsCurrentThread())
        return false;
    qWarning("%.*s (thread \"%s\" did not end within %u ms and is left running)",
        static_cast<int>(logText.size()), logText.data(), m_name.c_str(), timeoutMs);
    if (m_thread.joinable())
        m_thread.detach();
    return false;
}

} // namespace zk
