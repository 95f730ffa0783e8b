#pragma once
// One mail sent on a thread of its own, for a window that must stay
// responsive while it goes: the send reports completed, progress, error,
// connected and authenticated through callbacks on that thread, and Stop
// asks it to end early. Destruction never waits: it stops the send, silences
// its callbacks (none runs once the destructor has returned) and leaves a
// thread still blocked in a reply wait to end by itself within its bounds.

#include "platform/net/SmtpClient.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace zk {

struct SmtpJobEvents {
    std::function<void()> completed;
    std::function<void(uint64_t sent, uint64_t total)> progress;
    std::function<void(int code, const QString& text)> error;
    std::function<void()> connected;
    std::function<void()> authenticated;
};

class SmtpJob {
public:
    SmtpJob() = default;
    ~SmtpJob();
    SmtpJob(const SmtpJob&) = delete;
    SmtpJob& operator=(const SmtpJob&) = delete;

    // Whether TLS can be set up at all: the library has it, and the
    // certificate file SSL_CERT_FILE names (when set) can be read.
    static bool TlsReady();

    // Starts the send (once). A failed send reports error and then
    // completed, as a finished send always reports completed last.
    void Start(
        SmtpServer server, MailMessage message, SmtpJobEvents events, SmtpLimits limits = {});
    void Stop();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace zk
