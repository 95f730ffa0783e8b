#pragma once
// The program-wide instant-messaging client the alert threads use. One client
// serves the whole program on its own thread; callers post a request and wait
// for its answer, each wait bounded.
//
// Status values keep the messenger numbering the alert logic polls: 1 signed
// out, 0x100..0x400 transitional (finding, connecting to, synchronising with,
// disconnecting from the server), 2 signed in.

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace zk {

struct ImAccount {
    QString server; // host[:port]; empty: the domain of `user`
    QString user; // the account's address (JID)
    QString password; // clear text, in memory only; never logged
};

// One entry of the account's contact list.
struct ImContact {
    QString name; // the name the account gave it; may be empty
    QString address;
};

enum ImStatus : int {
    kImSignedOut = 1,
    kImSignedIn = 2,
    kImFinding = 0x100,
    kImConnecting = 0x200,
    kImSynchronising = 0x300,
    kImDisconnecting = 0x400,
};

inline bool IsTransitionalImStatus(int status)
{
    return status == kImFinding || status == kImConnecting || status == kImSynchronising
        || status == kImDisconnecting;
}

class InstantMessenger {
public:
    virtual ~InstantMessenger() = default;

    // The current status (one of ImStatus).
    virtual int Status() = 0;
    // Starts signing in with the configured account; the status moves through
    // the transitional states to signed in or back to signed out. False when
    // no account is configured.
    virtual bool SignIn() = 0;
    // Sends one chat message to `contact` (an address). Waits at most
    // `timeout` for the server to take it; false on failure or time-out.
    virtual bool Send(const QString& contact, const QString& text, std::chrono::milliseconds timeout)
        = 0;
    // Closes the session; returns at once.
    virtual void SignOut() = 0;
    // The signed-in account's address; empty when not signed in.
    virtual QString SignedInAddress() { return {}; }
    // The account's contact list, asked of the server; waits at most
    // `timeout`. None when not signed in, on failure or time-out.
    virtual std::optional<std::vector<ImContact>> Contacts(std::chrono::milliseconds timeout)
    {
        (void)timeout;
        return std::nullopt;
    }
};

} // namespace zk
