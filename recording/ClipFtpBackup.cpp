/*
 * Sends queued clips to an FTP server, one per turn. Thread naps, closes a login left open and
 * calls RunTurn, which takes a clip, reads settings and profile, connects and hands over to
 * Upload. Upload polls the transfer through WaitForUpload and finishes in Succeeded or Failed; the
 * number passed back up to Thread is the extra pause before the next turn. m_threadsRun is the
 * stop signal shared with other threads, and m_napMutex with m_napCv lets a stop or a session
 * status change cut a nap short.
 */
#include "recording/ClipFtpBackup.h"

#include "app/Base64.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/Paths.h"
#include "recording/RecordingHost.h"
#include "res/strings/StringTable.h"

#include <algorithm>

using zk::LONG;

namespace {

// "Web backup", "FTP PutFile: %d", "FTP Connect: %d"
constexpr unsigned kIdsWebBackup = 58683;
constexpr unsigned kIdsPutFile = 58610;
constexpr unsigned kIdsConnect = 58611;
// The reply text in a log line is cut to this many characters.
constexpr int kLoggedReplyChars = 250;

const QString kClips = QStringLiteral("clips");

// The resource texts carry a printf-style "%d", which QString::arg does not know, so the number
// goes in by plain replacement.
QString FormatNumber(unsigned id, LONG value)
{
    return zk::LoadString(id).replace(QLatin1String("%d"), QString::number(value));
}

void SetStatusBlockRunning(bool running)
{
    IRecordingHost* host = RecordingHost();
    if (!host)
        return;
    if (SharedStatusBlock* status = host->StatusBlock())
        StoreShared(status->ftpBackupRunning, uint8_t(running ? 1 : 0));
    host->InvalidateStatusBar();
}

} // namespace

FtpBackupSettings FtpBackupSettings::Read()
{
    FtpBackupSettings s;
    s.ftpDelete = GetRegDword(kRegistryRoot, kClips, QStringLiteral("ftpdelete"), 0);
    s.server = GetRegString(kRegistryRoot, kClips, QStringLiteral("ftpserver"), QString());
    s.folder = GetRegString(kRegistryRoot, kClips, QStringLiteral("ftpfolder"), QString());
    return s;
}

std::optional<FtpServerProfile> FtpServerProfile::Read(const QString& name)
{
    // A backslash separates registry key levels, so "a\b" would address a key below another
    // profile.
    if (name.contains(u'\\'))
        return std::nullopt;
    const QString key = QStringLiteral("server\\ftp\\") + name;
    // Opened just to test that the key exists: a missing profile would otherwise come back filled
    // with the fallbacks below.
    if (!zk::UniqueHKEY(OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly)))
        return std::nullopt;
    const auto text = [&key](const char* value, const QString& fallback) {
        return GetRegString(
            kRegistryRoot, key, QLatin1String(value), fallback, KeyOpen::ExistingOnly);
    };
    const auto dword = [&key](const char* value, zk::DWORD fallback) {
        return GetRegDword(
            kRegistryRoot, key, QLatin1String(value), fallback, KeyOpen::ExistingOnly);
    };
    FtpServerProfile p;
    p.server = text("server", QString());
    p.user = text("user", QString());
    p.password = text("password", QString());
    Base64Decode(p.password);
    p.folder = text("folder", p.folder);
    p.passive = dword("passive", 1) != 0;
    p.tempFiles = dword("tempfiles", 1) != 0;
    return p;
}

namespace zk::ftpbackup {

// "cam" with the profile folder "/web" gives "/web/cam", while "/cam" stays as it is. An empty
// setting gives an empty folder, which RemotePath turns into the bare file name.
QString BackupFolder(const QString& ftpFolder, const QString& profileFolder)
{
    const QString folder = ftpFolder.trimmed();
    if (folder.isEmpty() || folder.startsWith(u'/'))
        return folder;
    // "/web" and "/web/" both mean the folder web.
    if (profileFolder.isEmpty() || profileFolder.endsWith(u'/'))
        return profileFolder + folder;
    return profileFolder + u'/' + folder;
}

QString RemotePath(const QString& clipPath, const QString& folder)
{
    const QString name = clipPath.mid(clipPath.lastIndexOf(u'/') + 1);
    qsizetype start = 0;
    while (start < folder.size() && folder[start].isSpace())
        ++start;
    return start < folder.size() ? folder + u'/' + name : name;
}

std::optional<uint32_t> AfterUploadCommand(
    uint32_t ftpDelete, bool inStorageFolder, uint32_t clipAttributes)
{
    // The read-only attribute holds back recycling and destroying, but not storing.
    const bool readOnly = clipAttributes & FILE_ATTRIBUTE_READONLY;
    switch (ftpDelete) {
    case 1:
        return inStorageFolder ? std::nullopt : std::optional<uint32_t>(ID_CLIP_STORE);
    case 2:
        return readOnly ? std::nullopt : std::optional<uint32_t>(ID_CLIP_RECYCLE);
    case 3:
        return readOnly ? std::nullopt : std::optional<uint32_t>(ID_CLIP_DESTROY);
    default:
        return std::nullopt;
    }
}

QString ErrorText(Stage stage, LONG error, LONG responseCode, const QString& responseText)
{
    // The server's own reply explains this error, whatever the stage. Its text is inserted last,
    // so a "%1" inside it is not taken for a placeholder.
    if (error == ERROR_INTERNET_EXTENDED_ERROR) {
        return QStringLiteral("FTP 12003: %1, %2")
            .arg(responseCode)
            .arg(responseText.left(kLoggedReplyChars));
    }
    switch (stage) {
    case Stage::Connect:
        return FormatNumber(kIdsConnect, error);
    case Stage::Start:
        return FormatNumber(kIdsPutFile, error);
    case Stage::Send:
        break;
    }
    return QStringLiteral("FTP send error: %1").arg(error);
}

QString StallText(uint64_t sent, uint64_t length, uint32_t ms)
{
    return QStringLiteral("FTP send error: no progress for %1 s, %2 of %3 bytes sent")
        .arg(ms / 1000.0)
        .arg(sent)
        .arg(length);
}

QString ServerName(const QString& host, uint16_t port)
{
    const QString name = host.trimmed();
    // Brackets keep the colons of an IPv6 address apart from the port's: "::1" with port 21 gives
    // "[::1]:21".
    return (name.contains(u':') ? u'[' + name + u']' : name) + u':' + QString::number(port);
}

uint32_t RetryPause(int failures)
{
    // Failures 1, 2 and 3 give 5, 10 and 20 s; the seventh reaches 320 s and is cut to 300 s. The
    // loop ends once the limit is reached, so a long run of failures cannot overflow the pause.
    uint32_t pause = CClipFtpBackup::kErrorPauseMs;
    for (int i = 1; i < failures && pause < CClipFtpBackup::kMaxErrorPauseMs; ++i)
        pause *= 2;
    return std::min(pause, CClipFtpBackup::kMaxErrorPauseMs);
}

} // namespace zk::ftpbackup

using namespace zk::ftpbackup;

CClipFtpBackup::CClipFtpBackup(ClipFtpBackupServices services, Threads threads)
    : m_services(std::move(services))
    , m_session(m_services.limits)
{
    if (!m_services.log) {
        m_services.log = [](const QString& text, int level) {
            LogMessage(zk::LoadString(kIdsWebBackup), text, level);
        };
    }
    if (!m_services.setRunning)
        m_services.setRunning = SetStatusBlockRunning;
    // Taking the lock keeps the notification from falling between a napping thread's test of its
    // condition and its going to sleep, where it would be lost.
    m_session.SetStatusListener([this] {
        std::lock_guard lock(m_napMutex);
        m_napCv.notify_all();
    });
    if (threads == Threads::Start) {
        // Set before the thread starts, or ThreadStopped could take a thread that has not got
        // going yet for one that has ended.
        m_running = true;
        m_thread = std::thread([this] { Thread(); });
    }
}

CClipFtpBackup::~CClipFtpBackup()
{
    StopThread();
    if (m_thread.joinable())
        m_thread.join();
}

// Stopping is final, as nothing here sets m_threadsRun again. This does not wait for the thread;
// the destructor and ThreadStopped join it.
void CClipFtpBackup::StopThread()
{
    {
        std::lock_guard lock(m_napMutex);
        m_threadsRun = false;
    }
    m_napCv.notify_all();
    // A connect or a wait for a reply of a silent server ends too.
    m_session.Halt();
}

bool CClipFtpBackup::ThreadStopped()
{
    if (m_running.load())
        return false;
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

// Sleeps up to `ms`, less on a stop or when `done` turns true, so callers test m_threadsRun
// afterwards.
void CClipFtpBackup::Nap(zk::Clock& clock, uint32_t ms, const std::function<bool()>& done)
{
    std::unique_lock lock(m_napMutex);
    clock.WaitFor(
        lock, m_napCv, ms, [this, &done] { return !m_threadsRun.load() || (done && done()); });
}

void CClipFtpBackup::Thread()
{
    zk::Clock& clock = *m_services.clock;
    while (m_threadsRun) {
        Nap(clock, kTurnPauseMs);
        if (!m_threadsRun)
            break;
        // A successful upload leaves its login open over the pause; RunTurn connects anew with the
        // profile it reads for its own clip.
        if (m_session.Connected())
            m_session.Disconnect();
        // After a first failure this adds 5 s to the 2 s that open the next turn.
        Nap(clock, RunTurn(clock));
    }
    m_session.Disconnect();
    m_running = false;
}

uint32_t CClipFtpBackup::RunTurn(zk::Clock& clock)
{
    CClipStorage* storage = m_services.storage;
    // The early returns below with 0 pass the clip over without counting a failure or adding a
    // pause.
    const std::optional<QString> path = storage ? storage->TakeFtpBackup() : std::nullopt;
    if (!path)
        return 0;
    const std::optional<uint32_t> attributes = zk::GetClipAttributes(*path);
    if (!attributes || !(*attributes & zk::FILE_ATTRIBUTE_ARCHIVE))
        return 0;
    const FtpBackupSettings settings = m_services.settings();
    if (settings.server.isEmpty())
        return 0;
    const std::optional<FtpServerProfile> profile = m_services.profile(settings.server);
    if (!profile)
        return 0;
    const QString folder = BackupFolder(settings.folder, profile->folder);
    m_server = ServerName(profile->server, m_services.limits.port);
    if (const LONG error = m_session.Connect(profile->server, profile->user, profile->password,
            profile->passive, profile->tempFiles))
        return Failed(Stage::Connect, error);
    // Forgetting the text after a login lets the same connect failure be logged again later.
    m_loggedConnectFailure.clear();
    m_services.setRunning(true);
    const uint32_t pause = Upload(clock, *path, folder, settings);
    m_services.setRunning(false);
    return pause;
}

uint32_t CClipFtpBackup::Upload(
    zk::Clock& clock, const QString& path, const QString& folder, const FtpBackupSettings& settings)
{
    const LONG error = m_session.StartUpload(RemotePath(path, folder), path);
    if (error == kFtpLocalFileRefused)
        return 0;
    if (error) {
        // Failed reads the session's last reply for its text, so it runs before Disconnect.
        const uint32_t pause = Failed(Stage::Start, error);
        m_session.Disconnect();
        return pause;
    }
    const uint64_t length = m_session.FileLength();
    const UploadEnd end = WaitForUpload(clock);
    if (end == UploadEnd::Stalled) {
        // By default 300 checks of 100 ms, logged as 30 s. WaitForUpload has already disconnected.
        const uint32_t ms = uint32_t(m_services.stallChecks) * kCheckMs;
        return Failed(Stage::Send, StallText(m_session.BytesSent(), length, ms));
    }
    m_session.StopUpload();
    // 0 means still running, 1 uploaded, anything else is an error code. A stopped upload comes
    // here too; unless it reads 1, Failed sees the cleared m_threadsRun and returns 0.
    const LONG status = m_session.Status();
    if (status == 1) {
        Succeeded(path, settings.ftpDelete);
        return 0;
    }
    const uint32_t pause = Failed(Stage::Send, status);
    m_session.Disconnect();
    return pause;
}

CClipFtpBackup::UploadEnd CClipFtpBackup::WaitForUpload(zk::Clock& clock)
{
    // `stall` counts the naps since the last progress; with a limit of 300 the upload is cancelled
    // after the 301st.
    uint64_t last = 0;
    int stall = 0;
    while (m_session.Status() == 0) {
        // Progress is what went out to the server; once all of it did, the
        // session's own limits bound the wait for the server's replies.
        const uint64_t sent = m_session.BytesSent();
        if (sent > last || sent >= m_session.FileLength()) {
            last = sent;
            stall = 0;
        }
        const bool stalled = stall > m_services.stallChecks;
        if (!m_threadsRun || stalled) {
            m_session.Disconnect(); // cancels the upload
            // When a stop and a stall coincide the stop wins, so no failure is logged.
            return stalled && m_threadsRun ? UploadEnd::Stalled : UploadEnd::Stopped;
        }
        Nap(clock, kCheckMs, [this] { return m_session.Status() != 0; });
        ++stall;
    }
    return UploadEnd::Ended;
}

void CClipFtpBackup::Succeeded(const QString& path, uint32_t ftpDelete)
{
    // Read again, since the attributes may have changed while the upload ran.
    const uint32_t attributes = zk::GetClipAttributes(path).value_or(zk::FILE_ATTRIBUTE_NORMAL);
    const uint32_t cleared = attributes & ~zk::FILE_ATTRIBUTE_ARCHIVE;
    zk::SetClipAttributes(path, cleared ? cleared : zk::FILE_ATTRIBUTE_NORMAL);
    // The added "/" keeps "/store2/a.avi" from matching "/store"; with an empty storage folder it
    // would match any absolute path, hence the first test.
    const QString storage = m_services.storage->Folders().storageFolder;
    const bool inStorage = !storage.isEmpty()
        && (path.startsWith(storage + u'/', Qt::CaseInsensitive)
            || zk::IsInsideFolder(path, storage));
    if (const std::optional<uint32_t> command
        = AfterUploadCommand(ftpDelete, inStorage, attributes))
        m_services.storage->QueueFileCommand(path, *command);
    m_failures = 0;
}

uint32_t CClipFtpBackup::Failed(Stage stage, LONG error)
{
    return Failed(
        stage, ErrorText(stage, error, m_session.ResponseCode(), m_session.ResponseText()));
}

uint32_t CClipFtpBackup::Failed(Stage stage, const QString& reason)
{
    // A stop ends what runs; that is no failure.
    if (!m_threadsRun)
        return 0;
    // Counted even when the log line below is suppressed, so a repeating connect failure still
    // lengthens the pauses.
    ++m_failures;
    const QString text = reason + QStringLiteral(", server ") + m_server;
    if (stage != Stage::Connect)
        m_services.log(text, 1);
    else if (text != m_loggedConnectFailure) {
        m_services.log(text, 1);
        m_loggedConnectFailure = text;
    }
    return RetryPause(m_failures);
}
