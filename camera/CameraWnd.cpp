/*
 * Runs a camera through its life: start, stop, restart, rename and delete. Requests arrive as
 * timer ids. StopRequest lowers the shared flags, wakes the sleeping threads and starts a worker,
 * and the id becomes the engine's state code. The worker waits until the camera's threads and web
 * clients are gone, clears the buffers, renames or starts the camera again where the code asks for
 * it, and arms the completion timer. OnCompletion then joins the worker, does the layout and
 * settings work and clears the state code. The engine is held by shared pointer, so a thread left
 * running can outlive the camera window, which it reaches only through the guarded owner pointer.
 */
#include "camera/CameraWnd.h"

#include "app/CommandMailslot.h"
#include "app/HttpClient.h"
#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraStartSettings.h"
#include "camera/DeviceCaptureGraph.h"
#include "camera/Webcast.h"
#include "res/strings/StringTable.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {

constexpr unsigned kStartDelayMs = 5000;
constexpr unsigned kRequestDelayMs = 250;
constexpr unsigned kCompletionDelayMs = 10;
constexpr uint32_t kLayoutListWaitMs = 100;
// The camera sheet waits longer for the list: without it the name check
// could not be made.
constexpr uint32_t kSheetListWaitMs = 5000;
// Longest time one OnCompletion call blocks on the worker. If the worker is not done by then, the
// completion timer is armed again and the join is retried.
constexpr uint32_t kWorkerJoinMs = 5000;
constexpr int kMaxErrorChars = 100;
constexpr unsigned kPtzPresetCommand = 58722;
constexpr unsigned kDefaultShortNameId = 122;

// Indexed by the thread constants, so the order here has to follow their values, unlike
// kDeleteOrder, which may be arranged freely.
const char* const kForceQuitTexts[kCameraThreadCount] = {
    "FORCE quitting camthread thread",
    "FORCE quitting capthread thread",
    "FORCE quitting webthread thread",
    "FORCE quitting altthread thread",
    "FORCE quitting wmthread thread",
    "FORCE quitting pXServer thread",
    "FORCE quitting pAServer thread",
};

// Order in which the worker deletes the thread objects: webcast, pacing,
// camera, posting, alert, video connection, audio connection.
constexpr int kDeleteOrder[kCameraThreadCount]
    = {kWmThread, kCapThread, kCamThread, kWebThread, kAltThread, kXServerThread, kAServerThread};

// Requests that end the camera's run for good (delete, stop).
bool IsEndCode(unsigned id)
{
    return id == CCameraWnd::kDeleteTimerId || id == CCameraWnd::kStopTimerId;
}

// Codes after which the worker starts the camera again. A rename (778) is absent because the
// worker turns it into 776 before it asks.
bool IsRestartCode(int code)
{
    return code == 776 || code == 777 || code == 779 || code == 780;
}

// A network camera restarting at a new picture size (777) has no device to
// let settle: its worker looks for the threads' end every kQuickPollMs and
// starts the camera again as soon as they have ended, and the new camera
// thread keeps the old one's active time, so that the recording pauses for
// the new connection's first picture alone.
constexpr uint32_t kQuickPollMs = 20;

bool QuickRestart(const CCameraEngine& e)
{
    return e.stateCode == 777 && e.sourceType == kNetworkSource;
}

// Uses the host's clock when there is a host, so that cameras and host measure the same time, and
// the system clock otherwise.
zk::Clock& DefaultClock()
{
    ICameraHost* host = CameraHost();
    return host ? host->Clock() : zk::SystemClock();
}

// Sends a command to the owning instance when it fits the mailslot.
void PostIfFits(const QString& text)
{
    // The size is counted in bytes: two per UTF-16 unit, with one unit more for the terminator. A
    // command of 20 characters counts as 42 bytes. One that does not fit is dropped without a
    // message.
    if ((text.size() + 1) * 2 < kMaxCommandBytes)
        PostCommand(text);
}

// Renames the camera's key to the pending new name (request 778). Returns the
// name the camera restarts under.
void RenameCamera(CCameraEngine& engine)
{
    const QString root = CameraAppRoot();
    const QString oldName = engine.Name();
    const QString newName = engine.NewName();
    const QString camerasPath = AppKeyPath(root) + QStringLiteral("\\Cameras");

    zk::HKEY oldKey = nullptr;
    if (zk::RegOpenKeyEx(
            zk::HKEY_LOCAL_MACHINE, camerasPath + u'\\' + oldName, 0, zk::KEY_READ, &oldKey)
        != zk::ERROR_SUCCESS) {
        // Another process (the owner, after a console's rename) moved the key.
        if (!newName.isEmpty())
            engine.SetName(newName);
        return;
    }
    // Closes the old key on each of the returns below; on the way through a rename it is reset by
    // hand before the tree is deleted.
    zk::UniqueHKEY oldHolder(oldKey);

    // A case-only change skips the check for an existing key further down, because that lookup
    // would find the camera's own key and refuse the rename.
    const bool caseOnly = newName.compare(oldName, Qt::CaseInsensitive) == 0;
    if (caseOnly && newName == oldName)
        return;
    bool refused = newName.isEmpty();
    if (!refused && !caseOnly) {
        zk::HKEY existing = nullptr;
        if (zk::RegOpenKeyEx(zk::HKEY_LOCAL_MACHINE, camerasPath + u'\\' + newName, 0,
                zk::KEY_QUERY_VALUE, &existing)
            == zk::ERROR_SUCCESS) {
            zk::RegCloseKey(existing);
            refused = true;
        }
    }
    if (!refused) {
        zk::HKEY cameras = nullptr;
        bool done = false;
        if (zk::RegCreateKeyEx(zk::HKEY_LOCAL_MACHINE, camerasPath, 0, zk::KEY_ALL_ACCESS, &cameras)
            == zk::ERROR_SUCCESS) {
            zk::UniqueHKEY camerasHolder(cameras);
            // Groups the copies and deletes, so that a step that fails can be rolled back and the
            // settings stay under the old name.
            zk::RegBatch batch;
            // A change of case only goes through a temporary key, since the
            // store finds the old key under the new spelling.
            const QString target = caseOnly ? newName + QStringLiteral(".rename") : newName;
            // Each step runs only if the one before succeeded, so the old tree is never deleted
            // without a complete copy. From "Porch" to "porch" the steps are: copy to
            // "porch.rename", delete "Porch", copy to "porch", delete "porch.rename".
            done = engine.copyTree(oldKey, cameras, target) == zk::ERROR_SUCCESS;
            oldHolder.reset();
            done = done && zk::RegDeleteTree(cameras, oldName) == zk::ERROR_SUCCESS;
            if (done && caseOnly) {
                zk::HKEY temp = nullptr;
                done = zk::RegOpenKeyEx(cameras, target, 0, zk::KEY_READ, &temp)
                    == zk::ERROR_SUCCESS;
                if (done) {
                    zk::UniqueHKEY tempHolder(temp);
                    done = engine.copyTree(temp, cameras, newName) == zk::ERROR_SUCCESS;
                    tempHolder.reset();
                    done = done && zk::RegDeleteTree(cameras, target) == zk::ERROR_SUCCESS;
                }
            }
            if (!done)
                batch.Rollback();
            else
                done = batch.Commit() == zk::ERROR_SUCCESS;
        }
        refused = !done;
    }
    // A refused rename leaves the engine's name and key path as they were; the worker still
    // restarts the camera, under its old name.
    if (refused) {
        LogMessage(engine.ShortName(),
            QStringLiteral("Cannot rename camera %1 to %2").arg(oldName, newName), 2);
        return;
    }
    // In console mode the owning instance has to learn of the rename too. The command carries both
    // names, taken before SetName replaces the old one.
    if (engine.console)
        PostIfFits(QStringLiteral("rename:%1~%2").arg(oldName, newName));
    engine.SetName(newName);
}

} // namespace

// ---------------------------------------------------------------------------
// CCameraEngine

CCameraEngine::CCameraEngine(zk::Clock& clock)
    : clock(clock)
    , clientListSemaphore(true, clock)
    , copyTree(CopyRegTree)
    , motionDetector(clock)
{
    // The callback keeps a bare pointer to the engine, which therefore has to stay at its address
    // for as long as hls may log.
    hls.log = [this](const QString& text) { LogMessage(ShortName(), text, 1); };
}

zk::hls::HlsSource CCameraWnd::HlsInput() const
{
    const FGCB& ring = m_engine->frameRing;
    return zk::hls::MakeHlsSource(QSize(ring.Width(), ring.Height()), IntervalHns(), AudioEnabled(),
        AudioFormat(), m_engine->KeyPath());
}

// Returns a copy taken under the lock, since a rename on the worker thread can replace the string
// at any moment.
QString CCameraEngine::Name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

QString CCameraEngine::NewName() const
{
    std::lock_guard lock(m_mutex);
    return m_newName;
}

QString CCameraEngine::ShortName() const
{
    std::lock_guard lock(m_mutex);
    return m_shortName;
}

// Name and key path change under one lock, so neither is ever updated without the other. A caller
// that reads them with two separate calls can still get one from before a rename and one from
// after it.
void CCameraEngine::SetName(const QString& name)
{
    std::lock_guard lock(m_mutex);
    m_name = name;
    m_keyPath = QStringLiteral("Cameras\\") + name;
}

void CCameraEngine::SetNewName(const QString& name)
{
    std::lock_guard lock(m_mutex);
    m_newName = name;
}

void CCameraEngine::SetShortName(const QString& shortName)
{
    std::lock_guard lock(m_mutex);
    m_shortName = shortName;
}

QString CCameraEngine::KeyPath() const
{
    std::lock_guard lock(m_mutex);
    return m_keyPath;
}

// Takes ownership of the thread and shares its token, replacing whatever the slot held. The index
// is not checked, so it must be one of the thread constants.
void CCameraEngine::AttachThread(
    int index, std::unique_ptr<zk::WorkerThread> thread, std::shared_ptr<CameraThreadToken> token)
{
    std::lock_guard lock(m_mutex);
    m_threads[size_t(index)] = {std::move(thread), std::move(token)};
}

bool CCameraEngine::ThreadActive(int index)
{
    std::lock_guard lock(m_mutex);
    const ThreadEntry& entry = m_threads[size_t(index)];
    return entry.thread && entry.thread->IsStillActive();
}

bool CCameraEngine::HasThread(int index)
{
    std::lock_guard lock(m_mutex);
    return m_threads[size_t(index)].thread != nullptr;
}

// Locks once for each slot rather than around the whole loop, so the answer is a series of quick
// looks and not one snapshot of all threads.
bool CCameraEngine::AnyThreadActive()
{
    for (int i = 0; i < kCameraThreadCount; ++i) {
        if (ThreadActive(i))
            return true;
    }
    return false;
}

// Tells only the video and audio connection threads to quit. The other threads watch the run and
// live flags, which the callers lower themselves.
void CCameraEngine::QuitConnections()
{
    std::lock_guard lock(m_mutex);
    for (int index : {kXServerThread, kAServerThread}) {
        if (m_threads[size_t(index)].token)
            m_threads[size_t(index)].token->quit = true;
    }
}

// The condition is checked with the sleep mutex held, while the worker calls WakeSleepers holding
// m_mutex. A condition that locked m_mutex, for instance through Name(), could therefore deadlock
// with it.
bool CCameraEngine::SleepUnlessStopped(uint32_t ms, const std::function<bool()>& stopped)
{
    std::unique_lock lock(m_sleepMutex);
    return clock.WaitFor(lock, m_sleepWake, ms, stopped);
}

void CCameraEngine::WakeSleepers()
{
    // Taking the lock orders the cleared flag before a sleeper's next look
    // at it: a sleeper that looked before is waiting by now and is woken.
    {
        std::lock_guard lock(m_sleepMutex);
    }
    m_sleepWake.notify_all();
}

// Ends the threads one after another. Each entry is moved out under the lock but joined without
// it, so a thread that is finishing can still call the engine's locked getters. The token is
// cleared before the wake-up, or a sleeper would wake, see it still live and sleep on. The bound
// holds for each thread: with seven threads, the call can take seven times boundMs.
void CCameraEngine::EndThreads(uint32_t boundMs)
{
    for (int index : kDeleteOrder) {
        ThreadEntry entry;
        {
            std::lock_guard lock(m_mutex);
            entry = std::move(m_threads[size_t(index)]);
        }
        if (!entry.thread)
            continue;
        if (entry.token)
            entry.token->live = false;
        WakeSleepers();
        entry.thread->JoinOrAbandon(boundMs, kForceQuitTexts[index]);
    }
}

// Looks at both lists under one hold of the semaphore, so a client cannot move between the two
// checks unnoticed.
bool CCameraEngine::ClientListsEmpty()
{
    zk::SemaphoreGuard guard(clientListSemaphore);
    return videoClients.empty() && audioClients.empty();
}

namespace {

// Removes one entry, the newest, because a client may be listed more than once: taking A out of
// [A, B, A] leaves [A, B]. A client that is not listed is ignored. Since erase needs a forward
// iterator, std::next(it).base() converts the reverse one to the same element.
void RemoveLast(std::vector<zk::live::ILiveClient*>& list, zk::live::ILiveClient* client)
{
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (*it == client) {
            list.erase(std::next(it).base());
            return;
        }
    }
}

} // namespace

void CCameraEngine::AddVideoClient(zk::live::ILiveClient* client)
{
    zk::SemaphoreGuard guard(clientListSemaphore);
    videoClients.push_back(client);
}

void CCameraEngine::RemoveVideoClient(zk::live::ILiveClient* client)
{
    zk::SemaphoreGuard guard(clientListSemaphore);
    RemoveLast(videoClients, client);
}

void CCameraEngine::AddAudioClient(zk::live::ILiveClient* client)
{
    zk::SemaphoreGuard guard(clientListSemaphore);
    audioClients.push_back(client);
}

void CCameraEngine::RemoveAudioClient(zk::live::ILiveClient* client)
{
    zk::SemaphoreGuard guard(clientListSemaphore);
    RemoveLast(audioClients, client);
}

// Calls Drop from the newest client to the oldest while holding the semaphore, then empties the
// list. Audio clients are not touched.
void CCameraEngine::DropVideoClients()
{
    zk::SemaphoreGuard guard(clientListSemaphore);
    for (auto it = videoClients.rbegin(); it != videoClients.rend(); ++it)
        (*it)->Drop();
    videoClients.clear();
}

void CCameraEngine::ArmTimer(unsigned id, unsigned ms)
{
    if (timerObserver)
        timerObserver(id, ms);
    timers.SetTimer(id, ms);
}

// For errors that end the run: besides showing the error it arms a stop request. With showErrors
// at 0 the error is only logged and the camera is not stopped.
void CCameraEngine::SetError(zk::HRESULT code, const QString& text)
{
    ShowConnectionError(code, text);
    if (showErrors != 0)
        ArmTimer(CCameraWnd::kStopTimerId, kRequestDelayMs);
}

// For errors the camera keeps retrying after. A text equal to the last one is not logged again, so
// three failures in a row with the same text give one message, while the status slot, the registry
// and the tile are refreshed each time. The mutex is released before the slower work of showing
// the error.
void CCameraEngine::ReportConnectionFailure(zk::HRESULT code, const QString& text)
{
    bool changed;
    {
        std::lock_guard lock(connectionErrorMutex);
        changed = connectionError != text;
        connectionError = text;
    }
    ShowConnectionError(code, text, changed);
}

// Cheap to call after each success: with no failure on record it returns at once. Errors shown
// through SetError are not recorded in connectionError, so they are not cleared here.
void CCameraEngine::ReportConnectionRestored()
{
    {
        std::lock_guard lock(connectionErrorMutex);
        if (connectionError.isEmpty())
            return;
        connectionError.clear();
    }
    LogMessage(ShortName(), QStringLiteral("Connected again"), 0);
    // In console mode the slot's error fields are left to the owning instance.
    if (CameraStatus* slot = this->slot.load(); slot && !console) {
        StoreShared(slot->errorCode, int32_t(0));
        for (int i = 0; i < kMaxErrorChars; ++i)
            StoreShared(slot->errorText[i], char16_t(0));
    }
    const QString root = CameraAppRoot();
    SetRegDword(root, KeyPath(), QStringLiteral("err_num"), 0);
    SetRegString(root, KeyPath(), QString(), QStringLiteral("err_text"));
    PostRepaint(kRepaintWhole);
}

void CCameraEngine::ShowConnectionError(zk::HRESULT code, const QString& text, bool log)
{
    // Every connection error reaches the message list, so the user learns
    // what failed also where the tile is not seen.
    if (log)
        LogMessage(ShortName(), text, 2);
    // With error display off the message list is the only place the error reaches.
    if (showErrors == 0)
        return;
    const QString kept = text.left(kMaxErrorChars);
    if (CameraStatus* slot = this->slot.load(); slot && !console) {
        StoreShared(slot->errorCode, int32_t(code));
        // The field holds 100 characters; a text that fills it has no
        // terminator.
        for (int i = 0; i < kMaxErrorChars; ++i) {
            // All 100 characters are written each time, so a shorter text leaves nothing of a
            // longer one behind: a text of 9 characters is followed by 91 zeros.
            StoreShared(
                slot->errorText[i], i < kept.size() ? char16_t(kept.at(i).unicode()) : char16_t(0));
        }
    }
    const QString root = CameraAppRoot();
    SetRegDword(root, KeyPath(), QStringLiteral("err_num"), zk::DWORD(code));
    SetRegString(root, KeyPath(), kept, QStringLiteral("err_text"));
    // The tile shows the error at once, not at its next paint.
    PostRepaint(kRepaintWhole);
}

// ---------------------------------------------------------------------------
// The worker

uint32_t CameraRestartThread(std::shared_ptr<CCameraEngine> engine)
{
    // Body of the worker thread. The engine is passed as a shared pointer by value, which keeps it
    // alive even if the window gives up waiting and is destroyed. Window code is reached only
    // through e.start and e.stop, which check the owner first.
    CCameraEngine& e = *engine;
    ICameraHost* host = CameraHost();
    // A first start has no earlier threads, clients or buffers to clear, so it skips the whole
    // wind-down.
    if (e.stateCode == 1) {
        e.carriedActiveMs = 0;
        // Raised before start() runs: a request that arrives during the start then sees that it
        // stopped a fresh camera and is deferred, not taken as covered by this worker's own code.
        e.workerStarted = true;
        if (e.start)
            e.start();
        e.ArmTimer(CCameraWnd::kCompletionTimerId, kCompletionDelayMs);
        return 0;
    }

    // Wait for the camera's threads and the web clients to end.
    const bool quick = QuickRestart(e);
    const uint32_t pollMs = quick ? kQuickPollMs : CCameraWnd::kWorkerPollMs;
    uint32_t elapsed = 0;
    bool forcedThreads = false;
    bool droppedClients = false;
    for (;;) {
        // While the camera is busy or its menu is open the worker only waits, and the time does
        // not count towards the forced quit.
        if (e.busy || e.menuOpen) {
            e.clock.Sleep(CCameraWnd::kWorkerPollMs);
            continue;
        }
        const bool threadsActive = e.AnyThreadActive();
        const bool clientsLeft = !e.ClientListsEmpty();
        if (!threadsActive && !clientsLeft)
            break;
        // Adds up the poll intervals rather than measuring time, so a quick restart counts in
        // steps of 20 ms and time spent in the checks themselves is not included.
        elapsed += pollMs;
        if (elapsed > CCameraWnd::kForceQuitMs) {
            if (threadsActive && !forcedThreads) {
                forcedThreads = true;
                std::lock_guard lock(e.m_mutex);
                for (int i = 0; i < kCameraThreadCount; ++i) {
                    CCameraEngine::ThreadEntry& entry = e.m_threads[size_t(i)];
                    if (!entry.thread || !entry.thread->IsStillActive())
                        continue;
                    // Reads m_shortName directly because ShortName() would lock m_mutex, which is
                    // already held here.
                    LogMessage(e.m_shortName, QString::fromLatin1(kForceQuitTexts[i]), 2);
                    if (entry.token)
                        entry.token->live = false;
                    e.WakeSleepers();
                    // Left running detached; it holds the engine itself.
                    entry.thread->JoinOrAbandon(0, kForceQuitTexts[i]);
                    // Emptying the entry makes the thread count as ended on the next pass;
                    // otherwise the loop would go on waiting for a thread it has already given up.
                    entry.thread.reset();
                    entry.token.reset();
                }
            }
            if (clientsLeft && !droppedClients) {
                droppedClients = true;
                LogMessage(e.ShortName(), QStringLiteral("FORCE dropping web clients"), 2);
                // Clearing the lists ends the wait. A client that removes itself later finds no
                // entry, which RemoveLast ignores.
                zk::SemaphoreGuard guard(e.clientListSemaphore);
                e.videoClients.clear();
                e.audioClients.clear();
            }
            continue;
        }
        e.clock.Sleep(pollMs);
    }

    {
        // The lock is released while each thread object is destroyed, so that this can wait for a
        // thread that itself needs the lock to finish.
        std::unique_lock lock(e.m_mutex);
        for (int index : kDeleteOrder) {
            CCameraEngine::ThreadEntry entry = std::move(e.m_threads[size_t(index)]);
            lock.unlock();
            entry.thread.reset();
            lock.lock();
        }
    }

    // Taken after the thread objects are gone. Every request other than a quick restart begins
    // again from zero.
    e.carriedActiveMs = quick ? e.activeMsAtEnd.load() : 0;
    e.motionDetector.Free();
    if (!quick)
        e.clock.Sleep(500);
    // Frame and audio sources are stopped before the ring and the queue are reset, so that they do
    // not write into buffers just emptied.
    if (e.stop)
        e.stop();
    e.audioSource.Stop();
    if (!quick)
        e.clock.Sleep(50);
    e.frameRing.Reset();
    e.audioQueue.Reset();

    // Other processes read these fields, and with the threads gone nothing else would lower them.
    // Alert indicators 0 and 1 are left as they are.
    if (CameraStatus* slot = e.slot.load(); slot && !e.console) {
        StoreShared(slot->manualRecording, uint8_t(0));
        StoreShared(slot->recording, uint8_t(0));
        StoreShared(slot->motion, uint8_t(0));
        StoreShared(slot->postingActivity, uint8_t(0));
        for (int i = 2; i < kAlertIndicatorCount; ++i)
            StoreShared(slot->alertActivity[i], uint8_t(0));
        StoreShared(slot->lastSentTick, e.clock.NowMs32());
    }

    // When the program is quitting there is neither a rename nor a restart; the worker goes
    // straight to the completion timer.
    if (!e.quitPending) {
        // The rename happens while no camera thread is running, so none works with the old key
        // path. The code then becomes 776, which makes both the start below and OnCompletion treat
        // it as an ordinary restart.
        if (e.stateCode == 778) {
            RenameCamera(e);
            e.stateCode = 776;
        }
        if (host && host->Running() && IsRestartCode(e.stateCode) && e.start) {
            e.workerStarted = true;
            e.start();
        }
    }
    // Armed as the last step, because OnCompletion blocks on joining this thread.
    e.ArmTimer(CCameraWnd::kCompletionTimerId, kCompletionDelayMs);
    return 0;
}

// ---------------------------------------------------------------------------
// CCameraWnd

CCameraWnd::CCameraWnd(QString name)
    : CCameraWnd(std::move(name), DefaultClock())
{
}

// The base class is constructed before the members, so m_engine already exists when the members
// below are initialised from it.
CCameraWnd::CCameraWnd(QString name, zk::Clock& clock)
    : CameraEngineHolder(clock)
    , m_bStopping(m_engine->quitPending)
    , m_bStopFrameInput(m_engine->frameRing.m_bStop)
    , m_bRunning(m_engine->run)
    , m_webcastSemaphore(true, clock)
    , m_liveAudioSemaphore(true, clock)
    , m_secondEvent(zk::EventReset::Auto, false, clock)
    , m_newDataEvent(zk::EventReset::Auto, false, clock)
{
    m_engine->SetName(name);
    m_engine->timers = Handle();
    m_engine->owner = this;
    // Captures a plain reference because the callback is stored in the engine itself; a shared
    // pointer here would form a cycle and the engine would never be freed. Holding ownerMutex
    // during the call makes the destructor wait for a Start in progress, and later calls find no
    // owner and return E_FAIL.
    m_engine->start = [&e = *m_engine] {
        std::lock_guard lock(e.ownerMutex);
        return e.owner ? e.owner->Start() : zk::E_FAIL;
    };
    m_engine->stop = [&e = *m_engine] {
        std::lock_guard lock(e.ownerMutex);
        if (e.owner)
            e.owner->Stop();
    };
    InstallPtz();
    m_captureGraph = std::make_unique<DeviceCaptureGraph>();
    m_threadFactory = std::make_shared<DefaultCameraThreadFactory>();
    m_engine->showErrors = GetRegDword(CameraAppRoot(), QStringLiteral("Options"),
        QStringLiteral("showcxnerrors"), 1, KeyOpen::ExistingOnly);
    m_schedule.assign(3780, 0);
    m_engine->frameRing.m_pCamera = this;
    m_engine->audioQueue.m_pCamera = this;
    m_channelCallback.m_pCamera = this;
    // A camera is the first member of its own list, which is why the destructor skips itself when
    // it walks the members.
    m_members.push_back(this);
    ICameraHost* host = CameraHost();
    m_engine->console = host && host->ConsoleMode();
    if (host && host->StatusBlock() && !host->ConsoleMode()) {
        // The claim can yield no slot, and in console mode none is claimed, so every use of the
        // slot has to allow for null.
        CameraStatus* slot = ClaimCameraSlot(*host->StatusBlock(), int64_t(std::time(nullptr)));
        if (slot)
            WriteStatusText(slot->name, name);
        m_engine->slot = slot;
    }
}

CCameraWnd::~CCameraWnd()
{
    // A worker still running is joined (or, after its bound, left holding the
    // engine) before the slot goes back to the block; a Start or Stop it is
    // in is waited for, and none begins afterwards.
    if (m_worker && m_bAbandonThreads)
        m_worker->JoinOrAbandon(0, "the camera's worker was left running at the session's end");
    m_worker.reset();
    // Threads of a camera deleted without a stop read its members: end them
    // before those go.
    m_engine->run = false;
    m_engine->live = false;
    m_engine->QuitConnections();
    m_engine->WakeSleepers();
    m_newDataEvent.Set();
    m_engine->EndThreads(m_bAbandonThreads ? 0 : kDestroyJoinMs);
    // A capture device's thread feeds the ring and reads the camera: it is
    // joined before the camera's members go.
    m_captureGraph->Release(*this);
    {
        std::lock_guard lock(m_engine->ownerMutex);
        m_engine->owner = nullptr;
    }
    // Members of this leader lose their leader; a member leaves its leader.
    {
        // The own list and the leader's list are locked one after the other, never together, so
        // two cameras leaving at once cannot block each other here.
        zk::SemaphoreGuard guard(m_memberListSemaphore);
        for (CCameraWnd* member : m_members) {
            // Set anew for each member, because a failed exchange overwrites it with the leader it
            // found. A member that already follows another leader keeps it.
            CCameraWnd* self = this;
            if (member != this)
                member->m_pLeader.compare_exchange_strong(self, nullptr);
        }
    }
    if (CCameraWnd* leader = m_pLeader.exchange(nullptr)) {
        zk::SemaphoreGuard guard(leader->m_memberListSemaphore);
        std::erase(leader->m_members, this);
    }
    m_overlays.clear();
    // Taken out of the engine before it is released, so that a thread still holding the engine
    // finds null from then on and not a slot that may belong to another camera.
    CameraStatus* slot = m_engine->slot.exchange(nullptr);
    if (slot && !m_engine->console)
        ReleaseCameraSlot(*slot);
    // The engine may outlive this window, so its ring and queue must not keep pointing to it.
    m_engine->frameRing.m_pCamera = nullptr;
    m_engine->audioQueue.m_pCamera = nullptr;
}

// A value missing from the registry gets a default: the camera counts as enabled, PTZ and group
// leader as off, the position is 0, and the short name comes from the string table.
void CCameraWnd::ReadKeySettings()
{
    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath();
    m_pos = int(GetRegDword(root, key, QStringLiteral("pos"), 0));
    m_bPtzEnabled
        = GetRegDword(root, QStringLiteral("%1\\PTZ").arg(key), QStringLiteral("enabled"), 0) != 0;
    m_bEnabled = GetRegDword(root, key, QStringLiteral("enabled"), 1) != 0;
    m_engine->SetShortName(SanitizeShortName(
        GetRegString(root, key, QStringLiteral("shortname"), zk::LoadString(kDefaultShortNameId)),
        false));
    m_bGroupLeader = GetRegDword(root, key, QStringLiteral("groupleader"), 0) != 0;
}

bool CCameraWnd::IsSelected() const
{
    return Slot() && LoadShared(Slot()->selected) != 0;
}

// Acts only on a real change, so selecting a camera twice does not touch the live audio again.
// Without a slot the selection cannot be stored and the call does nothing.
void CCameraWnd::SetSelected(bool selected)
{
    CameraStatus* slot = Slot();
    if (!slot || (LoadShared(slot->selected) != 0) == selected)
        return;
    StoreShared(slot->selected, uint8_t(selected ? 1 : 0));
    // Live audio follows the selection with "autoaudio".
    FollowAutoAudio(selected);
}

// The start is delayed by 5 seconds and goes through OnTimer, which gives it up if a worker exists
// or the program is quitting by then.
void CCameraWnd::OnCreate()
{
    SetTimer(kStartTimerId, kStartDelayMs);
}

// Callers must have checked that m_worker is empty. The lambda holds its own share of the engine,
// so the thread does not depend on this window's lifetime.
void CCameraWnd::StartWorker()
{
    m_engine->workerStarted = false;
    m_worker = std::make_unique<zk::WorkerThread>(
        "camrestart", [engine = m_engine] { return CameraRestartThread(engine); });
    m_worker->Resume();
}

// Common path of all requests that take the camera down. It only signals and never waits for the
// threads, which keeps the calling thread responsive; the waiting is the worker's job.
void CCameraWnd::StopRequest(unsigned id)
{
    KillTimer(id);
    // A start still pending would otherwise bring the camera up behind the request's back.
    KillTimer(kStartTimerId);
    KillTimer(kDisplayTimerId);
    KillTimer(kConsoleErrorWatchTimerId);
    m_engine->QuitConnections();
    m_engine->run = false;
    m_engine->live = false;
    // The flags are lowered before the event and the wake-up below, or a woken thread would find
    // nothing changed and go back to waiting.
    m_engine->frameRing.m_bStop = true;
    // The camera thread's wait for a frame and the pacing thread's sleep end
    // at once.
    m_newDataEvent.Set();
    m_engine->WakeSleepers();
    StopLiveAudio();
    DropVideoClients();
    if (m_worker) {
        // The worker's own request decides what follows, unless it has
        // started the camera already: then this request stopped the fresh
        // start and is carried out once the worker has ended. A delete or
        // stop stays ahead of a restart.
        if (m_engine->workerStarted && !IsEndCode(m_deferredRequest))
            m_deferredRequest = id;
        return;
    }
    // The timer id itself is the request code that the worker and OnCompletion branch on.
    m_engine->stateCode = int(id);
    if (Slot() && !m_engine->console)
        StoreShared(Slot()->pendingRequest, int32_t(id));
    StartWorker();
}

void CCameraWnd::OnTimer(unsigned id)
{
    ICameraHost* host = CameraHost();
    switch (id) {
    case kStartTimerId:
        KillTimer(kStartTimerId);
        if (m_worker || m_engine->quitPending)
            return;
        m_engine->stateCode = 1;
        if (Slot() && !m_engine->console)
            StoreShared(Slot()->pendingRequest, int32_t(1));
        StartWorker();
        return;
    case kDisplayTimerId:
        // A source of type 0 whose capture thread is already running is restarted as a whole. In
        // other cases only the surface is created, and the timer keeps firing until that succeeds.
        if (m_engine->sourceType == 0 && m_engine->ThreadActive(kCapThread)) {
            KillTimer(kDisplayTimerId);
            m_engine->ArmTimer(kRestartTimerId, kRequestDelayMs);
        } else if (CreateDisplaySurface()) {
            KillTimer(kDisplayTimerId);
        }
        return;
    case kPtzTimerId:
        KillTimer(kPtzTimerId);
        if (m_engine->ptzAutoStop)
            m_engine->ptzAutoStop();
        return;
    case kCompletionTimerId:
        OnCompletion();
        return;
    case kRecordTimerId:
        KillTimer(id);
        ToggleRecording(false);
        return;
    case kRecStartTimerId:
    case kRecStopTimerId: {
        KillTimer(id);
        const bool recording = Slot() && LoadShared(Slot()->manualRecording) != 0;
        // ToggleRecording only flips the state, so it is called just when the wanted state differs
        // from the current one: a start while idle (true != false) or a stop while recording
        // (false != true). A start while already recording (true != true) does nothing.
        if ((id == kRecStartTimerId) != recording)
            ToggleRecording(false);
        return;
    }
    case kTriggerTimerId:
        KillTimer(id);
        m_engine->motionDetector.Trigger();
        return;
    case kLiveAudioTimerId:
        RetryLiveAudio();
        return;
    case kDeleteTimerId:
    case kStopTimerId:
    case kRestartTimerId:
    case kResetTimerId:
    case kRenameTimerId:
    case kConsoleRestartTimerId:
    case kAutoResetTimerId:
        StopRequest(id);
        return;
    case kConsoleErrorWatchTimerId:
        // The tile shows the owner's current reason; a cleared error
        // restarts the console's camera.
        if (Slot() && LoadShared(Slot()->errorCode) != 0) {
            if (m_view)
                m_view->Invalidate();
            return;
        }
        StopRequest(kConsoleRestartTimerId);
        return;
    case kBringToFrontTimerId: {
        KillTimer(id);
        if (host && host->StatusBlock())
            StoreShared(host->StatusBlock()->wakeRequest, uint32_t(1));
        const bool force = GetRegDword(CameraAppRoot(), QStringLiteral("Options"),
                               QStringLiteral("forceforeground"), 0)
            != 0;
        if (m_view)
            m_view->BringToFront(force);
        return;
    }
    case kTopmostTimerId:
        KillTimer(id);
        if (m_view)
            m_view->ResetTopmost();
        return;
    case kPtzPresetTimerId:
        KillTimer(id);
        OnDdePreset();
        return;
    default:
        return;
    }
}

void CCameraWnd::OnDdePreset()
{
    QString text
        = GetRegString(CameraAppRoot(), m_engine->KeyPath(), QStringLiteral("ddepreset"), QString());
    // A star after the first character makes the preset conditional: "3*" sends "3", but not while
    // motion is triggered. "3" is sent in either case, and a leading star, as in "*3", has no
    // effect and is sent along.
    const qsizetype star = text.indexOf(u'*');
    if (star >= 1) {
        text.truncate(star);
        if (m_engine->motionDetector.IsTriggered())
            return;
    }
    if (m_engine->ptzCommand)
        m_engine->ptzCommand(int(kPtzPresetCommand), text);
}

int CCameraWnd::OnCameraProperties(CameraSheetRequest& request)
{
    request.camera = this;
    request.keyName = Name();
    request.newName = Name();
    request.shortName = ShortName();
    request.otherCameras.clear();
    request.groups.clear();
    if (IMainFrame* frame = CameraMainFrame()) {
        const auto namesOf = [](const CCameraWnd* camera) {
            return CameraNames {camera->Name(), camera->ShortName()};
        };
        // If the camera list stays locked for the whole 5 seconds, the sheet is not opened and the
        // caller sees the same result as for Cancel.
        if (!SnapshotLayoutNames(frame->Layout(), this, namesOf, request, kSheetListWaitMs))
            return kSheetIdCancel;
    }
    return RunCameraSheet(request);
}

// Returns false only when the layout's list could not be locked in time, which tells the caller to
// try again. True means there is nothing left to do, also when there is no frame or the camera is
// not in the list; in those two cases the object is not deleted.
bool CCameraWnd::RemoveFromLayout()
{
    IMainFrame* frame = CameraMainFrame();
    if (!frame)
        return true;
    ILayoutWnd& layout = frame->Layout();
    {
        zk::SemaphoreGuard guard(layout.CameraListSemaphore(), kLayoutListWaitMs);
        if (!guard)
            return false;
        std::vector<CCameraWnd*>& cameras = layout.CameraList();
        auto it = std::find(cameras.rbegin(), cameras.rend(), this);
        if (it == cameras.rend())
            return true;
        // The view is destroyed only once the camera has been found with the list locked, so a
        // call that has to be retried leaves the tile intact.
        if (m_view)
            m_view->Destroy();
        cameras.erase(std::next(it).base());
    }
    // Done after the semaphore is released and the camera is out of the list, so the rebuilt
    // layout no longer counts it.
    layout.ScheduleGroupRebuild();
    layout.SendSize();
    // Deleted once this timer call has returned.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [this] { delete this; }, Qt::QueuedConnection);
    return true;
}

void CCameraWnd::OnCompletion()
{
    KillTimer(kCompletionTimerId);
    const unsigned deferred = std::exchange(m_deferredRequest, 0u);
    // Only the removal from the layout is still open here; the worker is joined and the settings
    // are deleted, so a retry must not run the steps below again.
    if (m_removalPending) {
        if (!RemoveFromLayout())
            m_engine->ArmTimer(kCompletionTimerId, kCompletionDelayMs);
        return;
    }
    if (m_worker) {
        if (!m_worker->Join(kWorkerJoinMs)) {
            // Put back because the exchange above emptied it; without this a request made during a
            // slow worker would be lost.
            m_deferredRequest = deferred;
            m_engine->ArmTimer(kCompletionTimerId, kCompletionDelayMs);
            return;
        }
        m_worker.reset();
    }
    ICameraHost* host = CameraHost();
    IMainFrame* frame = CameraMainFrame();
    // Read after the join, when the worker can no longer change it. A rename shows up as 776 here.
    const int code = m_engine->stateCode;
    // Remembered now because quitPending is cleared before the deferred request is considered at
    // the end.
    const bool quitting = m_engine->quitPending;
    // A delete asked for just before the program's end is still carried
    // out: whoever asked for it was told it would be.
    if (quitting && code == int(kDeleteTimerId))
        DeleteCameraSettings(Name(), ShortName());
    if (!m_engine->quitPending) {
        if (frame)
            frame->InvalidateStatusBar();
        switch (code) {
        case 1:
            if (frame)
                frame->Layout().ScheduleGroupRebuild();
            if (host && !host->ServiceMode()) {
                if (!m_bShownAlone && m_view)
                    m_view->TakeFocus();
                if (GetRegDword(CameraAppRoot(), m_engine->KeyPath(), QStringLiteral("spawn"), 0))
                    OnOpenInDesktopWindow();
            }
            break;
        case 665: {
            // The name is kept in a local because the console command needs it after the settings
            // are gone.
            const QString name = Name();
            DeleteCameraSettings(name, ShortName());
            if (m_engine->console)
                PostIfFits(QStringLiteral("delcam:%1").arg(name));
            if (frame) {
                std::vector<CCameraWnd*>& cameras = frame->Layout().CameraList();
                if (std::find(cameras.begin(), cameras.end(), this) != cameras.end()) {
                    // This path returns early and skips the common reset at the end, so the state
                    // code and the pending request are cleared here.
                    m_engine->stateCode = 0;
                    if (Slot() && !m_engine->console)
                        StoreShared(Slot()->pendingRequest, int32_t(0));
                    // Set before the first attempt, so that if the list is busy the next
                    // completion timer goes straight to the removal.
                    m_removalPending = true;
                    if (!RemoveFromLayout())
                        m_engine->ArmTimer(kCompletionTimerId, kCompletionDelayMs);
                    return;
                }
            }
            break;
        }
        case 776:
        case 777:
        case 779:
        case 780:
            // Codes 779 and 780 leave a lost signal marked as lost; only 776 and 777 clear it.
            if (code == 776 || code == 777)
                m_engine->signalLost = false;
            if (frame) {
                frame->Layout().ScheduleGroupRebuild();
                frame->Layout().UpdatePtzControls();
                if (code == 777
                    && GetRegDword(
                        CameraAppRoot(), QStringLiteral("Options"), QStringLiteral("hidedisabled"), 0))
                    frame->Layout().SendSize();
            }
            break;
        default:
            break;
        }
        CalcVideoRect();
        if (m_view)
            m_view->Invalidate();
    }
    m_engine->stateCode = 0;
    m_engine->quitPending = false;
    if (Slot() && !m_engine->console)
        StoreShared(Slot()->pendingRequest, int32_t(0));
    // Deferred requests go through the timer, so they take the normal StopRequest path with
    // m_worker empty. When quitting they are dropped.
    if (deferred != 0 && !quitting)
        m_engine->ArmTimer(deferred, kRequestDelayMs);
}

// Stays out of the way while a request is being carried out. For source type 2 an error in the
// slot is enough to restart. Otherwise the graph is tested by pausing and running it: a negative
// HRESULT from either call means failure, and Run is not tried once Pause has failed.
void CCameraWnd::CheckGraph()
{
    if (m_engine->stateCode != 0)
        return;
    const bool slotError = Slot() && LoadShared(Slot()->errorCode) != 0;
    bool failed = slotError && m_engine->sourceType == 2;
    if (!failed && m_pMediaControl)
        failed = m_pMediaControl->Pause() < 0 || m_pMediaControl->Run() < 0;
    if (failed)
        m_engine->ArmTimer(kRestartTimerId, kRequestDelayMs);
}

// The buffer must already have been sized, and the picture must match it byte for byte. A refused
// picture leaves the previous image and the ready flag unchanged.
bool CCameraWnd::CopyAlertImage(const uint8_t* pixels, size_t bytes)
{
    if (!pixels || m_alertImage.empty() || bytes != m_alertImage.size())
        return false;
    {
        std::lock_guard lock(m_alertImageMutex);
        std::memcpy(m_alertImage.data(), pixels, bytes);
    }
    // Raised only after the copy is complete, so the flag never announces a half-written first
    // image.
    m_alertImageReady = true;
    return true;
}
