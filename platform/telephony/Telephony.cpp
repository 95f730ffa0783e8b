/*
 * Places outgoing telephone calls over SIP on UDP and sends the line's CallAudio to the callee as
 * RTP. LineMakeCall starts one thread per call; it runs RunCall, which drives a SipCall from
 * INVITE to hang-up and, once the callee answers, starts a second thread in SendRtp. The public
 * methods mostly look up or set state: a drop is only a flag that the call's thread notices, and
 * progress is read back with LineGetCallStatus. m_mutex guards the tables of lines, calls and
 * threads, and each Call has its own mutex; where both are held, m_mutex is taken first.
 */
#include "platform/telephony/Telephony.h"

#include <openssl/evp.h>

#include <QList>
#include <QStringList>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

namespace zk {

namespace {

// Tied to kPacketNs: at one byte per sample, 8000 bytes a second times 0.020 s is 160. Changing
// one without the other would play the message too fast or too slow.
constexpr size_t kPayloadBytes = 160; // 20 ms of 8 kHz mu-law
constexpr uint8_t kMulawSilence = 0xFF;
constexpr long kPacketNs = 20'000'000;
// Longest wait for a SIP message before a call's thread looks again at its timers and at a
// requested drop.
constexpr int kPollMs = 20;

using Steady = std::chrono::steady_clock;

// The engine is shared by the threads of all calls, hence the mutex.
uint64_t RandomBits()
{
    static std::mutex mutex;
    static std::mt19937_64 engine {std::random_device {}()};
    std::lock_guard lock(mutex);
    return engine();
}

QByteArray RandomToken()
{
    return QByteArray::number(qulonglong(RandomBits()), 16);
}

// Gives 32 lower-case hex digits, the form in which digest authentication feeds one hash into the
// next.
QByteArray Md5Hex(const QByteArray& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.constData(), size_t(text.size()), digest, &length, EVP_md5(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

// Owns a socket and closes it once; copying is forbidden because two owners would close the same
// number twice. A negative number, as a failed socket() returns, is never closed.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) { }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

// One SIP message as received.
struct SipMessage {
    bool request = false;
    QByteArray method; // of a request
    int status = 0; // of a response
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, long form
    QByteArray body;

    // Gives the first match, or an empty value if there is none. The comparison is exact, so ask
    // for the lower-case long name that LongName stores.
    QByteArray Header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key == name)
                return value;
        }
        return {};
    }
    // Keeps the order of arrival, which matters for Via when a request is answered.
    QList<QByteArray> Headers(const QByteArray& name) const
    {
        QList<QByteArray> values;
        for (const auto& [key, value] : headers) {
            if (key == name)
                values << value;
        }
        return values;
    }
    // Tells which request a response belongs to: "2 BYE" gives "BYE". A CSeq without a method
    // gives an empty value, which matches no request.
    QByteArray CSeqMethod() const
    {
        const QList<QByteArray> parts = Header("cseq").simplified().split(' ');
        return parts.size() > 1 ? parts[1].toUpper() : QByteArray();
    }
};

// Expands SIP's one-letter header names, so "i: abc" is later found as call-id. Other single
// letters are kept as they are.
QByteArray LongName(const QByteArray& name)
{
    const QByteArray lower = name.trimmed().toLower();
    if (lower.size() != 1)
        return lower;
    switch (lower[0]) {
    case 'v': return "via";
    case 'f': return "from";
    case 't': return "to";
    case 'i': return "call-id";
    case 'm': return "contact";
    case 'l': return "content-length";
    case 'c': return "content-type";
    default: return lower;
    }
}

// Takes one datagram as one whole message. Without the blank line that ends the headers, or with a
// first line that is neither a status line nor a request line, there is no result.
std::optional<SipMessage> ParseSip(const QByteArray& data)
{
    const int end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    // Splitting at the line feed leaves a carriage return at the end of each line; the trimming
    // below removes it.
    QList<QByteArray> lines = data.left(end).split('\n');
    if (lines.isEmpty())
        return std::nullopt;
    SipMessage message;
    const QByteArray first = lines.takeFirst().trimmed();
    if (first.startsWith("SIP/2.0 ")) {
        // The status follows the 8 characters of "SIP/2.0 ", so "SIP/2.0 180 Ringing" gives 180.
        // Text that is no number becomes 0 and is turned down by the next test.
        message.status = first.mid(8, 3).toInt();
        if (message.status < 100)
            return std::nullopt;
    } else {
        const QList<QByteArray> parts = first.split(' ');
        if (parts.size() != 3 || parts[2] != "SIP/2.0")
            return std::nullopt;
        message.request = true;
        message.method = parts[0];
    }
    for (QByteArray line : lines) {
        line = line.trimmed();
        const int colon = line.indexOf(':');
        // Lines without a colon, or with nothing before it, are skipped rather than failing the
        // whole message.
        if (colon <= 0)
            continue;
        message.headers.append({LongName(line.left(colon)), line.mid(colon + 1).trimmed()});
    }
    message.body = data.mid(end + 4);
    return message;
}

// The value of `name` in a list of key=value pairs (digest challenges, header
// parameters); quotes removed.
QByteArray Param(const QByteArray& text, const QByteArray& name)
{
    int from = 0;
    while (from < text.size()) {
        while (from < text.size() && (text[from] == ' ' || text[from] == ',' || text[from] == ';'))
            ++from;
        const int eq = text.indexOf('=', from);
        if (eq < 0)
            return {};
        // Keys are compared in lower case, so callers must pass `name` in lower case.
        const QByteArray key = text.mid(from, eq - from).trimmed().toLower();
        int pos = eq + 1;
        QByteArray value;
        // A quoted value runs to its closing quote, so separators inside it do not split it:
        // realm="a,b", qop=auth gives a,b for realm and auth for qop. With no closing quote, the
        // rest of the text is the value.
        if (pos < text.size() && text[pos] == '"') {
            const int close = text.indexOf('"', pos + 1);
            value = text.mid(pos + 1, close < 0 ? -1 : close - pos - 1);
            pos = close < 0 ? int(text.size()) : close + 1;
        } else {
            int stop = pos;
            while (stop < text.size() && text[stop] != ',' && text[stop] != ';')
                ++stop;
            value = text.mid(pos, stop - pos).trimmed();
            pos = stop;
        }
        if (key == name)
            return value;
        from = pos;
    }
    return {};
}

// The URI inside <...> of a From, To or Contact value, or its first word.
QByteArray HeaderUri(const QByteArray& value)
{
    const int open = value.indexOf('<');
    const int close = value.indexOf('>', open + 1);
    // "Desk" <sip:100@host>;q=1 gives sip:100@host. Without brackets the value is cut at the first
    // semicolon, since what follows are parameters of the header.
    if (open >= 0 && close > open)
        return value.mid(open + 1, close - open - 1);
    return value.split(';').value(0).trimmed();
}

struct MediaTarget {
    QByteArray address;
    uint16_t port = 0;
};

// Finds where the callee wants its audio. "c=IN IP4 " supplies the address, less any "/" suffix,
// and "m=audio 4000 RTP/AVP 0" supplies port 4000. Port 0 is how SDP turns a stream down, so it
// counts as no target, just like a missing address.
std::optional<MediaTarget> ParseSdp(const QByteArray& body)
{
    MediaTarget target;
    for (const QByteArray& raw : body.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("c=IN IP4 "))
            target.address = line.mid(9).split('/').value(0).trimmed();
        else if (line.startsWith("m=audio ") && target.port == 0)
            target.port = uint16_t(line.split(' ').value(1).toUInt());
    }
    if (target.address.isEmpty() || target.port == 0)
        return std::nullopt;
    return target;
}

// Sorts the final SIP refusals into the disconnect modes that callers of the line API know. A
// status not listed, such as 500, becomes UNAVAIL; the exact number remains readable as sipStatus.
uint32_t ModeOfStatus(int status)
{
    switch (status) {
    case 486:
    case 600: return LINEDISCONNECTMODE_BUSY;
    case 408:
    case 480:
    case 487: return LINEDISCONNECTMODE_NOANSWER;
    case 404:
    case 484:
    case 604: return LINEDISCONNECTMODE_BADADDRESS;
    case 403:
    case 603: return LINEDISCONNECTMODE_REJECT;
    default: return LINEDISCONNECTMODE_UNAVAIL;
    }
}

} // namespace

// Strips the usual separators: "+1 (23) 4-5" becomes "+12345". Any other character makes the whole
// number empty instead of being dropped, so that a mistyped number is not dialled in part;
// LineMakeCall then reports an invalid address.
QString DialableNumber(const QString& number)
{
    QString out;
    for (const QChar c : number) {
        if ((c >= u'0' && c <= u'9') || c == u'+' || c == u'*' || c == u'#')
            out += c;
        else if (c != u' ' && c != u'-' && c != u'.' && c != u'(' && c != u')')
            return {};
    }
    return out;
}

// --- CallAudio ---

void CallAudio::Load(QByteArray mulaw)
{
    std::lock_guard lock(m_mutex);
    m_data = std::move(mulaw);
    m_position = 0;
    m_running = false;
    m_events.clear();
}

void CallAudio::Rewind()
{
    std::lock_guard lock(m_mutex);
    m_position = 0;
}

// Continues from the current position. Empty data never starts, so it brings no end event either;
// the same holds for a message already at its end unless Rewind comes first.
void CallAudio::Run()
{
    std::lock_guard lock(m_mutex);
    m_running = !m_data.isEmpty();
}

// Keeps the position, so Run can go on from there. No event is queued, and a waiting WaitEvent
// keeps waiting until its time-out.
void CallAudio::Halt()
{
    std::lock_guard lock(m_mutex);
    m_running = false;
}

bool CallAudio::WaitEvent(uint32_t timeoutMs, long* code)
{
    std::unique_lock lock(m_mutex);
    // The predicate is tested before sleeping, so an event queued earlier is returned at once.
    // `code` is written only when the result is true.
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_events.empty(); }))
        return false;
    *code = m_events.front();
    m_events.pop_front();
    return true;
}

// Fills one RTP payload, called from the RTP thread. It always delivers `bytes` bytes: silence
// while halted or finished, otherwise the next piece of the message.
void CallAudio::Next(uint8_t* out, size_t bytes)
{
    // Silence goes in first, so a short last piece is padded. A message of 500 bytes gives three
    // full blocks of 160, then 20 bytes followed by 140 of silence.
    std::memset(out, kMulawSilence, bytes);
    std::lock_guard lock(m_mutex);
    if (!m_running || m_position >= size_t(m_data.size()))
        return;
    const size_t n = std::min(bytes, size_t(m_data.size()) - m_position);
    std::memcpy(out, m_data.constData() + m_position, n);
    m_position += n;
    if (m_position >= size_t(m_data.size())) {
        // Stopping here makes the end event come once per playing. It is queued as the last bytes
        // are handed out, so just before their packet is sent.
        m_running = false;
        m_events.push_back(1);
        m_cv.notify_all();
    }
}

// Counted in mu-law bytes, which are also samples: 8000 stands for one second.
size_t CallAudio::Position() const
{
    std::lock_guard lock(m_mutex);
    return m_position;
}

// --- Telephony ---

struct Telephony::Call {
    uint32_t handle = 0;
    uint32_t request = 0;
    uint32_t line = 0;
    SipAccount account;
    QString dial;
    Timers timers;

    mutable std::mutex mutex;
    std::atomic<uint32_t>* handleOut = nullptr; // until the line closes
    uint32_t state = LINECALLSTATE_DIALING;
    uint32_t mode = 0;
    int sipStatus = 0;
    bool dropRequested = false;
    std::atomic<bool> quit {false};
};

Telephony::Telephony(std::vector<SipAccount> accounts, ReplyCallback reply)
    : m_accounts(std::move(accounts))
    , m_reply(std::move(reply))
{
}

Telephony::~Telephony()
{
    // The threads are moved out and joined after m_mutex is released. A call's thread takes
    // m_mutex when it finishes, and its RTP thread takes it for each packet, so joining under the
    // lock would never end.
    std::vector<CallThread> threads;
    {
        std::lock_guard lock(m_mutex);
        DropAllLocked();
        for (auto& [handle, weak] : m_calls) {
            if (std::shared_ptr<Call> call = weak.lock()) {
                std::lock_guard callLock(call->mutex);
                // From here on the call's thread no longer writes to the caller's variable, which
                // may be gone before the thread is.
                call->handleOut = nullptr;
            }
        }
        threads.swap(m_threads);
    }
    for (CallThread& thread : threads)
        thread.thread.join();
}

// Needs m_mutex held. It only sets flags; each thread hangs up by itself at its next look. Calls
// that LineClose took out of m_calls already have theirs set.
void Telephony::DropAllLocked()
{
    for (auto& [handle, weak] : m_calls) {
        if (std::shared_ptr<Call> call = weak.lock()) {
            std::lock_guard callLock(call->mutex);
            call->dropRequested = true;
        }
    }
}

// Refuses new lines and calls from now on and asks the running calls to end, without waiting for
// them; WaitCallsEnded does the waiting.
void Telephony::Stop()
{
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    DropAllLocked();
}

bool Telephony::Stopping() const
{
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

// True at once when there are no threads, false if some call is still running at the time-out. The
// threads are not joined here.
bool Telephony::WaitCallsEnded(uint32_t timeoutMs)
{
    std::unique_lock lock(m_mutex);
    return m_callEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return std::all_of(m_threads.begin(), m_threads.end(),
            [](const CallThread& thread) { return thread.done->load(std::memory_order_acquire); });
    });
}

// Applies to calls made afterwards, as each call copies the timers when it is made.
void Telephony::SetTimers(Timers timers)
{
    std::lock_guard lock(m_mutex);
    m_timers = timers;
}

// Needs m_mutex held. Lines, calls and requests draw on the same numbers. They end at 0x7FFFFFFE
// and start again at 1, so an id returned as int32_t stays positive and cannot be taken for the 0
// of success.
uint32_t Telephony::NextId()
{
    const uint32_t id = m_nextId++;
    if (m_nextId >= 0x7FFFFFFF)
        m_nextId = 1;
    return id;
}

uint32_t Telephony::LineCount() const
{
    return uint32_t(m_accounts.size());
}

// Either output may be null. A device counts as able to call once its account names a proxy.
bool Telephony::LineDevCaps(uint32_t device, QString* name, bool* canMakeCall) const
{
    if (device >= m_accounts.size())
        return false;
    if (name)
        *name = m_accounts[device].name;
    if (canMakeCall)
        *canMakeCall = !m_accounts[device].proxy.isEmpty();
    return true;
}

// A device is an index into the accounts and can be open on one line at a time. The handle is what
// the other line methods expect, not the device number.
int32_t Telephony::LineOpen(uint32_t device, uint32_t* line)
{
    if (device >= m_accounts.size())
        return LINEERR_BADDEVICEID;
    std::lock_guard lock(m_mutex);
    if (m_stopping)
        return LINEERR_OPERATIONFAILED;
    for (const auto& [handle, open] : m_lines) {
        if (open.device == device)
            return LINEERR_ALLOCATED;
    }
    const uint32_t handle = NextId();
    m_lines[handle].device = device;
    *line = handle;
    return 0;
}

// Checks the line and the number, then returns the id of the request while the call is set up on
// its own thread. The same id comes back through the reply callback, and the call's handle appears
// in `callOut` once the INVITE is out.
int32_t Telephony::LineMakeCall(uint32_t line, std::atomic<uint32_t>* callOut, const QString& number)
{
    std::lock_guard lock(m_mutex);
    auto it = m_lines.find(line);
    if (it == m_lines.end())
        return LINEERR_INVALLINEHANDLE;
    // The line keeps its call after the call has ended, so a further call needs LineClose and
    // LineOpen first.
    if (it->second.call)
        return LINEERR_ALLOCATED;
    if (m_stopping)
        return LINEERR_OPERATIONFAILED;
    const QString dial = DialableNumber(number);
    if (dial.isEmpty())
        return LINEERR_INVALADDRESS;
    auto call = std::make_shared<Call>();
    call->handle = NextId();
    call->request = NextId();
    call->line = line;
    call->account = m_accounts[it->second.device];
    call->dial = dial;
    call->timers = m_timers;
    call->handleOut = callOut;
    // The line owns the call and m_calls only refers to it. The final state can therefore be read
    // after the thread has finished, until the line is closed.
    it->second.call = call;
    m_calls[call->handle] = call;
    for (auto entry = m_calls.begin(); entry != m_calls.end();)
        entry = entry->second.expired() ? m_calls.erase(entry) : std::next(entry);
    // Threads of calls that have ended are joined here.
    for (auto thread = m_threads.begin(); thread != m_threads.end();) {
        // `done` is set under m_mutex as the thread's last work, so with m_mutex held here a
        // finished thread needs nothing more from us and the join is short.
        if (thread->done->load(std::memory_order_acquire)) {
            thread->thread.join();
            thread = m_threads.erase(thread);
        } else {
            ++thread;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The captured pointer keeps the call alive if the line is closed while the thread runs.
    // `done` is set and signalled under m_mutex, so WaitCallsEnded cannot miss it between its test
    // and its sleep.
    m_threads.push_back({std::thread([this, call, done] {
        RunCall(call);
        std::lock_guard lock(m_mutex);
        done->store(true, std::memory_order_release);
        m_callEnded.notify_all();
    }), done});
    return int32_t(call->request);
}

int32_t Telephony::LineGetCallStatus(uint32_t handle, LineCallStatus* status) const
{
    // The pointer is copied out under m_mutex and the state is read under the call's own mutex, so
    // a status query does not hold up the other lines.
    std::shared_ptr<Call> call;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_calls.find(handle);
        if (it != m_calls.end())
            call = it->second.lock();
    }
    if (!call)
        return LINEERR_INVALCALLHANDLE;
    std::lock_guard lock(call->mutex);
    status->state = call->state;
    status->mode = call->mode;
    status->sipStatus = call->sipStatus;
    return 0;
}

// Only asks for the hang-up and returns at once. The end shows as LINECALLSTATE_IDLE in
// LineGetCallStatus, after the BYE or CANCEL has been dealt with.
int32_t Telephony::LineDrop(uint32_t handle)
{
    std::shared_ptr<Call> call;
    uint32_t request = 0;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_calls.find(handle);
        if (it != m_calls.end())
            call = it->second.lock();
        if (!call)
            return LINEERR_INVALCALLHANDLE;
        request = NextId();
    }
    std::lock_guard lock(call->mutex);
    call->dropRequested = true;
    return int32_t(request);
}

// Gives up the line without waiting for its call. The call's thread keeps its own reference and
// hangs up in the background; with the line gone, its RTP thread finds no audio and sends nothing
// more.
int32_t Telephony::LineClose(uint32_t line)
{
    std::lock_guard lock(m_mutex);
    auto it = m_lines.find(line);
    if (it == m_lines.end())
        return LINEERR_INVALLINEHANDLE;
    if (std::shared_ptr<Call> call = it->second.call) {
        std::lock_guard callLock(call->mutex);
        call->dropRequested = true;
        // Cleared under the call's mutex, the one RunCall holds while storing the handle, so the
        // caller's variable is not written after this method returns.
        call->handleOut = nullptr;
        m_calls.erase(call->handle);
    }
    m_lines.erase(it);
    return 0;
}

// Takes effect with the next packet, because the RTP thread looks the audio up each time. Null
// stops the packets, and an unknown line is ignored. Audio may be set before the callee answers.
void Telephony::SetLineAudio(uint32_t line, std::shared_ptr<CallAudio> audio)
{
    std::lock_guard lock(m_mutex);
    auto it = m_lines.find(line);
    if (it != m_lines.end())
        it->second.audio = std::move(audio);
}

namespace {

// The SIP side of one call, on the call's thread.
class SipCall {
public:
    SipCall(const SipAccount& account, const QString& dial, const Telephony::Timers& timers)
        : m_account(account)
        , m_timers(timers)
    {
        QString host = account.proxy.trimmed();
        uint16_t port = 5060;
        const int colon = host.lastIndexOf(u':');
        // "host:5070" gives port 5070; a proxy without a colon keeps SIP's usual 5060.
        if (colon > 0) {
            port = uint16_t(host.mid(colon + 1).toUInt());
            host = host.left(colon);
        }
        m_proxyHost = host.toUtf8();
        m_proxyPort = port;
        // The domain goes into the SIP addresses while the proxy is where packets are sent. The
        // two differ only if the account names a domain.
        m_domain = (account.domain.isEmpty() ? host : account.domain).toUtf8();
        QByteArray user = dial.toUtf8();
        // A bare # is not allowed in the user part of a SIP URI, so *12# is dialled as *12%23.
        user.replace("#", "%23");
        m_target = "sip:" + user + "@" + m_domain;
        m_fromUser = account.user.isEmpty() ? QByteArray("anonymous") : account.user.toUtf8();
        // Call-ID and From tag stay the same for the life of the object, so an INVITE repeated
        // with credentials still belongs to the same call.
        m_callId = RandomToken() + RandomToken();
        m_fromTag = RandomToken();
    }

    // Resolves the proxy, opens the sockets and sends the first INVITE.
    bool Start()
    {
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (m_proxyHost.isEmpty()
            || getaddrinfo(m_proxyHost.constData(), QByteArray::number(m_proxyPort).constData(), &hints, &found)
                != 0
            || !found)
            return false;
        sockaddr_in proxy {};
        std::memcpy(&proxy, found->ai_addr, sizeof proxy);
        freeaddrinfo(found);
        m_sip = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Connecting a UDP socket sends nothing, but it makes the system choose the local address,
        // which getsockname reads below for Via, Contact and SDP. It also lets a refused port show
        // up as an error in Receive.
        if (m_sip->get() < 0 || ::connect(m_sip->get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0)
            return false;
        sockaddr_in local {};
        socklen_t length = sizeof local;
        getsockname(m_sip->get(), reinterpret_cast<sockaddr*>(&local), &length);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        m_localIp = text;
        m_localPort = ntohs(local.sin_port);
        // Bound before the INVITE is built, since the SDP must name its port. Port 0 lets the
        // system pick a free one, on the same local address as the SIP socket.
        m_rtp = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in media {};
        media.sin_family = AF_INET;
        media.sin_addr = local.sin_addr;
        length = sizeof media;
        if (m_rtp->get() < 0 || ::bind(m_rtp->get(), reinterpret_cast<sockaddr*>(&media), sizeof media) != 0
            || getsockname(m_rtp->get(), reinterpret_cast<sockaddr*>(&media), &length) != 0)
            return false;
        m_rtpPort = ntohs(media.sin_port);
        return SendInvite();
    }

    // Starts a new INVITE transaction, the first time and again after a challenge: new CSeq, new
    // branch, timers from the beginning. The first INVITE has CSeq 1, the one with credentials 2.
    bool SendInvite()
    {
        ++m_cseq;
        // Kept apart from m_cseq, which BYE moves on, because ACK and CANCEL must repeat the
        // number of the INVITE.
        m_inviteCseq = m_cseq;
        m_branch = "z9hG4bK" + RandomToken();
        const QByteArray sdp = "v=0\r\no=- " + QByteArray::number(qulonglong(RandomBits() >> 33))
            + " 1 IN IP4 " + m_localIp + "\r\ns=call\r\nc=IN IP4 " + m_localIp
            + "\r\nt=0 0\r\nm=audio " + QByteArray::number(m_rtpPort)
            + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
        QByteArray extra = "Contact: <sip:" + m_fromUser + "@" + m_localIp + ":"
            + QByteArray::number(m_localPort) + ">\r\nContent-Type: application/sdp\r\n";
        if (!m_authorization.isEmpty())
            extra += m_authorization + "\r\n";
        // The finished bytes are kept, as a retransmission must be the same message with the same
        // branch. The To tag is left empty because only the callee hands one out.
        m_invite = Request("INVITE", m_target, m_branch, m_cseq, {}, extra, sdp);
        m_sentAt = Steady::now();
        m_nextRetransmit = m_sentAt + std::chrono::milliseconds(m_timers.t1Ms);
        m_interval = m_timers.t1Ms;
        m_provisional = false;
        return Send(m_invite);
    }

    // Builds one request. `extra` must consist of whole lines, each with its line ending, because
    // Content-Length follows it directly. From, To and Call-ID come from members, so that all
    // requests of the call match.
    QByteArray Request(const QByteArray& method, const QByteArray& uri, const QByteArray& branch, int cseq,
        const QByteArray& toTag, const QByteArray& extra, const QByteArray& body = {}) const
    {
        QByteArray m = method + " " + uri + " SIP/2.0\r\n";
        m += "Via: SIP/2.0/UDP " + m_localIp + ":" + QByteArray::number(m_localPort) + ";branch=" + branch
            + ";rport\r\n";
        m += "Max-Forwards: 70\r\n";
        m += "From: <sip:" + m_fromUser + "@" + m_domain + ">;tag=" + m_fromTag + "\r\n";
        m += "To: <" + m_target + ">" + (toTag.isEmpty() ? QByteArray() : ";tag=" + toTag) + "\r\n";
        m += "Call-ID: " + m_callId + "\r\n";
        m += "CSeq: " + QByteArray::number(cseq) + " " + method + "\r\n";
        m += "User-Agent: ZorvKelm\r\n";
        m += extra;
        m += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        m += body;
        return m;
    }

    bool Send(const QByteArray& data)
    {
        if (::send(m_sip->get(), data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size())
            return true;
        // This flag is never taken back. RunCall and WaitAnswer watch it and give up the call,
        // which is why most callers ignore the result of Send.
        m_transportFailed = true;
        return false;
    }

    // The next message, waiting up to `ms`; none on time-out or failure.
    std::optional<SipMessage> Receive(int ms)
    {
        pollfd p {m_sip->get(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return std::nullopt;
        char buffer[8192];
        const ssize_t got = ::recv(m_sip->get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            // On a connected UDP socket this means that nothing listens at the proxy's port. Other
            // receive errors look like a time-out, as does a datagram that ParseSip turns down,
            // and the callers simply poll again.
            if (errno == ECONNREFUSED)
                m_transportFailed = true;
            return std::nullopt;
        }
        return ParseSip(QByteArray(buffer, int(got)));
    }

    // ACK of a final answer to the INVITE: for 2xx a new transaction to the
    // callee's contact, otherwise part of the INVITE transaction.
    void Ack(const SipMessage& answer)
    {
        // Only the part behind the bracket is searched, where the header's own parameters stand:
        // "<sip:100@host>;tag=a1" gives a1. Bye needs this tag and m_dialogUri, so an answered
        // call must be ACKed before it can be ended.
        m_toTag = Param(answer.Header("to").mid(answer.Header("to").indexOf('>') + 1), "tag");
        if (answer.status >= 200 && answer.status < 300) {
            const QByteArray contact = HeaderUri(answer.Header("contact"));
            m_dialogUri = contact.isEmpty() ? m_target : contact;
            Send(Request("ACK", m_dialogUri, "z9hG4bK" + RandomToken(), m_inviteCseq, m_toTag, {}));
        } else {
            // Repeats the branch of the INVITE, by which the server matches the ACK to it and
            // stops resending its refusal.
            QByteArray ack = Request("ACK", m_target, m_branch, m_inviteCseq, m_toTag,
                m_authorization.isEmpty() ? QByteArray() : m_authorization + "\r\n");
            Send(ack);
        }
    }

    // Answers a digest challenge; false without credentials.
    bool Authorize(const SipMessage& challenge)
    {
        // A proxy asks with 407 and its own pair of headers, the callee's side with 401. The
        // answer must use the header that fits the question.
        const bool proxy = challenge.status == 407;
        QByteArray header = challenge.Header(proxy ? "proxy-authenticate" : "www-authenticate");
        if (!header.toLower().startsWith("digest") || m_account.user.isEmpty())
            return false;
        header = header.mid(6);
        const QByteArray realm = Param(header, "realm");
        const QByteArray nonce = Param(header, "nonce");
        const QByteArray opaque = Param(header, "opaque");
        const QByteArray qop = Param(header, "qop");
        const QByteArray algorithm = Param(header, "algorithm");
        // A missing algorithm means MD5. Others are turned down, and the call then ends as
        // refused.
        if (!algorithm.isEmpty() && algorithm.toUpper() != "MD5")
            return false;
        const QByteArray user = m_account.user.toUtf8();
        const QByteArray ha1 = Md5Hex(user + ":" + realm + ":" + m_account.password.toUtf8());
        // The method and URI are part of the hash, so the credentials fit only an INVITE to
        // m_target.
        const QByteArray ha2 = Md5Hex("INVITE:" + m_target);
        QByteArray response;
        QByteArray value = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce
            + "\", uri=\"" + m_target + "\", algorithm=MD5";
        // The server may offer a list: "auth,auth-int" contains auth and is accepted. Without
        // auth, the older formula with no counter and no cnonce is used.
        const bool auth = qop.split(',').contains("auth");
        if (auth) {
            const QByteArray cnonce = RandomToken();
            // The counter stays at 1 because RunCall answers only one challenge per call, so a
            // nonce is used for one INVITE.
            response = Md5Hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
            value += ", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"";
        } else {
            response = Md5Hex(ha1 + ":" + nonce + ":" + ha2);
        }
        value += ", response=\"" + response + "\"";
        if (!opaque.isEmpty())
            value += ", opaque=\"" + opaque + "\"";
        m_authorization = (proxy ? "Proxy-Authorization: " : "Authorization: ") + value;
        return true;
    }

    // Echoes the headers by which the sender matches the answer to its request. All Via lines go
    // back in their order, as they describe the way the answer takes.
    void Respond(const SipMessage& request, int status, const QByteArray& reason)
    {
        QByteArray m = "SIP/2.0 " + QByteArray::number(status) + " " + reason + "\r\n";
        for (const QByteArray& via : request.Headers("via"))
            m += "Via: " + via + "\r\n";
        m += "From: " + request.Header("from") + "\r\n";
        m += "To: " + request.Header("to") + "\r\n";
        m += "Call-ID: " + request.Header("call-id") + "\r\n";
        m += "CSeq: " + request.Header("cseq") + "\r\n";
        m += "Content-Length: 0\r\n\r\n";
        Send(m);
    }

    // Retransmits the INVITE while no answer came; false once timer B ran out.
    bool InviteTimers()
    {
        // Any provisional answer shows that the INVITE arrived, so it is neither resent nor timed
        // out any more. The callee may then ring until the caller drops the call.
        if (m_provisional)
            return true;
        const auto now = Steady::now();
        if (now - m_sentAt >= std::chrono::milliseconds(m_timers.timerBMs))
            return false;
        if (now >= m_nextRetransmit) {
            Send(m_invite);
            // The wait doubles each time: with t1Ms at 500, copies go out about 0.5, 1.5 and 3.5
            // seconds after the first. Timer B sets the end, so the doubling has no upper limit
            // here.
            m_interval *= 2;
            m_nextRetransmit = now + std::chrono::milliseconds(m_interval);
        }
        return true;
    }

    // Ends an answered call with BYE, waiting for its answer.
    void Bye(const std::function<void(const SipMessage&)>& other)
    {
        ++m_cseq;
        const QByteArray bye = Request("BYE", m_dialogUri, "z9hG4bK" + RandomToken(), m_cseq, m_toTag, {});
        WaitAnswer(bye, "BYE", other, [](bool answered) { return answered; });
    }

    // Cancels a ringing INVITE, waiting for its final answer (ACKed).
    void Cancel(const std::function<void(const SipMessage&)>& other)
    {
        // A CANCEL is matched to its INVITE by the same target, branch and CSeq number, so none of
        // them may be new here.
        const QByteArray cancel = Request("CANCEL", m_target, m_branch, m_inviteCseq, {}, {});
        bool byeSent = false;
        WaitAnswer(cancel, "CANCEL", [&](const SipMessage& message) {
            if (!message.request && message.CSeqMethod() == "INVITE" && message.status >= 200) {
                if (message.status < 300) { // answered before the CANCEL arrived
                    // The call now exists and can no longer be cancelled, so it is confirmed and
                    // then ended like any answered call.
                    Ack(message);
                    if (!byeSent) {
                        byeSent = true;
                        Bye(other);
                    }
                } else {
                    Ack(message);
                }
                m_inviteDone = true;
                return;
            }
            other(message);
        }, [this](bool) { return m_inviteDone; });
    }

    bool Failed() const { return m_transportFailed; }
    int RtpFd() const { return m_rtp->get(); }
    const QByteArray& LocalIp() const { return m_localIp; }
    // Set once the INVITE has its final answer; Cancel waits for it.
    bool m_inviteDone = false;
    // Set by RunCall on the first 1xx answer and cleared with each new INVITE. It stops the INVITE
    // timers and allows a CANCEL.
    bool m_provisional = false;

private:
    // Sends `request` (retransmitted until its final answer) and hands every
    // other message to `other` until `done` holds or the hang-up bound ends.
    void WaitAnswer(const QByteArray& request, const QByteArray& method,
        const std::function<void(const SipMessage&)>& other, const std::function<bool(bool answered)>& done)
    {
        const auto start = Steady::now();
        auto next = start + std::chrono::milliseconds(m_timers.t1Ms);
        uint32_t interval = m_timers.t1Ms;
        bool answered = false;
        Send(request);
        while (!m_transportFailed && !done(answered)
            && Steady::now() - start < std::chrono::milliseconds(m_timers.hangUpMs)) {
            if (!answered && Steady::now() >= next) {
                Send(request);
                // Doubles up to 4 seconds: with t1Ms at 500, copies go out about 0.5, 1.5, 3.5,
                // 7.5 and 11.5 seconds after the first, as long as hangUpMs allows.
                interval = std::min<uint32_t>(interval * 2, 4000);
                next = Steady::now() + std::chrono::milliseconds(interval);
            }
            const std::optional<SipMessage> message = Receive(kPollMs);
            if (!message)
                continue;
            if (!message->request && message->CSeqMethod() == method) {
                // Only a final answer stops the resending. Whether it also ends the wait is up to
                // `done`.
                answered = answered || message->status >= 200;
                continue;
            }
            other(*message);
        }
    }

    SipAccount m_account;
    Telephony::Timers m_timers;
    QByteArray m_proxyHost;
    uint16_t m_proxyPort = 5060;
    QByteArray m_domain;
    // The dialled address, used as the To header and as the request address until the callee names
    // its contact.
    QByteArray m_target;
    QByteArray m_fromUser;
    QByteArray m_callId;
    QByteArray m_fromTag;
    QByteArray m_toTag;
    QByteArray m_dialogUri;
    QByteArray m_branch;
    // A whole header line without its line ending; empty until a challenge was answered.
    QByteArray m_authorization;
    QByteArray m_invite;
    QByteArray m_localIp;
    uint16_t m_localPort = 0;
    uint16_t m_rtpPort = 0;
    int m_cseq = 0;
    int m_inviteCseq = 1;
    Steady::time_point m_sentAt;
    Steady::time_point m_nextRetransmit;
    uint32_t m_interval = 500;
    bool m_transportFailed = false;
    std::unique_ptr<Fd> m_sip;
    // Closed together with the SipCall, while the RTP thread holds only the bare number, so that
    // thread must be joined first.
    std::unique_ptr<Fd> m_rtp;
};

// Sends the line's audio as RTP PCMU to `target` every 20 ms on absolute
// deadlines until `stop`; what arrives on the socket is read and dropped.
void SendRtp(int fd, MediaTarget target, const std::function<std::shared_ptr<CallAudio>()>& audio,
    const std::atomic<bool>& stop)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port);
    // The address must be numeric IPv4. With a host name no audio is sent, while the call itself
    // goes on.
    if (inet_pton(AF_INET, target.address.constData(), &to.sin_addr) != 1)
        return;
    const uint32_t ssrc = uint32_t(RandomBits());
    uint16_t sequence = uint16_t(RandomBits());
    uint32_t timestamp = uint32_t(RandomBits());
    uint8_t packet[12 + kPayloadBytes];
    timespec next {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop.load(std::memory_order_acquire)) {
        // Each deadline is counted from the one before, not from now, so the time spent sending
        // does not add up to a drift. After an interrupted sleep the same deadline is waited for
        // again.
        next.tv_nsec += kPacketNs;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) { }
        char scratch[2048];
        // Emptied on each round so that the callee's audio does not pile up in the socket.
        while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) { }
        // The line is asked anew for each packet, so a message can be changed during the call.
        // Holding the pointer keeps the audio alive until this packet is out, even if the player
        // lets go of it. Without audio no packet is sent.
        if (std::shared_ptr<CallAudio> source = audio()) {
            // RTP version 2 with no extras. The numbers that follow go out with the high byte
            // first, as RTP demands.
            packet[0] = 0x80;
            packet[1] = 0; // PCMU
            packet[2] = uint8_t(sequence >> 8);
            packet[3] = uint8_t(sequence);
            packet[4] = uint8_t(timestamp >> 24);
            packet[5] = uint8_t(timestamp >> 16);
            packet[6] = uint8_t(timestamp >> 8);
            packet[7] = uint8_t(timestamp);
            packet[8] = uint8_t(ssrc >> 24);
            packet[9] = uint8_t(ssrc >> 16);
            packet[10] = uint8_t(ssrc >> 8);
            packet[11] = uint8_t(ssrc);
            source->Next(packet + 12, kPayloadBytes);
            ::sendto(fd, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // The sequence counts packets and the timestamp counts samples, 160 per packet. Both
            // start at random values and may wrap around.
            ++sequence;
            timestamp += kPayloadBytes;
        }
        // Far behind (a stopped process): start the pacing again from now.
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Compares whole seconds only. Due at 10.9 and now 11.9 gives 1, and the missed packets
        // are sent back to back to catch up; now 12.1 gives 2, and pacing restarts, so that a long
        // pause does not end in a burst.
        if (now.tv_sec - next.tv_sec > 1)
            next = now;
    }
}

} // namespace

// Runs a call from the first INVITE to its end, on the call's thread. State changes go to the Call
// for LineGetCallStatus, and the request gets a single reply.
void Telephony::RunCall(std::shared_ptr<Call> call)
{
    bool replied = false;
    auto reply = [&](int32_t result) {
        // Several events can settle the request, such as ringing followed by an answer; only the
        // first one is reported. The callback runs on this thread with neither mutex held.
        if (replied)
            return;
        replied = true;
        if (m_reply)
            m_reply(call->request, result);
    };
    auto setState = [&](uint32_t state, uint32_t mode) {
        std::lock_guard lock(call->mutex);
        call->state = state;
        call->mode = mode;
    };
    auto dropRequested = [&] {
        std::lock_guard lock(call->mutex);
        return call->dropRequested;
    };
    auto fail = [&](uint32_t mode) {
        setState(LINECALLSTATE_DISCONNECTED, mode);
        reply(LINEERR_OPERATIONFAILED);
    };

    SipCall sip(call->account, call->dial, call->timers);
    if (!sip.Start()) {
        fail(LINEDISCONNECTMODE_UNREACHABLE);
        return;
    }
    {
        // The handle is given out once the INVITE is sent; a call that cannot start leaves the
        // variable untouched. The lock keeps LineClose from clearing the pointer between the test
        // and the store.
        std::lock_guard lock(call->mutex);
        if (call->handleOut)
            call->handleOut->store(call->handle, std::memory_order_release);
    }

    std::atomic<bool> stopRtp {false};
    std::thread rtp;
    // Can be called repeatedly. The RTP thread checks the flag once per packet, so the join takes
    // about 20 ms at most. It must not be called with m_mutex held, which that thread needs.
    auto stopMedia = [&] {
        stopRtp.store(true, std::memory_order_release);
        if (rtp.joinable())
            rtp.join();
    };
    bool connected = false;
    bool authTried = false;
    bool ended = false;
    // What the callee may send at any time: a BYE, a repeated 200.
    auto onMessage = [&](const SipMessage& message) {
        if (message.request) {
            if (message.method == "BYE") {
                // Answered before the RTP thread is joined, so the callee does not wait for that.
                sip.Respond(message, 200, "OK");
                stopMedia();
                setState(LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
                ended = true;
            } else if (message.method != "ACK") {
                sip.Respond(message, 501, "Not Implemented");
            }
            return;
        }
        // Late answers to a BYE or CANCEL need nothing more.
        if (message.CSeqMethod() != "INVITE")
            return;
        if (message.status >= 200 && message.status < 300) {
            sip.Ack(message); // a first or a repeated 200
            // A repeated 200 means that the ACK was lost. It has been sent again above, and the
            // rest must not run twice, least of all the start of the thread.
            if (connected)
                return;
            connected = true;
            sip.m_inviteDone = true;
            setState(LINECALLSTATE_CONNECTED, 0);
            reply(0);
            // Without a usable audio target the call is connected all the same, only without
            // sound.
            if (std::optional<MediaTarget> target = ParseSdp(message.body)) {
                const uint32_t line = call->line;
                rtp = std::thread([this, fd = sip.RtpFd(), target = *target, line, &stopRtp] {
                    SendRtp(fd, target, [this, line]() -> std::shared_ptr<CallAudio> {
                        // Taken for each packet, because lines can be closed or get other audio at
                        // any moment.
                        std::lock_guard lock(m_mutex);
                        auto it = m_lines.find(line);
                        return it == m_lines.end() ? nullptr : it->second.audio;
                    }, stopRtp);
                });
            }
            return;
        }
        if (message.status < 200) {
            sip.m_provisional = true;
            // The request counts as successful as soon as the network reacts. What becomes of the
            // call is told by its state.
            reply(0);
            // Only 180 and 183 show as ringing; a 100 just stops the resending of the INVITE.
            if (message.status == 180 || message.status == 183)
                setState(LINECALLSTATE_RINGBACK, 0);
            return;
        }
        // A final refusal.
        sip.Ack(message);
        if (connected)
            return;
        // One try with credentials. A second challenge means they were refused, and the call ends
        // below with a failed request, whereas a busy callee, for example, ends it with a
        // successful request and LINEDISCONNECTMODE_BUSY.
        if ((message.status == 401 || message.status == 407) && !authTried) {
            authTried = true;
            if (sip.Authorize(message) && sip.SendInvite())
                return;
        }
        sip.m_inviteDone = true;
        ended = true;
        {
            std::lock_guard lock(call->mutex);
            call->sipStatus = message.status;
        }
        if (message.status == 401 || message.status == 407) {
            fail(LINEDISCONNECTMODE_UNAVAIL);
            return;
        }
        setState(LINECALLSTATE_DISCONNECTED, ModeOfStatus(message.status));
        reply(0);
    };

    // Dropped before any answer: a CANCEL may only follow a provisional
    // answer, so the INVITE is watched (within the hang-up bound) until one
    // comes, or the callee would ring on after the caller left.
    std::optional<Steady::time_point> droppedAt;
    while (!ended && !call->quit.load()) {
        if (dropRequested()) {
            // Bye and Cancel are given onMessage, so a BYE that crosses ours is still answered.
            if (connected) {
                sip.Bye(onMessage);
                break;
            }
            if (sip.m_provisional) {
                sip.Cancel(onMessage);
                break;
            }
            if (!droppedAt)
                droppedAt = Steady::now();
            else if (Steady::now() - *droppedAt >= std::chrono::milliseconds(call->timers.hangUpMs))
                break;
        }
        // Only an unanswered INVITE has timers. They keep running after a drop, so the INVITE is
        // still resent while a first answer is awaited.
        if (!connected && !sip.InviteTimers()) {
            fail(LINEDISCONNECTMODE_UNREACHABLE);
            break;
        }
        if (std::optional<SipMessage> message = sip.Receive(kPollMs))
            onMessage(*message);
        if (sip.Failed()) {
            fail(LINEDISCONNECTMODE_UNREACHABLE);
            break;
        }
    }
    // Reached from every exit of the loop. The thread uses stopRtp and the socket of `sip`, and a
    // thread object must not be destroyed unjoined.
    stopMedia();
    // A drop by the caller ends in IDLE, even where the callee hung up first and DISCONNECTED was
    // already set.
    if (dropRequested())
        setState(LINECALLSTATE_IDLE, 0);
    // Covers a call dropped before any answer came, so that its request is not left without a
    // reply.
    reply(0);
}

} // namespace zk
