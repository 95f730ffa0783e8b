/*
 * Carries out one parsed mailslot command. ExecuteCommand offers it first to ExecuteFrameVerb for
 * the window, server and list verbs, then tries the camera verbs, the clip file verbs and the
 * timer table in turn. Cameras are found through the layout window, and what is done to a single
 * one goes mostly through the installed camera dispatch. Code here that walks the camera or
 * connection list holds the layout's camera list semaphore, and gives up with a log line when it
 * cannot get it in time.
 */
#include "app/CommandVerbs.h"

#include "app/ClipCommandPaths.h"
#include "app/ClipsPaneAccess.h"
#include "app/ConnectionRecord.h"
#include "app/MessageLog.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "platform/sync/Sync.h"

#include <algorithm>
#include <vector>

namespace {

constexpr unsigned kSnapshotCommand = 58473;
constexpr unsigned kManualRecordCommand = 58500;
constexpr unsigned kDeleteTimer = 665;
constexpr unsigned kResetTimer = 777;
constexpr unsigned kRenameTimer = 778;
constexpr unsigned kAutoResetTimer = 780;
constexpr unsigned kFileRecycle = 32803;
constexpr unsigned kFileDestroy = 32804;
constexpr unsigned kFileStore = 32818;
// Counted in UTF-16 units: a name of 99 passes AddCamNameFault, one of 100 does not.
constexpr qsizetype kMaxCameraNameChars = 99;

void LogApp(const QString& text)
{
    LogMessage(QStringLiteral("App"), text, 1);
}

void LogBusy(const QString& verb)
{
    LogApp(QStringLiteral("Command \"%1\" dropped: the camera list stayed busy").arg(verb));
}

ILayoutWnd* LayoutOf(CZorvKelmApp& app)
{
    // The layout is reached through the main frame, so callers must handle null while there is no
    // frame.
    return app.m_pMainWnd ? &app.m_pMainWnd->Layout() : nullptr;
}

// "snap" and "video": the named camera is selected, then the layout runs
// its command on the selection.
void LayoutCommandOnCamera(CZorvKelmApp& app, const QString& name, unsigned id)
{
    ILayoutWnd* layout = LayoutOf(app);
    // A name without a match has to stop here, because the command takes no camera and would run
    // on whatever is selected.
    if (layout && layout->SelectCameraByName(name))
        layout->OnLayoutCommand(id);
}

void ArmCameraTimer(CZorvKelmApp& app, const QString& name, unsigned id, unsigned ms)
{
    ILayoutWnd* layout = LayoutOf(app);
    if (!layout || !app.m_cameraDispatch)
        return;
    // The camera only gets a timer here; the work tied to it starts when the timer fires, after
    // this command has returned.
    if (CCameraWnd* camera = layout->SelectCameraByName(name))
        app.m_cameraDispatch->ArmTimer(*camera, id, ms);
}

void Rename(CZorvKelmApp& app, const QString& argument)
{
    ILayoutWnd* layout = LayoutOf(app);
    if (!layout || !app.m_cameraDispatch)
        return;
    const RenameArgument names = ParseRenameArgument(argument);
    CCameraWnd* camera = layout->SelectCameraByName(names.oldName);
    if (!camera)
        return;
    // A camera key needs a name.
    if (names.newName.isEmpty()) {
        LogApp(QStringLiteral("Camera \"%1\" not renamed: no new name").arg(names.oldName));
        return;
    }
    // The new name must be in place before the timer that uses it is armed.
    app.m_cameraDispatch->SetNewName(*camera, names.newName);
    app.m_cameraDispatch->ArmTimer(*camera, kRenameTimer, 250);
}

void Server(CZorvKelmApp& app)
{
    app.StartWebServer();
    // The web server starts with or without a pane; the folders are read again only when one is
    // registered.
    if (IClipsPane* pane = GetClipsPane())
        pane->ReloadFolders();
}

void MessageList(CZorvKelmApp& app)
{
    // Tested before the log is copied, so a request that meets a busy pipe costs no copy. It is
    // dropped without a log line.
    if (app.m_statusPipes.Busy(kMessageListPipeName))
        return;
    const std::vector<LogRecord> records = CopyLogRecords();
    // The records go out as raw memory, so a change to LogRecord changes what the pipe's reader
    // receives. The byte array makes its own copy and does not depend on the vector.
    QByteArray bytes(reinterpret_cast<const char*>(records.data()),
        qsizetype(records.size() * sizeof(LogRecord)));
    app.m_statusPipes.Serve(kMessageListPipeName, std::move(bytes));
}

void ConnectionList(CZorvKelmApp& app)
{
    ILayoutWnd* layout = LayoutOf(app);
    if (app.m_statusPipes.Busy(kConnectionListPipeName))
        return;
    std::vector<ConnectionRecord> records;
    if (layout) {
        // The semaphore is held while the connections are turned into plain records, and its scope
        // ends before Serve, so the list is not locked while the pipe is served.
        zk::SemaphoreGuard guard(layout->CameraListSemaphore(), kDispatchWaitMs);
        if (!guard) {
            LogBusy(QStringLiteral("clist"));
            return;
        }
        if (app.m_connectionFacts) {
            for (const CRemoteConnection* connection : layout->ConnectionList()) {
                if (connection)
                    records.push_back(MakeConnectionRecord(app.m_connectionFacts(*connection)));
            }
        }
    }
    // Added even when there is no layout or no connection: three connections give four records,
    // none gives one.
    records.push_back(ClosingConnectionRecord());
    app.m_statusPipes.Serve(kConnectionListPipeName, RecordBytes(records.data(), records.size()));
}

void AddCamera(CZorvKelmApp& app, const QString& name)
{
    ILayoutWnd* layout = LayoutOf(app);
    if (!layout || !app.m_cameraDispatch)
        return;
    // The name is judged by its text alone, so a bad one is refused before the semaphore is taken.
    if (const std::optional<QString> fault = AddCamNameFault(name)) {
        LogApp(QStringLiteral("Camera \"%1\" not added: %2").arg(name, *fault));
        return;
    }
    ICameraDispatch& dispatch = *app.m_cameraDispatch;
    {
        // One hold covers the duplicate test, the count test and the insertion. Releasing it in
        // between would let another holder change the list after it was checked, and a name could
        // then appear twice.
        zk::SemaphoreGuard guard(layout->CameraListSemaphore(), kDispatchWaitMs);
        if (!guard) {
            LogBusy(QStringLiteral("addcam"));
            return;
        }
        std::vector<CCameraWnd*>& cameras = layout->CameraList();
        const bool listed = std::any_of(cameras.begin(), cameras.end(), [&](CCameraWnd* c) {
            return c && dispatch.Name(*c).compare(name, Qt::CaseInsensitive) == 0;
        });
        if (listed) {
            LogApp(QStringLiteral("Camera \"%1\" not added: the name is taken").arg(name));
            return;
        }
        if (cameras.size() >= size_t(kCameraSlotCount)) {
            LogApp(QStringLiteral("Camera \"%1\" not added: there are %2 cameras already")
                       .arg(name)
                       .arg(kCameraSlotCount));
            return;
        }
        CCameraWnd* camera = dispatch.CreateCamera(name);
        if (!camera)
            return;
        // CreateCamera puts the window in no list, so this insertion is what makes it part of the
        // layout. It goes to the front and moves the other cameras up one place.
        cameras.insert(cameras.begin(), camera);
    }
    // Both calls come after the guard's scope has ended, so layout code that takes the semaphore
    // does not meet it held from here.
    layout->ScheduleGroupRebuild();
    layout->SendSize();
}

void LiveAudio(CZorvKelmApp& app, const CameraCommand& command)
{
    ILayoutWnd* layout = LayoutOf(app);
    if (!layout || !app.m_cameraDispatch)
        return;
    CCameraWnd* found = nullptr;
    {
        zk::SemaphoreGuard guard(layout->CameraListSemaphore(), kDispatchWaitMs);
        if (!guard) {
            LogBusy(QStringLiteral("audio"));
            return;
        }
        // The list is searched directly, which leaves the selection alone, whereas Ptz selects the
        // camera it commands. Null entries are skipped and the first match wins.
        for (CCameraWnd* camera : layout->CameraList()) {
            if (camera
                && app.m_cameraDispatch->Name(*camera).compare(command.camera, Qt::CaseInsensitive)
                    == 0) {
                found = camera;
                break;
            }
        }
    }
    // Only this thread deletes cameras, so the one found stays.
    if (found)
        app.m_cameraDispatch->OnCommand(*found, unsigned(command.id));
}

void Ptz(CZorvKelmApp& app, const CameraCommand& command)
{
    ILayoutWnd* layout = LayoutOf(app);
    if (!layout || !app.m_cameraDispatch)
        return;
    CCameraWnd* camera = layout->SelectCameraByName(command.camera);
    if (!camera)
        return;
    // CameraCommandOf has already sorted the ids: a preset such as 58725 arrives as a window
    // command without text, any other id as a PTZ command with its text.
    if (command.kind == CameraCommand::Kind::Window)
        app.m_cameraDispatch->OnCommand(*camera, unsigned(command.id));
    else
        app.m_cameraDispatch->PtzCommand(*camera, command.id, command.text);
}

void ClipFileCommand(const QString& verb, const QString& path, unsigned id)
{
    // Any answer but Accepted refuses the command, including Missing, so a clip that is already
    // gone is logged and not queued. The folders are looked up for each command.
    if (CheckClipCommandPath(path, {NewClipsFolder(), StorageClipsFolder()})
        != ClipPathCheck::Accepted) {
        LogApp(QStringLiteral("Command \"%1\" refused: \"%2\" is no clip file of the clip folders")
                   .arg(verb.toLower(), path));
        return;
    }
    if (IClipsPane* pane = GetClipsPane())
        pane->QueueFileCommand(path, id);
}

std::optional<unsigned> ClipFileCommandId(const QString& verb)
{
    // The three file verbs ignore case, unlike the other verbs, which are compared exactly:
    // "Recycle" is carried out, while "Snap" matches nothing and is ignored.
    if (verb.compare(u"recycle", Qt::CaseInsensitive) == 0)
        return kFileRecycle;
    if (verb.compare(u"destroy", Qt::CaseInsensitive) == 0)
        return kFileDestroy;
    if (verb.compare(u"store", Qt::CaseInsensitive) == 0)
        return kFileStore;
    return std::nullopt;
}

// A verb whose whole effect is to arm timer `id` for `ms` milliseconds on the camera named by the
// argument. The table is searched last, so a row whose verb is handled earlier would never be
// reached.
struct TimerVerb {
    const char16_t* verb;
    unsigned id;
    unsigned ms;
};
constexpr TimerVerb kTimerVerbs[] = {
    {u"areset", kAutoResetTimer, 50},
    {u"reset", kResetTimer, 250},
    {u"delcam", kDeleteTimer, 50},
};

// The verbs with no camera list or file behind them. False when `verb` is
// none of them.
bool ExecuteFrameVerb(CZorvKelmApp& app, const MailslotCommand& command)
{
    const QString& verb = command.verb;
    IMainFrame* frame = app.m_pMainWnd;
    if (verb == u"restore") {
        // True means that the verb was recognised, not that something was done: in service mode or
        // without a frame, "restore" ends here and ExecuteCommand looks no further.
        if (app.serviceMode || !frame)
            return true;
        frame->RestoreAndActivate();
        if (!command.argument.isEmpty())
            frame->ShowViewer(command.argument);
    } else if (verb == u"close") {
        app.RequestClose();
    } else if (verb == u"hide" || verb == u"show") {
        if (frame && verb == u"hide")
            frame->HideWindow();
        else if (frame)
            frame->ShowWindow();
    } else if (verb == u"sortcams") {
        if (frame)
            frame->Layout().SendSize();
    } else if (verb == u"server") {
        Server(app);
    } else if (verb == u"mlist") {
        MessageList(app);
    } else if (verb == u"clist") {
        ConnectionList(app);
    } else if (verb == u"mreset") {
        ClearLog();
    } else {
        return false;
    }
    return true;
}

} // namespace

RenameArgument ParseRenameArgument(const QString& argument)
{
    const qsizetype tilde = argument.indexOf(u'~');
    // Without a tilde, or with one in first place, the whole argument counts as the old name and
    // the new name is empty, which Rename refuses. Only the first tilde splits: "a~b~c" gives "a"
    // and "b~c".
    if (tilde <= 0)
        return {argument, QString()};
    return {argument.left(tilde), argument.mid(tilde + 1)};
}

std::optional<QString> AddCamNameFault(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("no name");
    if (name.size() > kMaxCameraNameChars)
        return QStringLiteral("the name is longer than %1 characters").arg(kMaxCameraNameChars);
    for (QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("the name holds control characters");
        // The name becomes the last part of the key "Cameras\" and name, where a backslash would
        // start a further subkey.
        if (c == u'\\')
            return QStringLiteral("the name holds \"\\\"");
    }
    return std::nullopt;
}

void ExecuteCommand(CZorvKelmApp& app, const MailslotCommand& command)
{
    const QString& verb = command.verb;
    const QString& argument = command.argument;
    if (ExecuteFrameVerb(app, command))
        return;
    if (verb == u"snap") {
        LayoutCommandOnCamera(app, argument, kSnapshotCommand);
    } else if (verb == u"video") {
        LayoutCommandOnCamera(app, argument, kManualRecordCommand);
    } else if (verb == u"rename") {
        Rename(app, argument);
    } else if (verb == u"addcam") {
        AddCamera(app, argument);
    } else if (std::optional<CameraCommand> camera = CameraCommandOf(command)) {
        // CameraCommandOf answers for "audio" and "ptz" only, so the other branch is "ptz".
        if (verb == u"audio")
            LiveAudio(app, *camera);
        else
            Ptz(app, *camera);
    } else if (std::optional<unsigned> id = ClipFileCommandId(verb)) {
        ClipFileCommand(verb, argument, *id);
    } else {
        for (const TimerVerb& timer : kTimerVerbs) {
            if (verb == timer.verb) {
                ArmCameraTimer(app, argument, timer.id, timer.ms);
                break;
            }
        }
    }
    // A verb that matches none is ignored.
}
