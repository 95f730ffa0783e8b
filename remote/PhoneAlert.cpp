/*
 * Runs a telephone alert as a state machine: each Step does a small piece of work and leaves the
 * rest in members. m_up chooses between watching a call and placing one, while m_attempts and
 * m_wait carry the retries from tick to tick. EndCall closes the call and uses m_stateCode to tell
 * whether it was answered; if not, LogUnanswered plans the redial or gives up. The calls go
 * through PhoneLine, implemented here over the telephony and a message player, with numbers and
 * limits read from the registry.
 */
#include "remote/PhoneAlert.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "platform/telephony/CallMessagePlayer.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"

namespace {

constexpr int kIdRetry = 58905;
constexpr int kIdGivingUp = 58906;
constexpr uint32_t kBreakUnitMs = 6000;

// The values of StateCode(). Step leaves the code alone when a call ends, so EndCall still sees
// kConnected for a call that was answered.
enum AlertCode { kPlaced = 0, kDialTone = 1, kDialling = 2, kRingBack = 3, kConnected = 4 };

// Without a telephony the line calls return error codes; Open then fails, so PhoneAlert never gets
// as far as placing a call.
class TelephonyPhoneLine final : public PhoneLine {
public:
    explicit TelephonyPhoneLine(std::shared_ptr<zk::Telephony> telephony)
        : m_holder(std::move(telephony))
        , m_t(m_holder.get())
    {
    }
    ~TelephonyPhoneLine() override { m_player.Stop(); }
    int32_t Open(uint32_t device, uint32_t* line) override
    {
        return m_t ? m_t->LineOpen(device, line) : zk::LINEERR_BADDEVICEID;
    }
    int32_t MakeCall(uint32_t line, std::atomic<uint32_t>* call, const QString& number) override
    {
        return m_t ? m_t->LineMakeCall(line, call, number) : zk::LINEERR_INVALLINEHANDLE;
    }
    int32_t CallStatus(uint32_t call, zk::LineCallStatus* status) override
    {
        return m_t ? m_t->LineGetCallStatus(call, status) : zk::LINEERR_INVALCALLHANDLE;
    }
    int32_t Drop(uint32_t call) override { return m_t ? m_t->LineDrop(call) : zk::LINEERR_INVALCALLHANDLE; }
    int32_t Close(uint32_t line) override { return m_t ? m_t->LineClose(line) : zk::LINEERR_INVALLINEHANDLE; }
    zk::HRESULT PlayMessage(uint32_t line, int device, const QString& path) override
    {
        m_player.SetLine(m_t, line);
        return m_player.Play(device, path);
    }
    void StopMessage() override { m_player.Stop(); }
    bool WaitMessageEvent(uint32_t timeoutMs, long* code) override { return m_player.WaitEvent(timeoutMs, code); }
    void RewindMessage() override { m_player.Rewind(); }
    void RunMessage() override { m_player.Run(); }

private:
    // Keeps the telephony alive for the raw pointer m_t. Members are destroyed in reverse order,
    // so the player goes before this hold on the telephony is released.
    std::shared_ptr<zk::Telephony> m_holder;
    zk::Telephony* m_t;
    zk::CallMessagePlayer m_player;
};

} // namespace

// Missing values take the fallbacks given here, and no key is created. An empty phone_number2
// makes watchdog calls use phone_number.
PhoneSettings ReadPhoneSettings(const QString& root, const QString& cameraName)
{
    const QString key = QStringLiteral("Cameras\\") + cameraName + QStringLiteral("\\Alerts");
    auto dword = [&](const char* name, zk::DWORD fallback) {
        return GetRegDword(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    auto text = [&](const char* name) {
        return GetRegString(root, key, QString::fromLatin1(name), QString(), KeyOpen::ExistingOnly);
    };
    PhoneSettings s;
    s.audio = dword("phone_audio", 0) != 0;
    s.breakOn = dword("phone_break", 1) != 0;
    s.breakTime = dword("phone_breaktime", 10);
    s.device = dword("phone_device", 0);
    s.durationS = dword("phone_duration", 30);
    s.retries = dword("phone_retries", 5);
    s.audioDevice = int(dword("phone_audiodevice", 0));
    s.number = text("phone_number");
    s.number2 = text("phone_number2");
    s.soundPath = zk::MapWindowsPath(text("phone_soundpath"));
    return s;
}

std::unique_ptr<PhoneLine> MakeTelephonyPhoneLine(std::shared_ptr<zk::Telephony> telephony)
{
    return std::make_unique<TelephonyPhoneLine>(std::move(telephony));
}

PhoneAlert::PhoneAlert(std::unique_ptr<PhoneLine> line, PhoneSettings settings, Hooks hooks)
    : m_line(std::move(line))
    , m_s(std::move(settings))
    , m_hooks(std::move(hooks))
{
    // Empty hooks become functions that do nothing, so the other methods call them without a test.
    // The slot may stay null and is tested where it is used.
    if (!m_hooks.repaint)
        m_hooks.repaint = [] { };
    if (!m_hooks.log)
        m_hooks.log = [](const QString&, int) { };
}

PhoneAlert::~PhoneAlert()
{
    // The line's call writes its handle into m_call until the line closes.
    End();
}

// The flag and the shared status change before the repaint, so a repaint that reads them finds the
// new state.
void PhoneAlert::SetActive(bool on)
{
    m_up = on;
    if (m_hooks.slot)
        StoreShared(m_hooks.slot->alertActivity[3], uint8_t(on ? 1 : 0));
    m_hooks.repaint();
}

void PhoneAlert::Step(uint32_t now, bool triggered, bool watchdog)
{
    if (m_up) {
        bool end = false;
        zk::LineCallStatus status;
        // A failed query keeps the last known state, and the time limit below still applies.
        if (m_line->CallStatus(m_call.load(std::memory_order_acquire), &status) == 0) {
            m_lastStatus = status;
            switch (status.state) {
            case zk::LINECALLSTATE_IDLE:
            case zk::LINECALLSTATE_BUSY:
            case zk::LINECALLSTATE_DISCONNECTED: end = true; break;
            case zk::LINECALLSTATE_DIALTONE: m_stateCode = kDialTone; break;
            case zk::LINECALLSTATE_DIALING: m_stateCode = kDialling; break;
            case zk::LINECALLSTATE_RINGBACK: m_stateCode = kRingBack; break;
            case zk::LINECALLSTATE_CONNECTED: m_stateCode = kConnected; break;
            default: break;
            }
        }
        // Elapsed time is rounded to the nearest second: with a limit of 30, the call ends from
        // 29500 ms on. It counts from the placing, so ringing uses it up too. The unsigned
        // difference stays right when the clock wraps.
        if (!end && (now - m_placedAt + 500) / 1000 >= m_s.durationS)
            end = true;
        if (!end) {
            long code = 0;
            // Event code 1 starts the message again from its beginning, so it repeats for as long
            // as the call is up.
            if (m_line->WaitMessageEvent(kPlayerWaitMs, &code) && code == 1) {
                m_line->RewindMessage();
                m_line->RunMessage();
            }
            return;
        }
        EndCall();
        return;
    }

    // The break is counted in whole units of 6000 ms since the last placing. A breakTime of 10
    // re-arms at 60000 ms but not at 59999, where the division gives 9. With the break off, one
    // unit must still pass.
    const uint32_t breakTime = m_s.breakOn ? m_s.breakTime : 1;
    // Re-armed by the break; a retry already waiting keeps its wait, as its
    // log line said.
    if (triggered && (now - m_placedAt) / kBreakUnitMs >= breakTime)
        m_attempts = int(m_s.retries);
    if (m_attempts <= 0)
        return;
    // The wait counts ticks, not milliseconds. The tick that brings it to 0 also returns, so the
    // call is placed on the following one.
    if (m_wait > 0) {
        --m_wait;
        return;
    }
    uint32_t line = 0;
    // A line that does not open costs no attempt and logs nothing; the next tick tries again.
    if (m_line->Open(m_s.device, &line) != 0)
        return;
    m_lineHandle = line;
    const QString number = watchdog && !m_s.number2.isEmpty() ? m_s.number2 : m_s.number;
    // Cleared before the call is made, because the line writes the new handle into m_call;
    // clearing it afterwards could erase that handle.
    m_call.store(0, std::memory_order_release);
    const int32_t request = m_line->MakeCall(line, &m_call, number);
    // A refused request gives up all remaining attempts at once, unlike an unanswered call, which
    // costs one.
    if (request <= 0) {
        m_line->Close(line);
        m_lineHandle = 0;
        m_attempts = 0;
        // The failed placing counts for the break, so a lasting trigger
        // does not retry and log it on every tick.
        m_placedAt = now;
        m_hooks.log(zk::LoadString(kIdGivingUp).replace(QStringLiteral("%s"), QStringLiteral("not placed")), 2);
        return;
    }
    if (m_s.audio)
        m_line->PlayMessage(line, m_s.audioDevice, m_s.soundPath);
    m_placedAt = now;
    if (m_hooks.slot)
        AddShared(m_hooks.slot->callsMade, 1u);
    SetActive(true);
    // Forgets the previous call. A kConnected left over from it would make EndCall take this one
    // for answered.
    m_stateCode = kPlaced;
    m_lastStatus = {};
}

// m_call is cleared after the line is closed, since the line may write into it until then. An
// answered call cancels the remaining attempts and leaves no log line here.
void PhoneAlert::EndCall()
{
    m_line->StopMessage();
    m_line->Drop(m_call.load(std::memory_order_acquire));
    m_line->Close(m_lineHandle);
    m_lineHandle = 0;
    m_call.store(0, std::memory_order_release);
    SetActive(false);
    if (m_stateCode == kConnected) {
        m_attempts = 0;
        m_wait = 0;
        return;
    }
    // The first call counts as an attempt too: with retries at 5, five unanswered calls are made,
    // and the fifth brings this to 0.
    --m_attempts;
    LogUnanswered();
}

void PhoneAlert::LogUnanswered()
{
    const QString outcome = Outcome(m_lastStatus);
    if (m_attempts <= 0) {
        m_wait = 0;
        m_hooks.log(zk::LoadString(kIdGivingUp).replace(QStringLiteral("%s"), outcome), 2);
        return;
    }
    // 300 ticks of 100 ms, which the log line gives as 30 seconds.
    m_wait = kRetryWaitTicks;
    m_hooks.log(zk::LoadString(kIdRetry)
                    .replace(QStringLiteral("%s"), outcome)
                    .replace(QStringLiteral("%d"), QString::number(kRetryWaitS)),
        1);
}

QString PhoneAlert::Outcome(const zk::LineCallStatus& status)
{
    QString text;
    // The order of the tests matters. Busy may show in the state or in the mode, so it comes
    // first; after the second test the state is known to be disconnected, and the mode alone
    // decides.
    if (status.state == zk::LINECALLSTATE_BUSY || status.mode == zk::LINEDISCONNECTMODE_BUSY)
        text = QStringLiteral("busy");
    else if (status.state != zk::LINECALLSTATE_DISCONNECTED || status.mode == zk::LINEDISCONNECTMODE_NOANSWER)
        text = QStringLiteral("no answer"); // ringing or dialling until the call's time ran out
    else if (status.mode == zk::LINEDISCONNECTMODE_REJECT)
        text = QStringLiteral("rejected");
    else if (status.mode == zk::LINEDISCONNECTMODE_BADADDRESS)
        text = QStringLiteral("unknown number");
    else if (status.mode == zk::LINEDISCONNECTMODE_UNREACHABLE)
        text = QStringLiteral("line unreachable");
    else
        text = QStringLiteral("unavailable");
    // A SIP status above 0 is appended, so a busy call with 486 reads "busy (486)".
    if (status.sipStatus > 0)
        text += QStringLiteral(" (%1)").arg(status.sipStatus);
    return text;
}

// Unlike EndCall, this neither counts an attempt nor logs an outcome. It does nothing when no call
// is up, so the destructor may follow an earlier End.
void PhoneAlert::End()
{
    if (!m_up)
        return;
    m_line->StopMessage();
    m_line->Drop(m_call.load(std::memory_order_acquire));
    m_line->Close(m_lineHandle);
    m_lineHandle = 0;
    m_call.store(0, std::memory_order_release);
    SetActive(false);
}
