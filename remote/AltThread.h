#pragma once
// AltThread ("altthread"): one per running camera. Every 100 ms it looks at
// the camera's trigger state and fires the alerts configured under the
// camera's "Alerts" key: a digital output pulse, the SMS and e-mail sender
// threads, one telephone step, the looping alarm sound, the program run and
// the instant-message thread, each held back by its own break time; a disarm
// delay can postpone them all. The sender threads (SMS, e-mail, instant
// message) wait on their servers, so a tick never does; the tick after one
// ends reaps it.
//
// The thread body only sleeps and calls Tick with the clock's time, so tests
// drive Tick on a test clock. Everything the thread reaches of its camera and
// of the program goes through AltThreadLink; the camera start fills it with
// functions that hold the camera's engine, so a thread left running after the
// camera's stop gave up on it never touches freed memory.
//
// Threading: Tick runs on the alert thread only. It reads the camera's status
// slot and the paused flag without locks and writes the slot's alert counters
// and activity bytes through std::atomic_ref.

#include "platform/clock/Clock.h"
#include "platform/im/InstantMessenger.h"
#include "platform/process/WindowShow.h"
#include "platform/threads/Threads.h"
#include "remote/AlertSenders.h"

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct CameraStatus;

namespace zk {
class CSoundPlayer;
}

// The alert activity bytes of a camera's status slot (status bar indicators).
enum AlertIndicator : int {
    kAlertSmsActive = 0,
    kAlertEmailActive = 1,
    kAlertImActive = 2,
    kAlertPhoneActive = 3,
    kAlertSoundActive = 4,
};

// The alerts sent on a thread of their own. The instant message's thread is
// made by the alert thread itself, never by AltThreadLink::makeSender.
enum class AlertSender { Sms, Email, Im };

// The camera's alert settings, read once when the thread starts.
struct AlertSettings {
    bool im = false;
    bool dio = false;
    bool run = false;
    bool sms = false;
    bool sound = false;
    bool email = false;
    bool phone = false;
    int dioNumber = 0;
    uint32_t delayS = 0;
    bool soundLoop = true;
    bool soundBreak = true;
    uint32_t soundLoopTime = 20; // tenths of a second
    uint32_t soundBreakTime = 10; // tenths of a minute, as every break time
    QString soundPath; // mapped to a local path
    bool smsBreak = true;
    uint32_t smsBreakTime = 10;
    bool emailBreak = true;
    uint32_t emailBreakTime = 10;
    bool imBreak = true;
    uint32_t imBreakTime = 10;
    bool imAutoOn = true;
    bool imAutoOff = true;
    QString imText;
    QString imContact;
    bool runBreak = true;
    uint32_t runBreakTime = 10;
    QString runPath; // as stored; mapped when the program runs
    uint32_t runWindow = 1; // how the started program's window shows (zk::WindowShow)
};

// Reads "Cameras\<cameraName>\Alerts" under the application key of `root`;
// missing values take their defaults. The default sound is
// "<programFolder>/Sounds/alarm.wav".
AlertSettings ReadAlertSettings(
    const QString& root, const QString& cameraName, const QString& programFolder);

// "<program folder>/Sounds/alarm.wav", the program folder being the data
// root the running program uses.
QString DefaultAlertSoundPath();

// The address an "im_contact" names: the text inside the last parentheses of
// "Name (address)", or the whole contact.
QString ImContactAddress(const QString& contact);

// Splits run parameters into arguments at blanks; text inside single or
// double quotes stays one argument (the quotes go). Nothing else is special.
QStringList SplitRunParameters(QStringView text);

// What the alert thread reaches of its camera and the program. Empty
// functions get the program's own (see AltThread's constructor).
struct AltThreadLink {
    zk::Clock* clock = &zk::SystemClock();
    QString root; // the company root of the application's settings
    QString name; // the camera name
    QString shortName; // log source, "&CAM"
    CameraStatus* slot = nullptr; // none: never triggered
    // False once the camera stop gave up on the thread: return at once.
    std::function<bool()> live;
    // The camera's run flag.
    std::function<bool()> running;
    // The program's paused flag (the red signal).
    std::function<bool()> paused;
    // The active profile's no-alerts flag and the watchdog-trigger flag.
    std::function<bool()> noAlerts;
    std::function<bool()> watchdogTrigger;
    // Queues a repaint of the main status bar.
    std::function<void()> repaint;
    // Pulses a digital output.
    std::function<void(int output)> pulseOutput;
    // Opens a program or document; the shell's result number (above 32: ok).
    std::function<int(const QString& file, const QStringList& arguments, const QString& folder,
        zk::WindowShow show)>
        shellOpen;
    // The program's messenger; none when it cannot be had.
    std::function<std::shared_ptr<zk::InstantMessenger>()> messenger;
    // Gives a sender what it reads of the camera (images, clip, watchdog).
    std::function<void(AlertSenderCamera& camera)> fillSenderCamera;
    // The body of an SMS or e-mail sender thread.
    std::function<zk::WorkerThread::Body(AlertSender kind)> makeSender;
    // One step of the telephone call (the tick's time, the triggered state,
    // the watchdog flag), and its end when the thread ends with a call up.
    // Empty: the program's telephone alert on the application's lines.
    std::function<void(uint32_t now, bool triggered, bool watchdog)> phoneStep;
    std::function<void()> phoneEnd;
    // A log line with the camera's short name as its source.
    std::function<void(const QString& text, int level)> log;
    // Bound of the instant message's waits (sign-in and sending), counted
    // from the start of its thread.
    uint32_t imBoundMs = 30000;
};

class AltThread {
public:
    static constexpr uint32_t kTickMs = 100;

    AltThread(AltThreadLink link, AlertSettings settings);
    ~AltThread();
    AltThread(const AltThread&) = delete;
    AltThread& operator=(const AltThread&) = delete;

    // One tick at `now` (the clock's 32-bit milliseconds).
    void Tick(uint32_t now);
    // The loop goes on while the camera runs or a sender thread it started
    // (the instant message's too) still exists, and never once the link is no
    // longer live.
    bool KeepRunning() const;
    // The thread's end: stops the alarm and a call that is still up.
    void End();
    // The thread body: sleep, Tick, until KeepRunning fails; then End. 0.
    uint32_t Run();

    // Whether a sender thread of `kind` exists (started and not yet reaped),
    // and whether its body has returned.
    bool SenderExists(AlertSender kind) const;
    bool SenderFinished(AlertSender kind) const;

private:
    struct Sender {
        std::unique_ptr<zk::WorkerThread> thread;
        std::shared_ptr<std::atomic<bool>> finished;
        std::optional<uint32_t> lastStart;
    };
    bool Triggered();
    void SetActivity(AlertIndicator indicator, bool on);
    bool Activity(AlertIndicator indicator) const;
    void SenderStep(AlertSender kind, uint32_t now, bool triggered);
    // Starts `body` on a worker named `name` that raises the sender's
    // finished flag when the body returns. False when no thread could start.
    static bool StartSender(Sender& sender, const char* name, zk::WorkerThread::Body body);
    // False when the tick ends here (no trigger).
    bool SoundStep(uint32_t now, bool triggered);
    void RunProgram(uint32_t now);
    void SendInstantMessage(uint32_t now);
    // Notes the outcome of an instant-message thread that has ended.
    void ReapInstantMessage();
    QString NoMessengerText() const;
    void NoteImOutcome(const QString& failure);
    static bool BreakPassed(const std::optional<uint32_t>& last, bool breakOn, uint32_t breakTime,
        uint32_t now);

    AltThreadLink m_link;
    AlertSettings m_s;
    std::optional<uint32_t> m_delayStart;
    std::array<Sender, 3> m_senders;
    // Set as the camera stops: the senders' sends end early.
    std::shared_ptr<std::atomic<bool>> m_sendersStop = std::make_shared<std::atomic<bool>>(false);
    std::optional<uint32_t> m_lastSound;
    std::optional<uint32_t> m_lastRun;
    std::optional<uint32_t> m_lastIm;
    std::unique_ptr<zk::CSoundPlayer> m_alarm;
    bool m_soundErrorLogged = false;
    // Written by the instant-message thread before it raises its finished
    // flag: empty when the message went out, else why not.
    std::shared_ptr<QString> m_imFailure;
    QString m_imFailureLogged; // the reason last logged; empty after a message went out
};

// The body of a camera's alert thread: reads the camera's alert settings and
// runs the loop. 0.
uint32_t RunAltThread(AltThreadLink link);
