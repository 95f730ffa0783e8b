#pragma once
// The telephone alert: one step per alert-thread tick places, watches, ends
// and re-places a call on a telephone line, optionally with a recorded
// message played into it. Branch A watches a call that is up (its state, its
// time limit, the message repeat) and ends it; branch B re-arms the attempts
// by the break time, counts down the redial wait, opens the line and places
// the call.
//
// PhoneLine is what the step uses of the line and the message player; the
// program's own goes to the application's telephony, tests pass a fake.
//
// Threading: the step runs on the camera's alert thread only.

#include "platform/errors/Errors.h"
#include "platform/telephony/Telephony.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct CameraStatus;

namespace zk {
class CallMessagePlayer;
}

struct PhoneSettings {
    bool audio = false;
    bool breakOn = true;
    uint32_t breakTime = 10; // tenths of a minute
    uint32_t device = 0;
    uint32_t durationS = 30;
    uint32_t retries = 5;
    int audioDevice = 0; // kept; the call is the message's output
    QString number;
    QString number2;
    QString soundPath;
};

// Reads the phone values of "Cameras\<cameraName>\Alerts".
PhoneSettings ReadPhoneSettings(const QString& root, const QString& cameraName);

class PhoneLine {
public:
    virtual ~PhoneLine() = default;
    virtual int32_t Open(uint32_t device, uint32_t* line) = 0;
    virtual int32_t MakeCall(uint32_t line, std::atomic<uint32_t>* call, const QString& number) = 0;
    virtual int32_t CallStatus(uint32_t call, zk::LineCallStatus* status) = 0;
    virtual int32_t Drop(uint32_t call) = 0;
    virtual int32_t Close(uint32_t line) = 0;
    // The message player of the call on `line`.
    virtual zk::HRESULT PlayMessage(uint32_t line, int device, const QString& path) = 0;
    virtual void StopMessage() = 0;
    virtual bool WaitMessageEvent(uint32_t timeoutMs, long* code) = 0;
    virtual void RewindMessage() = 0;
    virtual void RunMessage() = 0;
};

// The line of the program's telephony with a CallMessagePlayer.
std::unique_ptr<PhoneLine> MakeTelephonyPhoneLine(std::shared_ptr<zk::Telephony> telephony);

class PhoneAlert {
public:
    // The step runs once per alert-thread tick; a retry waits 300 of them.
    static constexpr uint32_t kStepMs = 100;
    static constexpr int kRetryWaitTicks = 300;
    static constexpr uint32_t kRetryWaitS = kRetryWaitTicks * kStepMs / 1000;
    static constexpr uint32_t kPlayerWaitMs = 100;

    struct Hooks {
        CameraStatus* slot = nullptr;
        std::function<void()> repaint;
        std::function<void(const QString& text, int level)> log;
    };

    PhoneAlert(std::unique_ptr<PhoneLine> line, PhoneSettings settings, Hooks hooks);
    // Ends a call that is still up (End).
    ~PhoneAlert();
    PhoneAlert(const PhoneAlert&) = delete;
    PhoneAlert& operator=(const PhoneAlert&) = delete;

    // One tick at `now` (milliseconds of the tick's clock).
    void Step(uint32_t now, bool triggered, bool watchdog);
    // The alert thread's end: a call still up is stopped, dropped and closed.
    void End();

    bool CallUp() const { return m_up; }
    int AttemptsLeft() const { return m_attempts; }
    int WaitTicks() const { return m_wait; }
    int StateCode() const { return m_stateCode; }

    // How a call that was not answered ended, for the log: "busy (486)",
    // "no answer", ...; `status` is the call's last status read.
    static QString Outcome(const zk::LineCallStatus& status);

private:
    void EndCall();
    void LogUnanswered();
    void SetActive(bool on);

    std::unique_ptr<PhoneLine> m_line;
    PhoneSettings m_s;
    Hooks m_hooks;
    uint32_t m_lineHandle = 0;
    std::atomic<uint32_t> m_call {0};
    uint32_t m_placedAt = 0;
    int m_attempts = 0;
    int m_wait = 0;
    int m_stateCode = 0;
    zk::LineCallStatus m_lastStatus;
    bool m_up = false;
};
