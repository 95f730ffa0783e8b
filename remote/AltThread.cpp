/*
 * Turns a camera's trigger state into alerts, one tick at a time. Run sleeps and calls Tick; Tick
 * works out whether the camera is triggered, applies the delay, and hands that one answer to the
 * output pulse, the senders, the phone, the sound, the program run and the instant message, in
 * that order. Work that waits on a server runs on worker threads, which pass their end back
 * through a shared finished flag that a later tick reads before it drops the thread. The activity
 * bytes in the camera's status slot serve both as status bar lamps and, for the sound, as the
 * state that says a round is playing.
 */
#include "remote/AltThread.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/ProgramMessenger.h"
#include "app/RegistryHelpers.h"
#include "app/SipLines.h"
#include "app/SharedStatusBlock.h"
#include "platform/media/SoundPlayer.h"
#include "platform/paths/Paths.h"
#include "platform/process/ShellOpen.h"
#include "remote/AlertSenders.h"
#include "remote/PhoneAlert.h"
#include "remote/RemoteHost.h"
#include "remote/RunAlert.h"

#include <QCoreApplication>

#include <chrono>
#include <utility>

namespace {

// Milliseconds in one unit of a break time: a setting of 10 makes 60000 ms, one minute.
constexpr uint32_t kBreakUnitMs = 6000;
constexpr uint32_t kPlayerWaitMs = 100;
constexpr uint32_t kImPollMs = 100;
constexpr int kDefaultSoundDevice = -1;
// Shell results up to and including this one are errors, after the ShellExecute convention.
constexpr int kLastShellError = 32;

// Without a status block the program counts as not paused, so alerts still fire.
bool ProgramPaused()
{
    SharedStatusBlock* status = RemoteStatusBlock();
    return status && LoadShared(status->paused) != 0;
}

// The folder of the program's own files: the data root, where the shipped
// sounds are copied at start.
QString ProgramFolder()
{
    IRemoteHost* host = RemoteHost();
    const QString folder = host ? host->ProgramFolder() : QString();
    return !folder.isEmpty() ? folder : zk::DataRoot();
}

QString AlertsKey(const QString& cameraName)
{
    return QStringLiteral("Cameras\\") + cameraName + QStringLiteral("\\Alerts");
}

// What the instant-message thread needs: copies, so that it never reaches
// back into the alert thread, which may end before it does.
struct ImDelivery {
    zk::Clock* clock = nullptr;
    std::function<bool()> live;
    // One budget for the whole delivery: what the sign-in uses up is no longer there for the send.
    uint32_t boundMs = 0;
    bool autoOn = true;
    bool autoOff = true;
    QString contact; // the address
    QString text;
};

// Waits for the messenger to leave a transitional status and signs in as
// the settings allow, within the bound: empty when it is signed in, else why
// not, in words.
QString AwaitSignedIn(zk::InstantMessenger& messenger, const ImDelivery& job,
    const std::function<uint32_t()>& left, const QString& noAnswer)
{
    // Allows a single SignIn per delivery. If the status comes back to signed out after it, the
    // loop ends with a failure instead of trying again until the time is up.
    bool signInTried = false;
    for (;;) {
        // The status is read before the time left is checked, so a sign-in that settles during the
        // last sleep still counts.
        const int status = messenger.Status();
        if (zk::IsTransitionalImStatus(status)) {
            if (left() == 0 || !job.live())
                return noAnswer;
            // The sleep is cut to the time left, so the last poll does not overrun the bound.
            job.clock->Sleep(std::min(kImPollMs, left()));
            continue;
        }
        // A settled status other than signed out counts as signed in.
        if (status != zk::kImSignedOut)
            return {};
        if (!job.autoOn)
            return QStringLiteral("The messenger is signed out and the alert does not sign "
                                  "in by itself.");
        if (signInTried || !messenger.SignIn())
            return QStringLiteral("Could not sign in to the instant-message server.");
        signInTried = true;
    }
}

// Signs in as the settings allow and sends the message: empty when it went
// out (or the camera's stop gave up on the alert), else why not, in words.
QString DeliverInstantMessage(zk::InstantMessenger& messenger, const ImDelivery& job)
{
    zk::Clock& clock = *job.clock;
    const uint64_t start = clock.NowMs();
    // Gives the time left, and 0 once the bound is reached, so the unsigned subtraction cannot
    // wrap. With a bound of 30000 ms and 12000 ms spent it gives 18000.
    const std::function<uint32_t()> left = [&] {
        const uint64_t spent = clock.NowMs() - start;
        return spent >= job.boundMs ? 0u : uint32_t(job.boundMs - spent);
    };
    const QString noAnswer
        = QStringLiteral("The instant-message server did not answer within %1 s.")
              .arg(job.boundMs / 1000);
    const QString failure = AwaitSignedIn(messenger, job, left, noAnswer);
    // Tested before the failure text: when the camera stops during the sign-in wait, the wait's
    // "no answer" is no news and must not reach the log.
    if (!job.live())
        return {};
    if (!failure.isEmpty())
        return failure;
    // The sign-in can succeed with nothing left of the bound; the send is then not tried.
    if (left() == 0)
        return noAnswer;
    const bool sent = messenger.Send(job.contact, job.text, std::chrono::milliseconds(left()));
    // Also runs when the send failed, and when the messenger was already signed in before this
    // delivery.
    if (job.autoOff)
        messenger.SignOut();
    return sent ? QString()
                : QStringLiteral("The server did not take the message to \"%1\".").arg(job.contact);
}

} // namespace

AlertSettings ReadAlertSettings(
    const QString& root, const QString& cameraName, const QString& programFolder)
{
    const QString key = AlertsKey(cameraName);
    auto dword = [&](const char* name, zk::DWORD fallback) {
        return GetRegDword(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    // A stored value other than 0 reads as on.
    auto flag = [&](const char* name, bool fallback) { return dword(name, fallback ? 1 : 0) != 0; };
    auto text = [&](const char* name, const QString& fallback) {
        return GetRegString(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    AlertSettings s;
    s.im = flag("im", false);
    s.dio = flag("dio", false);
    s.run = flag("run", false);
    s.sms = flag("sms", false);
    s.sound = flag("sound", false);
    s.email = flag("email", false);
    s.phone = flag("phone", false);
    s.dioNumber = int(dword("dio_number", 0));
    s.delayS = dword("delay", 0);
    s.soundLoop = flag("sound_loop", true);
    s.soundBreak = flag("sound_break", true);
    s.soundLoopTime = dword("sound_looptime", 20);
    s.soundBreakTime = dword("sound_breaktime", 10);
    // The default path goes through the same mapping as a stored one.
    s.soundPath = zk::MapWindowsPath(text("sound_path",
        zk::JoinPath(programFolder, QStringLiteral("Sounds"), QStringLiteral("alarm.wav"))));
    s.smsBreak = flag("sms_break", true);
    s.smsBreakTime = dword("sms_breaktime", 10);
    s.emailBreak = flag("email_break", true);
    s.emailBreakTime = dword("email_breaktime", 10);
    s.imBreak = flag("im_break", true);
    s.imBreakTime = dword("im_breaktime", 10);
    s.imAutoOn = flag("im_autoon", true);
    s.imAutoOff = flag("im_autooff", true);
    s.imText = text("im_text", QString());
    s.imContact = text("im_contact", QString());
    s.runBreak = flag("run_break", true);
    s.runBreakTime = dword("run_breaktime", 10);
    // "run_params" is not among these settings: RunProgram reads it at each start, so a change to
    // it works without restarting the alert thread, while the values here stay fixed for the
    // thread's life.
    s.runPath = text("run_path", QString());
    s.runWindow = dword("run_window", 1);
    return s;
}

QString DefaultAlertSoundPath()
{
    return zk::JoinPath(ProgramFolder(), QStringLiteral("Sounds"), QStringLiteral("alarm.wav"));
}

// Takes what follows the last opening parenthesis and drops the final character unseen, so the
// contact has to end with its closing parenthesis. "Desk (north) (desk1)" gives "desk1".
QString ImContactAddress(const QString& contact)
{
    const qsizetype open = contact.lastIndexOf(u'(');
    if (open < 0)
        return contact;
    QString address = contact.mid(open + 1);
    address.chop(1);
    return address;
}

// Walks the text once, with the open quote character as its state. The text -n "a b" c'd e' gives
// three arguments: -n, then a b, then cd e, because a quote in the middle of a word does not split
// it. A quote left open runs to the end of the text, and the other kind of quote inside it is kept
// as text.
QStringList SplitRunParameters(QStringView text)
{
    QStringList arguments;
    QString current;
    bool inArgument = false;
    QChar quote;
    for (const QChar c : text) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                current += c;
        } else if (c == u'"' || c == u'\'') {
            quote = c;
            // Set at the quote itself, so that an empty pair of quotes still yields an empty
            // argument.
            inArgument = true;
        } else if (c.isSpace()) {
            if (inArgument)
                arguments << std::exchange(current, QString());
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank after it to close it.
    if (inArgument)
        arguments << current;
    return arguments;
}

// Fills the link's empty functions so that the rest of the class can call them without checking.
// The order matters: watchdogTrigger has to be filled before the sender camera copies it, and
// repaint and log before the phone hooks take them.
AltThread::AltThread(AltThreadLink link, AlertSettings settings)
    : m_link(std::move(link))
    , m_s(std::move(settings))
    , m_alarm(std::make_unique<zk::CSoundPlayer>())
{
    AltThreadLink& l = m_link;
    if (!l.clock)
        l.clock = &zk::SystemClock();
    if (!l.live)
        l.live = [] { return true; };
    if (!l.running)
        l.running = [] { return false; };
    if (!l.paused)
        l.paused = ProgramPaused;
    if (!l.noAlerts)
        l.noAlerts = [] { return false; };
    if (!l.watchdogTrigger)
        l.watchdogTrigger = [] { return false; };
    if (!l.repaint) {
        l.repaint = [] {
            if (IMainFrame* frame = RemoteMainFrame())
                frame->InvalidateStatusBar();
        };
    }
    if (!l.pulseOutput) {
        l.pulseOutput = [](int output) {
            if (IRemoteHost* host = RemoteHost())
                host->PulseDioOutput(output);
        };
    }
    if (!l.shellOpen)
        l.shellOpen = zk::ShellOpen;
    if (!l.messenger)
        l.messenger = ProgramMessenger;
    if (!l.makeSender) {
        AlertSenderCamera camera {l.root, l.name, l.shortName, l.slot};
        camera.watchdogTrigger = l.watchdogTrigger;
        camera.stop = m_sendersStop;
        // Runs after the defaults are set, so the camera start can add to them or replace them.
        if (l.fillSenderCamera)
            l.fillSenderCamera(camera);
        // The camera is captured by value and copied again into the body, so a sender does not
        // depend on this object. The copies share one stop flag and one record of logged failures
        // through their pointers.
        l.makeSender = [camera](AlertSender kind) -> zk::WorkerThread::Body {
            if (kind == AlertSender::Email)
                return [camera] { return EmailAlertThread(camera); };
            return [camera] { return SmsAlertThread(camera); };
        };
    }
    if (!l.log) {
        l.log = [source = l.shortName](const QString& text, int level) {
            LogMessage(source, text, level);
        };
    }
    // Built only when the phone alert is on and the link brought no step of its own. Both
    // functions share the one PhoneAlert, so the end acts on the same call that the steps drove.
    if (!l.phoneStep && m_s.phone) {
        // The call runs on the application's lines; its state lives as long
        // as the thread's link.
        PhoneAlert::Hooks hooks {l.slot, l.repaint, l.log};
        auto phone = std::make_shared<PhoneAlert>(MakeTelephonyPhoneLine(ProgramTelephony()),
            ReadPhoneSettings(l.root, l.name), std::move(hooks));
        l.phoneStep = [phone](uint32_t now, bool triggered, bool watchdog) {
            phone->Step(now, triggered, watchdog);
        };
        l.phoneEnd = [phone] { phone->End(); };
    }
    if (!l.phoneStep)
        l.phoneStep = [](uint32_t, bool, bool) { };
    if (!l.phoneEnd)
        l.phoneEnd = [] { };
}

static_assert(AltThread::kTickMs == PhoneAlert::kStepMs, "the phone alert's retry wait counts alert ticks");

// Defined here because the header only declares CSoundPlayer, and destroying the unique_ptr needs
// the complete type.
AltThread::~AltThread() = default;

// True when the break is off, when nothing has started yet, or when enough whole units have gone
// by. With a break time of 10 and a start at 1000, a tick at 60999 gives 59999 / 6000 = 9 and is
// held back; one at 61000 gives 10 and passes.
bool AltThread::BreakPassed(
    const std::optional<uint32_t>& last, bool breakOn, uint32_t breakTime, uint32_t now)
{
    // Unsigned 32-bit differences stay right across the clock's wrap.
    return !breakOn || !last || (now - *last) / kBreakUnitMs >= breakTime;
}

bool AltThread::Activity(AlertIndicator indicator) const
{
    return m_link.slot && LoadShared(m_link.slot->alertActivity[indicator]) != 0;
}

void AltThread::SetActivity(AlertIndicator indicator, bool on)
{
    if (m_link.slot)
        StoreShared(m_link.slot->alertActivity[indicator], uint8_t(on ? 1 : 0));
    m_link.repaint();
}

// Needs a slot, a running camera that is not paused, a schedule profile of at least 1 and the
// triggered mark. The no-alerts flag then blocks the trigger unless the watchdog raised it.
bool AltThread::Triggered()
{
    CameraStatus* slot = m_link.slot;
    if (!slot || m_link.paused() || !m_link.running())
        return false;
    if (int32_t(LoadShared(slot->scheduleProfile)) < 1 || LoadShared(slot->triggered) == 0)
        return false;
    return !m_link.noAlerts() || m_link.watchdogTrigger();
}

bool AltThread::SenderExists(AlertSender kind) const
{
    return m_senders[size_t(kind)].thread != nullptr;
}

// The flag is null until a first start and stays raised after the thread is reaped, so true does
// not mean that a thread still exists.
bool AltThread::SenderFinished(AlertSender kind) const
{
    const Sender& sender = m_senders[size_t(kind)];
    return sender.finished && sender.finished->load(std::memory_order_acquire);
}

// Senders keep the loop going after the camera has stopped, so that later ticks can reap them and
// put out their lamps. A link that is no longer live ends it even with senders left.
bool AltThread::KeepRunning() const
{
    if (!m_link.live())
        return false;
    return m_link.running() || SenderExists(AlertSender::Sms) || SenderExists(AlertSender::Email)
        || SenderExists(AlertSender::Im);
}

void AltThread::Tick(uint32_t now)
{
    bool triggered = Triggered();

    // The disarm delay: a trigger starts it; it fires once when it ends and
    // is cancelled by pausing. The messenger lamp blinks meanwhile.
    if (m_s.delayS > 0) {
        // Once started, the delay runs on even if the trigger goes away. With a delay of 5 and a
        // trigger at 1000, the alerts fire on the first tick at or after 6000; if the camera is
        // still triggered on the next tick, a new delay starts.
        if (triggered && !m_delayStart)
            m_delayStart = now;
        if (m_delayStart) {
            // Holds the trigger back from every alert below, including on the tick that started
            // the delay.
            triggered = false;
            if (m_link.paused()) {
                m_delayStart.reset();
                SetActivity(kAlertImActive, false);
            } else if (now - *m_delayStart >= m_s.delayS * 1000) {
                m_delayStart.reset();
                SetActivity(kAlertImActive, false);
                triggered = true;
            } else {
                SetActivity(kAlertImActive, !Activity(kAlertImActive));
            }
        }
    }

    // No break time applies here: while the trigger lasts, the output is pulsed on each tick.
    if (m_s.dio && triggered)
        m_link.pulseOutput(m_s.dioNumber);

    // These three steps run without a trigger too, because they also reap threads that have ended.
    SenderStep(AlertSender::Sms, now, triggered);
    SenderStep(AlertSender::Email, now, triggered);
    ReapInstantMessage();

    if (m_s.phone)
        m_link.phoneStep(now, triggered, m_link.watchdogTrigger());

    // The sound step runs even without a trigger, since a playing round has to be followed to its
    // end. The program and the message need a trigger, whatever the sound step returns.
    if (!SoundStep(now, triggered) || !triggered)
        return;
    RunProgram(now);
    SendInstantMessage(now);
}

void AltThread::SenderStep(AlertSender kind, uint32_t now, bool triggered)
{
    Sender& sender = m_senders[size_t(kind)];
    const bool email = kind == AlertSender::Email;
    const AlertIndicator indicator = email ? kAlertEmailActive : kAlertSmsActive;
    // While a thread exists no second one of its kind starts. The tick that reaps it returns as
    // well, so the next start comes a tick later at the earliest.
    if (sender.thread) {
        if (sender.finished->load(std::memory_order_acquire)) {
            sender.thread.reset();
            SetActivity(indicator, false);
        }
        return;
    }
    const bool on = email ? m_s.email : m_s.sms;
    const bool breakOn = email ? m_s.emailBreak : m_s.smsBreak;
    const uint32_t breakTime = email ? m_s.emailBreakTime : m_s.smsBreakTime;
    if (!triggered || !on || !BreakPassed(sender.lastStart, breakOn, breakTime, now))
        return;
    // Noted before the start is tried, so a thread that fails to start also waits out the break.
    sender.lastStart = now;
    SetActivity(indicator, true);
    if (!StartSender(sender, email ? "emailthread" : "smsthread", m_link.makeSender(kind)))
        SetActivity(indicator, false);
}

bool AltThread::StartSender(Sender& sender, const char* name, zk::WorkerThread::Body body)
{
    // A fresh flag for each start, owned by both the worker and the sender entry, so it stays
    // valid whichever goes first.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto thread = std::make_unique<zk::WorkerThread>(name, [body = std::move(body), finished] {
        const uint32_t code = body ? body() : 0;
        // Raised last, with release order: whoever reads it as true with acquire order also sees
        // what the body wrote, such as the instant message's failure text.
        finished->store(true, std::memory_order_release);
        return code;
    });
    // The sender entry is filled only after a successful start, so a failure leaves it without a
    // thread and nothing waits to be reaped.
    if (!thread->Resume())
        return false;
    sender.thread = std::move(thread);
    sender.finished = std::move(finished);
    return true;
}

bool AltThread::SoundStep(uint32_t now, bool triggered)
{
    if (!m_s.sound)
        return true;
    // A round is playing. The wait for its end can hold this tick for up to kPlayerWaitMs.
    if (Activity(kAlertSoundActive)) {
        long code = 0;
        if (m_alarm->WaitEvent(kPlayerWaitMs, &code) && code == zk::kSoundComplete) {
            // The tick's time can be up to a wait behind the event, enough
            // to start one round too many; the loop time counts from now.
            const uint32_t seen = m_link.clock->NowMs32();
            // Rounds the time since the first round began to the nearest tenth of a second. With a
            // 0.9 s sound and a loop time of 20, the ends at 900 and 1800 ms give 9 and 18 and
            // play again; 2700 gives 27 and stops. A round is thus played out, not cut at the loop
            // time.
            const bool again = m_s.soundLoop && m_lastSound
                && (seen - *m_lastSound + 50) / 100 < m_s.soundLoopTime;
            if (again) {
                m_alarm->Rewind();
                m_alarm->Run();
            } else if (m_link.slot) {
                // Only the byte is cleared here; the check below sees it, stops the player and
                // asks for the repaint.
                StoreShared(m_link.slot->alertActivity[kAlertSoundActive], uint8_t(0));
            }
        }
        if (!Activity(kAlertSoundActive)) {
            m_alarm->Stop();
            m_link.repaint();
        }
        return true;
    }
    if (!triggered)
        return false;
    // A sound held back by its break still returns true, so the program and the message can go
    // ahead.
    if (!BreakPassed(m_lastSound, m_s.soundBreak, m_s.soundBreakTime, now))
        return true;
    // Set before playing, so a sound that cannot be played also waits for its break. Repeated
    // rounds leave it alone: the loop time and the break both count from the first round.
    m_lastSound = now;
    const zk::HRESULT result = m_alarm->Play(kDefaultSoundDevice, m_s.soundPath);
    if (result == zk::S_OK) {
        if (m_link.slot)
            AddShared(m_link.slot->soundsPlayed, 1u);
        SetActivity(kAlertSoundActive, true);
    } else if (!m_soundErrorLogged) {
        // Logged once in the thread's life, since a bad sound path would fail again at each try.
        m_soundErrorLogged = true;
        m_link.log(QStringLiteral("Alert sound error: %1").arg(int32_t(result)), 1);
    }
    return true;
}

void AltThread::RunProgram(uint32_t now)
{
    if (!m_s.run || !BreakPassed(m_lastRun, m_s.runBreak, m_s.runBreakTime, now))
        return;
    // Set before the start, so a program that fails to open is not tried again until the break has
    // passed.
    m_lastRun = now;

    const QString params = GetRegString(m_link.root, AlertsKey(m_link.name),
        QStringLiteral("run_params"), QString(), KeyOpen::ExistingOnly);
    const QString type = m_link.watchdogTrigger() ? QStringLiteral("WATCHDOG") : QStringLiteral("MOTION");
    RunAlertCommand command = PrepareRunAlert(m_s.runPath, params, m_link.shortName, type);
    command.show = zk::WindowShowFromCode(m_s.runWindow);
    const int result = StartRunAlert(command, m_link.shellOpen);
    if (m_link.slot)
        AddShared(m_link.slot->programsRun, 1u);
    if (result <= kLastShellError)
        m_link.log(QStringLiteral("Run alert error: %1").arg(result), 1);
}

void AltThread::SendInstantMessage(uint32_t now)
{
    // One message at a time; the break counts from the start of a send.
    if (!m_s.im || SenderExists(AlertSender::Im)
        || !BreakPassed(m_lastIm, m_s.imBreak, m_s.imBreakTime, now))
        return;
    m_lastIm = now;
    SetActivity(kAlertImActive, true);

    // The thread holds its own reference, so the messenger outlives its use.
    const std::shared_ptr<zk::InstantMessenger> messenger = m_link.messenger();
    if (!messenger) {
        NoteImOutcome(NoMessengerText());
        SetActivity(kAlertImActive, false);
        return;
    }
    // The sign-in wait also ends with the camera's stop, as a mail does.
    const auto live = [live = m_link.live, stop = m_sendersStop] { return live() && !stop->load(); };
    const ImDelivery job {m_link.clock, live, m_link.imBoundMs, m_s.imAutoOn, m_s.imAutoOff,
        ImContactAddress(m_s.imContact), m_s.imText};
    // Shared by the worker, which writes it, and this object, which reads it only after the
    // finished flag is up; no lock is needed.
    auto failure = std::make_shared<QString>();
    m_imFailure = failure;
    const bool started
        = StartSender(m_senders[size_t(AlertSender::Im)], "imthread", [messenger, job, failure] {
              *failure = DeliverInstantMessage(*messenger, job);
              return 0u;
          });
    if (!started) {
        NoteImOutcome(QStringLiteral("No thread could be started to send it."));
        SetActivity(kAlertImActive, false);
    }
}

void AltThread::ReapInstantMessage()
{
    Sender& sender = m_senders[size_t(AlertSender::Im)];
    if (!sender.thread || !sender.finished->load(std::memory_order_acquire))
        return;
    sender.thread.reset();
    // Given up on by the camera's stop: touch nothing more.
    if (!m_link.live())
        return;
    // An empty text means sent or given up on; either way it clears the remembered reason.
    NoteImOutcome(*m_imFailure);
    SetActivity(kAlertImActive, false);
}

QString AltThread::NoMessengerText() const
{
    QString problem = ImAccountProblem(m_link.root);
    if (problem.isEmpty())
        problem = QStringLiteral("No instant-message account is set up.");
    return problem
        + QStringLiteral(" Set it with zkconfig under 'server\\im' (user, password, server).");
}

// A server that fails ten times with the same reason gives one log line. A different reason is
// logged at once, and after an empty outcome the old reason would be logged again.
void AltThread::NoteImOutcome(const QString& failure)
{
    if (failure.isEmpty()) {
        m_imFailureLogged.clear();
        return;
    }
    // Each reason once, not at every alert, until a message goes out.
    if (failure == m_imFailureLogged)
        return;
    m_imFailureLogged = failure;
    m_link.log(QStringLiteral("Instant message not sent: ") + failure, 1);
}

void AltThread::End()
{
    if (Activity(kAlertSoundActive))
        m_alarm->Stop();
    if (m_s.phone)
        m_link.phoneEnd();
}

// The live check is repeated after the sleep because the camera stop may have given up on the
// thread meanwhile; it then returns without End, which would reach into the slot and the phone.
uint32_t AltThread::Run()
{
    zk::Clock& clock = *m_link.clock;
    bool wasRunning = false;
    while (KeepRunning()) {
        clock.Sleep(kTickMs);
        if (!m_link.live())
            return 0;
        // Once the camera stops, a mail still being sent (or a message still
        // signing in) ends instead of holding the stop for as long as its
        // server stays silent.
        const bool running = m_link.running();
        // Acts on the change from running to stopped. It comes before Tick, and the loop then goes
        // on until the senders are reaped.
        if (wasRunning && !running)
            m_sendersStop->store(true);
        wasRunning = running;
        Tick(clock.NowMs32());
    }
    if (m_link.live())
        End();
    return 0;
}

uint32_t RunAltThread(AltThreadLink link)
{
    // Has to come before the next line, which moves the link away.
    AlertSettings settings = ReadAlertSettings(link.root, link.name, ProgramFolder());
    AltThread thread(std::move(link), std::move(settings));
    return thread.Run();
}
