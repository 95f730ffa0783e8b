#pragma once
// The instant-messaging client on XMPP (libstrophe). The object owns one
// libstrophe context, which is single-threaded, on a thread of its own; every
// public call posts a request to that thread and waits at most for its bound.
// All public functions may be called from any thread.
//
// Security: the stream must be encrypted with STARTTLS before anything else
// is sent, the server's certificate must verify against the trusted CAs and
// name the account's domain, and no authentication happens without it. The
// password is never logged.

#include "platform/im/InstantMessenger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zk {

// A "server" setting split into host and port: "host", "host:5222",
// "[::1]:5222". Empty text gives an empty host (use the account's domain);
// port 0 means the default. nullopt for a port that is not 1..65535.
struct ImServerAddress {
    QString host;
    uint16_t port = 0;
};
std::optional<ImServerAddress> ParseImServer(const QString& server);

class XmppMessenger final : public InstantMessenger {
public:
    struct Options {
        // How long signing in or out may last before the client gives up:
        // the session is dropped and the status returns to signed out.
        std::chrono::milliseconds transitionalBound {30000};
        // A PEM file of CAs trusted beside the system's (which OpenSSL takes
        // from SSL_CERT_FILE when that is set). Empty: the system's only.
        QString caFile;
        // Where the library's warnings and errors go, one line each (the
        // program's log). Empty: Qt's warning channel. Called on the
        // client thread.
        std::function<void(const QString& line)> log;
    };

    explicit XmppMessenger(ImAccount account);
    XmppMessenger(ImAccount account, Options options);
    // Closes the session (bounded) and joins the client thread.
    ~XmppMessenger() override;
    XmppMessenger(const XmppMessenger&) = delete;
    XmppMessenger& operator=(const XmppMessenger&) = delete;

    // The account for the next sign-in. A session of another account is
    // closed.
    void SetAccount(const ImAccount& account);

    int Status() override;
    bool SignIn() override;
    bool Send(
        const QString& contact, const QString& text, std::chrono::milliseconds timeout) override;
    void SignOut() override;
    QString SignedInAddress() override;
    std::optional<std::vector<ImContact>> Contacts(std::chrono::milliseconds timeout) override;

private:
    struct Client;
    std::unique_ptr<Client> m_client;
};

} // namespace zk
