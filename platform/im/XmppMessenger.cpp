#include "platform/im/XmppMessenger.h"

#include "platform/fd/FileLimit.h"

#include <QtGlobal>

#include <strophe.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zk {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one pass of the libstrophe loop waits for socket activity; also
// the longest a request waits before the client thread sees it.
constexpr unsigned long kLoopSliceMs = 50;
// How long the client waits at exit for the server to close a session.
constexpr auto kExitCloseBound = std::chrono::milliseconds(2500);

bool IsComplete(const ImAccount& account)
{
    return !account.user.isEmpty() && !account.password.isEmpty();
}

bool SameAccount(const ImAccount& a, const ImAccount& b)
{
    return a.server == b.server && a.user == b.user && a.password == b.password;
}

// The domain part of a JID ("user@example.org/res" gives "example.org").
QByteArray JidDomain(const QString& jid)
{
    QString domain = jid.mid(jid.indexOf(u'@') + 1);
    const qsizetype slash = domain.indexOf(u'/');
    if (slash >= 0)
        domain.truncate(slash);
    return domain.toUtf8();
}

// The UTF-8 of `text` without the characters XML 1.0 forbids (control
// characters other than tab, line feed and carriage return, and U+FFFE and
// U+FFFF): one of them in a stanza makes the server close the stream.
QByteArray XmlText(const QString& text)
{
    QString clean;
    clean.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || u == 0xFFFE || u == 0xFFFF)
            continue;
        clean.append(c);
    }
    return clean.toUtf8();
}

// `user`: the log line sink of the messenger's options (may be empty).
void ForwardLog(void* user, xmpp_log_level_t level, const char* area, const char* message)
{
    // Debug and info lines hold whole stanzas, the SASL exchange among them;
    // they are never forwarded.
    if (level < XMPP_LEVEL_WARN)
        return;
    const auto* sink = static_cast<const std::function<void(const QString&)>*>(user);
    if (sink && *sink)
        (*sink)(QStringLiteral("XMPP %1: %2").arg(QString::fromUtf8(area), QString::fromUtf8(message)));
    else
        qWarning("xmpp %s: %s", area, message);
}

enum class Kind { SignIn, Send, SignOut, Roster, Quit };

using ContactList = std::optional<std::vector<ImContact>>;

struct Request {
    Kind kind = Kind::Quit;
    QByteArray to;
    QByteArray body;
    SteadyClock::time_point deadline;
    std::shared_ptr<std::promise<bool>> done;
    std::shared_ptr<std::promise<ContactList>> contacts;
};

} // namespace

std::optional<ImServerAddress> ParseImServer(const QString& text)
{
    const QString server = text.trimmed();
    ImServerAddress address;
    QString port;
    bool hasPort = false;
    if (server.startsWith(u'[')) {
        const qsizetype close = server.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        address.host = server.mid(1, close - 1);
        const QString rest = server.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            hasPort = true;
            port = rest.mid(1);
        }
    } else if (server.count(u':') == 1) {
        const qsizetype colon = server.indexOf(u':');
        address.host = server.left(colon);
        hasPort = true;
        port = server.mid(colon + 1);
    } else {
        // A bare IPv6 address has several colons and no port.
        address.host = server;
    }
    if (hasPort) {
        bool ok = false;
        const uint value = port.toUInt(&ok);
        if (!ok || value == 0 || value > 65535 || !port.front().isDigit())
            return std::nullopt;
        address.port = uint16_t(value);
    }
    return address;
}

// Everything below `m_client` runs on the client thread except the request
// queue, the account and the published status, which `mutex` guards.
struct XmppMessenger::Client {
    enum class Phase { Connecting, Connected, Disconnecting };
    struct Session {
        xmpp_conn_t* conn = nullptr;
        Phase phase = Phase::Connecting;
        SteadyClock::time_point deadline;
        QByteArray domain;
    };
    struct PendingSend {
        std::string pingId;
        SteadyClock::time_point deadline;
        std::shared_ptr<std::promise<bool>> done;
    };
    struct PendingRoster {
        std::string id;
        SteadyClock::time_point deadline;
        std::shared_ptr<std::promise<ContactList>> contacts;
    };

    Options options;
    std::atomic<int> status {kImSignedOut};
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> queue;
    ImAccount account;
    QString signedInAs; // the session's bare address while signed in
    std::thread thread;

    // Client thread only.
    xmpp_log_t log {ForwardLog, &options.log};
    xmpp_ctx_t* ctx = nullptr;
    std::optional<Session> session;
    std::vector<xmpp_conn_t*> ended;
    std::vector<PendingSend> pending;
    std::vector<PendingRoster> rosters;
    ImAccount sessionAccount;
    unsigned nextId = 0;

    // Posts a request; the status callers see changes with it at once, so
    // that a caller polling right after SignIn never sees "signed out".
    void Post(Request request)
    {
        {
            std::lock_guard lock(mutex);
            const int now = status.load();
            if (request.kind == Kind::SignIn && now == kImSignedOut)
                status = kImConnecting;
            else if (request.kind == Kind::SignOut && (now == kImSignedIn || now == kImConnecting))
                status = kImDisconnecting;
            queue.push_back(std::move(request));
        }
        wake.notify_one();
    }

    // Publishes the client thread's state, unless a queued request is about
    // to change it (the caller that posted it already sees its effect).
    void Publish(int state)
    {
        std::lock_guard lock(mutex);
        for (const Request& request : queue) {
            if (request.kind == Kind::SignIn && state == kImSignedOut)
                state = kImConnecting;
            else if (request.kind == Kind::SignOut && state != kImSignedOut)
                state = kImDisconnecting;
        }
        status = state;
    }

    void Run()
    {
        ctx = xmpp_ctx_new(nullptr, &log);
        for (;;) {
            Request request;
            bool have = false;
            {
                std::unique_lock lock(mutex);
                if (queue.empty() && !HasConnections())
                    wake.wait(lock, [&] { return !queue.empty(); });
                if (!queue.empty()) {
                    request = std::move(queue.front());
                    queue.pop_front();
                    have = true;
                }
            }
            if (have) {
                if (request.kind == Kind::Quit)
                    break;
                Handle(request);
                continue;
            }
            xmpp_run_once(ctx, kLoopSliceMs);
            ReleaseEnded();
            CheckDeadlines(SteadyClock::now());
        }
        Shutdown();
    }

    bool HasConnections() const { return session || !ended.empty(); }

    void Handle(Request& request)
    {
        switch (request.kind) {
        case Kind::SignIn:
            StartSession();
            break;
        case Kind::Send:
            StartSend(request);
            break;
        case Kind::Roster:
            StartRoster(request);
            break;
        case Kind::SignOut:
            if (session)
                CloseSession(Phase::Disconnecting);
            Publish(session ? kImDisconnecting : kImSignedOut);
            break;
        case Kind::Quit:
            break;
        }
    }

    void StartSession()
    {
        // A session still signing out is dropped for the new one.
        if (session && session->phase == Phase::Disconnecting)
            CloseSession(Phase::Connecting);
        if (session) {
            Publish(session->phase == Phase::Connected ? kImSignedIn : kImConnecting);
            return;
        }
        {
            std::lock_guard lock(mutex);
            sessionAccount = account;
        }
        const std::optional<ImServerAddress> server = ParseImServer(sessionAccount.server);
        if (!IsComplete(sessionAccount) || !server || !sessionAccount.user.contains(u'@')) {
            Publish(kImSignedOut);
            return;
        }
        xmpp_conn_t* conn = xmpp_conn_new(ctx);
        if (!conn) {
            Publish(kImSignedOut);
            return;
        }
        xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_MANDATORY_TLS);
        xmpp_conn_set_jid(conn, sessionAccount.user.toUtf8().constData());
        xmpp_conn_set_pass(conn, sessionAccount.password.toUtf8().constData());
        if (!options.caFile.isEmpty())
            xmpp_conn_set_cafile(conn, options.caFile.toLocal8Bit().constData());
        xmpp_conn_set_sockopt_callback(conn, OnNewSocket);
        const QByteArray host = server->host.toUtf8();
        int connected = XMPP_EOK;
        {
            // The socket made here must be one select() can wait on.
            LowDescriptorTurn lowSocket;
            connected = xmpp_connect_client(conn, host.isEmpty() ? nullptr : host.constData(),
                server->port, OnConnectionEvent, this);
        }
        if (connected != XMPP_EOK) {
            xmpp_conn_release(conn);
            Publish(kImSignedOut);
            return;
        }
        session = Session {conn, Phase::Connecting, SteadyClock::now() + options.transitionalBound,
            JidDomain(sessionAccount.user)};
        Publish(kImConnecting);
    }

    // Ends the session. A signed-in session signing out closes its stream
    // and stays the session until the server has closed too (bounded); any
    // other is dropped at once: releasing the connection closes its socket.
    // The release waits for the end of the libstrophe pass, which may be
    // running a handler of this connection.
    void CloseSession(Phase phase)
    {
        FailPending();
        if (phase == Phase::Disconnecting && session->phase == Phase::Connected) {
            session->phase = Phase::Disconnecting;
            session->deadline = SteadyClock::now() + options.transitionalBound;
            xmpp_disconnect(session->conn);
            return;
        }
        ended.push_back(session->conn);
        session.reset();
    }

    void StartSend(Request& request)
    {
        if (!session || session->phase != Phase::Connected || request.to.isEmpty()) {
            request.done->set_value(false);
            return;
        }
        xmpp_conn_t* conn = session->conn;
        const std::string messageId = "zk" + std::to_string(++nextId);
        const std::string pingId = "zk" + std::to_string(++nextId);
        xmpp_stanza_t* message
            = xmpp_message_new(ctx, "chat", request.to.constData(), messageId.c_str());
        xmpp_message_set_body(message, request.body.constData());
        xmpp_send(conn, message);
        xmpp_stanza_release(message);
        // A server handles one stream's stanzas in order, so its answer to a
        // ping sent after the message (a result or an error, either will do)
        // tells that it has taken the message.
        xmpp_stanza_t* ping = xmpp_iq_new(ctx, "get", pingId.c_str());
        xmpp_stanza_set_to(ping, session->domain.constData());
        xmpp_stanza_t* child = xmpp_stanza_new(ctx);
        xmpp_stanza_set_name(child, "ping");
        xmpp_stanza_set_ns(child, "urn:xmpp:ping");
        xmpp_stanza_add_child(ping, child);
        xmpp_stanza_release(child);
        xmpp_id_handler_add(conn, OnPingAnswer, pingId.c_str(), this);
        xmpp_send(conn, ping);
        xmpp_stanza_release(ping);
        pending.push_back({pingId, request.deadline, request.done});
    }

    void StartRoster(Request& request)
    {
        if (!session || session->phase != Phase::Connected) {
            request.contacts->set_value(std::nullopt);
            return;
        }
        const std::string id = "zk" + std::to_string(++nextId);
        xmpp_stanza_t* iq = xmpp_iq_new(ctx, "get", id.c_str());
        xmpp_stanza_t* query = xmpp_stanza_new(ctx);
        xmpp_stanza_set_name(query, "query");
        xmpp_stanza_set_ns(query, "jabber:iq:roster");
        xmpp_stanza_add_child(iq, query);
        xmpp_stanza_release(query);
        xmpp_id_handler_add(session->conn, OnRosterAnswer, id.c_str(), this);
        xmpp_send(session->conn, iq);
        xmpp_stanza_release(iq);
        rosters.push_back({id, request.deadline, request.contacts});
    }

    static int OnRosterAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata)
    {
        auto* self = static_cast<Client*>(userdata);
        const char* id = xmpp_stanza_get_id(stanza);
        for (auto it = self->rosters.begin(); id && it != self->rosters.end(); ++it) {
            if (it->id != id)
                continue;
            ContactList list;
            const char* type = xmpp_stanza_get_type(stanza);
            xmpp_stanza_t* query = xmpp_stanza_get_child_by_name(stanza, "query");
            if (type && std::string(type) == "result" && query) {
                list.emplace();
                for (xmpp_stanza_t* item = xmpp_stanza_get_children(query); item;
                     item = xmpp_stanza_get_next(item)) {
                    const char* name = xmpp_stanza_get_name(item);
                    const char* jid = xmpp_stanza_get_attribute(item, "jid");
                    if (!name || std::string(name) != "item" || !jid)
                        continue;
                    const char* label = xmpp_stanza_get_attribute(item, "name");
                    list->push_back({label ? QString::fromUtf8(label) : QString(),
                        QString::fromUtf8(jid)});
                }
            }
            it->contacts->set_value(std::move(list));
            self->rosters.erase(it);
            break;
        }
        return 0;
    }

    void FailPending()
    {
        for (PendingSend& send : pending) {
            if (session)
                xmpp_id_handler_delete(session->conn, OnPingAnswer, send.pingId.c_str());
            send.done->set_value(false);
        }
        pending.clear();
        for (PendingRoster& roster : rosters) {
            if (session)
                xmpp_id_handler_delete(session->conn, OnRosterAnswer, roster.id.c_str());
            roster.contacts->set_value(std::nullopt);
        }
        rosters.clear();
    }

    void CheckDeadlines(SteadyClock::time_point now)
    {
        // A server that does not answer within a sender's bound is taken as
        // gone: the session is dropped so that the next alert signs in anew.
        for (auto it = rosters.begin(); it != rosters.end();) {
            if (it->deadline > now) {
                ++it;
                continue;
            }
            if (session)
                xmpp_id_handler_delete(session->conn, OnRosterAnswer, it->id.c_str());
            it->contacts->set_value(std::nullopt);
            it = rosters.erase(it);
        }
        const bool sendLate = std::any_of(pending.begin(), pending.end(),
            [&](const PendingSend& send) { return send.deadline <= now; });
        if (session
            && (sendLate || (session->phase != Phase::Connected && session->deadline <= now))) {
            CloseSession(Phase::Connecting);
            Publish(kImSignedOut);
        }
        ReleaseEnded();
    }

    void ReleaseEnded()
    {
        // A connection still open reports its end from inside the release;
        // it is no longer the session then, so nothing is added meanwhile.
        std::vector<xmpp_conn_t*> releasing;
        releasing.swap(ended);
        for (xmpp_conn_t* conn : releasing)
            xmpp_conn_release(conn);
    }

    void OnEvent(xmpp_conn_t* conn, xmpp_conn_event_t event)
    {
        const bool isSession = session && session->conn == conn;
        if (event == XMPP_CONN_CONNECT) {
            if (!isSession)
                return;
            // Mandatory TLS makes libstrophe refuse a plain stream; this
            // holds even if a library change ever stopped it.
            if (!xmpp_conn_is_secured(conn)) {
                CloseSession(Phase::Connecting);
                Publish(kImSignedOut);
                return;
            }
            session->phase = Phase::Connected;
            {
                std::lock_guard lock(mutex);
                signedInAs = sessionAccount.user;
            }
            Publish(kImSignedIn);
            return;
        }
        if (event != XMPP_CONN_DISCONNECT && event != XMPP_CONN_FAIL)
            return;
        if (isSession) {
            FailPending();
            session.reset();
            ended.push_back(conn);
            Publish(kImSignedOut);
        }
    }

    // libstrophe waits on its socket with select(), which ends the process
    // for a descriptor numbered past its set: such a socket is refused (the
    // connection then fails as any other) instead of used.
    static int OnNewSocket(xmpp_conn_t* conn, void* socket)
    {
        if (*static_cast<const int*>(socket) >= kSelectableDescriptors)
            return -1;
        return xmpp_sockopt_cb_keepalive(conn, socket);
    }

    static void OnConnectionEvent(
        xmpp_conn_t* conn, xmpp_conn_event_t event, int, xmpp_stream_error_t*, void* userdata)
    {
        static_cast<Client*>(userdata)->OnEvent(conn, event);
    }

    static int OnPingAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata)
    {
        auto* self = static_cast<Client*>(userdata);
        const char* id = xmpp_stanza_get_id(stanza);
        for (auto it = self->pending.begin(); id && it != self->pending.end(); ++it) {
            if (it->pingId == id) {
                it->done->set_value(true);
                self->pending.erase(it);
                break;
            }
        }
        return 0;
    }

    void Shutdown()
    {
        // A signed-in session closes its stream properly, bounded.
        if (session && session->phase != Phase::Disconnecting)
            CloseSession(Phase::Disconnecting);
        const SteadyClock::time_point end = SteadyClock::now() + kExitCloseBound;
        while (session && SteadyClock::now() < end) {
            xmpp_run_once(ctx, kLoopSliceMs);
            ReleaseEnded();
        }
        if (session)
            CloseSession(Phase::Connecting);
        ReleaseEnded();
        {
            std::lock_guard lock(mutex);
            for (Request& request : queue) {
                if (request.done)
                    request.done->set_value(false);
                if (request.contacts)
                    request.contacts->set_value(std::nullopt);
            }
            queue.clear();
        }
        if (ctx)
            xmpp_ctx_free(ctx);
        ctx = nullptr;
        status = kImSignedOut;
    }
};

XmppMessenger::XmppMessenger(ImAccount account)
    : XmppMessenger(std::move(account), Options {})
{
}

XmppMessenger::XmppMessenger(ImAccount account, Options options)
    : m_client(std::make_unique<Client>())
{
    m_client->options = std::move(options);
    m_client->account = std::move(account);
    m_client->thread = std::thread([client = m_client.get()] { client->Run(); });
}

XmppMessenger::~XmppMessenger()
{
    m_client->Post({Kind::Quit});
    m_client->thread.join();
}

void XmppMessenger::SetAccount(const ImAccount& account)
{
    bool changed = false;
    {
        std::lock_guard lock(m_client->mutex);
        changed = !SameAccount(m_client->account, account);
        m_client->account = account;
    }
    if (changed && m_client->status.load() != kImSignedOut)
        SignOut();
}

int XmppMessenger::Status()
{
    return m_client->status.load();
}

bool XmppMessenger::SignIn()
{
    {
        std::lock_guard lock(m_client->mutex);
        if (!IsComplete(m_client->account))
            return false;
    }
    m_client->Post({Kind::SignIn});
    return true;
}

bool XmppMessenger::Send(
    const QString& contact, const QString& text, std::chrono::milliseconds timeout)
{
    Request request;
    request.kind = Kind::Send;
    request.to = XmlText(contact.trimmed());
    request.body = XmlText(text);
    request.deadline = SteadyClock::now() + timeout;
    request.done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = request.done->get_future();
    m_client->Post(std::move(request));
    return result.wait_for(timeout) == std::future_status::ready && result.get();
}

void XmppMessenger::SignOut()
{
    m_client->Post({Kind::SignOut});
}

QString XmppMessenger::SignedInAddress()
{
    std::lock_guard lock(m_client->mutex);
    return m_client->status.load() == kImSignedIn ? m_client->signedInAs : QString();
}

std::optional<std::vector<ImContact>> XmppMessenger::Contacts(std::chrono::milliseconds timeout)
{
    Request request;
    request.kind = Kind::Roster;
    request.deadline = SteadyClock::now() + timeout;
    request.contacts = std::make_shared<std::promise<ContactList>>();
    std::future<ContactList> result = request.contacts->get_future();
    m_client->Post(std::move(request));
    if (result.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

} // namespace zk
