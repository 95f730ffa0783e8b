#pragma once
// Telephone lines as the alert and its test call use them: a small SIP user
// agent over UDP, with the call's audio sent as RTP G.711 mu-law.
//
// Lines are SIP accounts (a proxy, a domain, a user and a password); a call
// goes to the account's proxy as an INVITE, without registering. The
// operations keep the shape of a telephony line API: a line opens once at a
// time; placing a call returns a positive request number at once, and the
// outcome of the request (0, or an error number) reaches the reply callback
// later, together with the call handle written into the caller's variable;
// the call's state and disconnect mode are read by polling.
//
// Every call runs on its own thread (the SIP exchange: INVITE with its
// retransmissions, ACK, CANCEL, BYE, digest authentication) and, once it is
// answered and a message is attached to its line, on an RTP thread that
// sends 160 bytes every 20 ms on absolute deadlines.
//
// Threading: every operation may be called from any thread; the object's
// mutex guards its tables. The reply callback runs on a call's thread.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zk {

// Call states.
inline constexpr uint32_t LINECALLSTATE_IDLE = 0x1;
inline constexpr uint32_t LINECALLSTATE_DIALTONE = 0x8;
inline constexpr uint32_t LINECALLSTATE_DIALING = 0x10;
inline constexpr uint32_t LINECALLSTATE_RINGBACK = 0x20;
inline constexpr uint32_t LINECALLSTATE_BUSY = 0x40;
inline constexpr uint32_t LINECALLSTATE_CONNECTED = 0x100;
inline constexpr uint32_t LINECALLSTATE_PROCEEDING = 0x200;
inline constexpr uint32_t LINECALLSTATE_DISCONNECTED = 0x4000;
// Disconnect modes.
inline constexpr uint32_t LINEDISCONNECTMODE_NORMAL = 0x1;
inline constexpr uint32_t LINEDISCONNECTMODE_REJECT = 0x4;
inline constexpr uint32_t LINEDISCONNECTMODE_BUSY = 0x20;
inline constexpr uint32_t LINEDISCONNECTMODE_NOANSWER = 0x40;
inline constexpr uint32_t LINEDISCONNECTMODE_BADADDRESS = 0x80;
inline constexpr uint32_t LINEDISCONNECTMODE_UNREACHABLE = 0x100;
inline constexpr uint32_t LINEDISCONNECTMODE_UNAVAIL = 0x800;
// Errors (negative as 32-bit signed results).
inline constexpr int32_t LINEERR_ALLOCATED = int32_t(0x80000001u);
inline constexpr int32_t LINEERR_BADDEVICEID = int32_t(0x80000002u);
inline constexpr int32_t LINEERR_INVALADDRESS = int32_t(0x80000007u);
inline constexpr int32_t LINEERR_INVALCALLHANDLE = int32_t(0x80000018u);
inline constexpr int32_t LINEERR_INVALLINEHANDLE = int32_t(0x8000002Bu);
inline constexpr int32_t LINEERR_INVALMEDIAMODE = int32_t(0x8000002Fu);
inline constexpr int32_t LINEERR_OPERATIONFAILED = int32_t(0x80000048u);
// The reply message number of the line callback.
inline constexpr uint32_t LINE_REPLY = 12;

struct SipAccount {
    QString name; // the line's name
    QString proxy; // host[:port], UDP; port 5060 by default
    QString domain; // empty: the proxy's host
    QString user;
    QString password; // clear text; used only for digests
};

struct LineCallStatus {
    uint32_t state = 0;
    uint32_t mode = 0; // the disconnect mode while disconnected
    int sipStatus = 0; // the callee's final refusal (486, 480, ...), else 0
};

// The dialable form of a number: digits, '+', '*' and '#' stay; blanks, '-',
// '.', '(' and ')' go. Empty when anything else is found or nothing is left.
QString DialableNumber(const QString& number);

// The audio of a call: mu-law bytes at 8 kHz and a play position. The RTP
// thread takes 160 bytes per packet while it runs; at the end it stops and
// queues the playback-complete event (1) for its player.
class CallAudio {
public:
    void Load(QByteArray mulaw);
    void Rewind();
    void Run();
    void Halt();
    bool WaitEvent(uint32_t timeoutMs, long* code);
    // The next packet's payload: the message while it runs, silence otherwise.
    void Next(uint8_t* out, size_t bytes);
    size_t Position() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    QByteArray m_data;
    size_t m_position = 0;
    bool m_running = false;
    std::deque<long> m_events;
};

class Telephony {
public:
    // (request number, result): 0 success, else a LINEERR value.
    using ReplyCallback = std::function<void(uint32_t request, int32_t result)>;

    Telephony(std::vector<SipAccount> accounts, ReplyCallback reply);
    // Drops every call still up (BYE or CANCEL) and waits for their threads.
    ~Telephony();
    Telephony(const Telephony&) = delete;
    Telephony& operator=(const Telephony&) = delete;

    uint32_t LineCount() const;
    // The line's name and whether it can place calls; false for a bad index.
    bool LineDevCaps(uint32_t device, QString* name, bool* canMakeCall) const;

    // 0 and the line handle, LINEERR_BADDEVICEID, LINEERR_ALLOCATED (the
    // line is open already) or LINEERR_OPERATIONFAILED (stopping).
    int32_t LineOpen(uint32_t device, uint32_t* line);
    // A positive request number, or LINEERR_INVALLINEHANDLE,
    // LINEERR_INVALADDRESS (nothing dialable), LINEERR_ALLOCATED (a call is
    // up on the line) or LINEERR_OPERATIONFAILED (stopping). `*call` is written by the call's thread when the
    // INVITE has gone out; the variable must live until the line is closed.
    int32_t LineMakeCall(uint32_t line, std::atomic<uint32_t>* call, const QString& number);
    // 0 or LINEERR_INVALCALLHANDLE.
    int32_t LineGetCallStatus(uint32_t call, LineCallStatus* status) const;
    // Ends the call (CANCEL while ringing, BYE once answered); a positive
    // request number or LINEERR_INVALCALLHANDLE.
    int32_t LineDrop(uint32_t call);
    // Drops the line's call and closes the line; 0 or LINEERR_INVALLINEHANDLE.
    int32_t LineClose(uint32_t line);

    // The program's stop: from here on no line opens and no call is placed;
    // every call still up is ended (CANCEL while ringing, BYE once answered).
    void Stop();
    bool Stopping() const;
    // Waits up to `timeoutMs` for every call's thread to finish its hang-up;
    // true when none is left.
    bool WaitCallsEnded(uint32_t timeoutMs);

    // The audio sent into the calls of `line`; none stops sending. Without
    // audio an answered call sends no RTP.
    void SetLineAudio(uint32_t line, std::shared_ptr<CallAudio> audio);

    // Real-time bounds of the exchange (tests shorten them).
    struct Timers {
        uint32_t t1Ms = 500; // first INVITE retransmission; doubles
        uint32_t timerBMs = 32000; // INVITE without any answer
        uint32_t hangUpMs = 4000; // waiting for the answer to BYE or CANCEL
    };
    void SetTimers(Timers timers);

private:
    struct Call;
    struct Line {
        uint32_t device = 0;
        std::shared_ptr<Call> call;
        std::shared_ptr<CallAudio> audio;
    };
    void RunCall(std::shared_ptr<Call> call);
    uint32_t NextId();
    void DropAllLocked();

    std::vector<SipAccount> m_accounts;
    ReplyCallback m_reply;
    mutable std::mutex m_mutex;
    Timers m_timers;
    uint32_t m_nextId = 1;
    std::map<uint32_t, Line> m_lines; // by line handle
    std::map<uint32_t, std::weak_ptr<Call>> m_calls; // by call handle
    struct CallThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<CallThread> m_threads;
    bool m_stopping = false;
    std::condition_variable m_callEnded;
};

} // namespace zk
