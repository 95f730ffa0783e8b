/*
 * Runs one SendMail on its own thread and passes its events on to the caller's callbacks. Start
 * puts the stop flag, the callbacks and a lock into a Shared block that the job and the thread own
 * together, so it lasts until both are done with it. Stop and the destructor set the flag, which
 * the send polls, and the callbacks go through Emit.
 */
#include "platform/net/SmtpJob.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace zk {

// What the send's thread shares with the job: the stop flag, and the
// callbacks, called under the lock only while the job still wants them.
struct SmtpJob::Shared {
    std::atomic<bool> stop {false};
    std::mutex mutex;
    bool silenced = false;
    SmtpJobEvents events;

    // The lock is held while the callback runs, so the destructor waits for one in progress and
    // none begins after it. A callback must therefore not destroy the job it came from.
    template <typename F> void Emit(F&& call)
    {
        std::lock_guard lock(mutex);
        if (!silenced)
            call(events);
    }
};

SmtpJob::~SmtpJob()
{
    if (!m_shared)
        return;
    m_shared->stop = true;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->silenced = true;
    }
    m_thread.detach();
}

void SmtpJob::Stop()
{
    if (m_shared)
        m_shared->stop = true;
}

bool SmtpJob::TlsReady()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL))
        return false;
    const char* ca = std::getenv("SSL_CERT_FILE");
    if (!ca || !*ca)
        return true;
    const int fd = ::open(ca, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Reading one byte tells more than opening: a directory opens but cannot be read, and an empty
    // file returns 0 bytes, so both count as not ready.
    char byte = 0;
    const bool readable = ::read(fd, &byte, 1) == 1;
    ::close(fd);
    return readable;
}

void SmtpJob::Start(SmtpServer server, MailMessage message, SmtpJobEvents events, SmtpLimits limits)
{
    // The block stays after the send has ended, so a job is good for one send, even after Stop.
    if (m_shared)
        return;
    m_shared = std::make_shared<Shared>();
    m_shared->events = std::move(events);
    m_thread = std::thread(
        [shared = m_shared, server = std::move(server), message = std::move(message), limits] {
            SmtpEvents e;
            e.stop = &shared->stop;
            e.connected = [&shared] {
                shared->Emit([](SmtpJobEvents& x) {
                    if (x.connected)
                        x.connected();
                });
            };
            e.authenticated = [&shared] {
                shared->Emit([](SmtpJobEvents& x) {
                    if (x.authenticated)
                        x.authenticated();
                });
            };
            // curl reports often; the caller hears of each new count once.
            uint64_t reported = ~uint64_t(0);
            // The start value of the last count differs from any real one, so a first report of 0
            // bytes gets through.
            e.progress = [&shared, &reported](uint64_t sent, uint64_t total) {
                if (sent == reported)
                    return;
                reported = sent;
                shared->Emit([&](SmtpJobEvents& x) {
                    if (x.progress)
                        x.progress(sent, total);
                });
            };
            const SmtpResult result = SendMail(server, message, limits, e);
            if (result.code != 0)
                shared->Emit([&](SmtpJobEvents& x) {
                    if (x.error)
                        x.error(result.code, result.text);
                });
            shared->Emit([](SmtpJobEvents& x) {
                if (x.completed)
                    x.completed();
            });
        });
}

} // namespace zk
