#include "remote/WebConnection.h"

#include "platform/registry/Registry.h"
#include "remote/ClipRoutes.h"
#include "remote/LiveRoutes.h"
#include "remote/LiveStream.h"
#include "camera/CameraWnd.h"
#include "remote/PageRoutes.h"
#include "remote/PageRules.h"
#include "remote/RemoteConnection.h"
#include "remote/RemoteHost.h"

#include "platform/paths/Paths.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "app/ClipsPaneAccess.h"
#include "app/MainFrameAccess.h"
#include "app/SharedStatusBlock.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/registry/RegistryStamp.h"
#include "res/strings/StringTable.h"

#include <QFileInfo>
#include <QMimeDatabase>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <QFile>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>

namespace zk::web {

namespace {

constexpr long kSelectAll = zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE; // 0x23

std::mutex g_refillMutex;
std::map<int, CWebConnection::StreamRefill>& Refills()
{
    static std::map<int, CWebConnection::StreamRefill> refills;
    return refills;
}

// The stored settings every request looks at, read again only when the
// store has changed since this thread last read them.
bool AuthenticationOn()
{
    thread_local zk::StampedValue<bool> on;
    return on.Get([] {
        return GetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 0,
                   KeyOpen::ExistingOnly)
            != 0;
    });
}

QString StoredClipsRoot()
{
    // "c:\ZorvKelm\Storage"
    constexpr unsigned kIdsDefaultArchivePath = 58644;
    thread_local zk::StampedValue<QString> folder;
    return folder.Get([] {
        return zk::MapWindowsPath(GetRegString(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("archive"),
            zk::LoadString(kIdsDefaultArchivePath)));
    });
}

} // namespace

QString ClipsRoot()
{
    thread_local zk::StampedValue<QString> folder;
    return folder.Get([] { return NewClipsFolder(); });
}

QByteArray StatusText(int code)
{
    switch (code) {
    case 200: return "200 OK";
    case 206: return "206 OK";
    case 302: return "302 Redirection";
    case 304: return "304 Not Modified";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 416: return "416 Range Not Satisfiable";
    case 429: return "429 Too Many Requests";
    case 501: return "501 Not Implemented";
    case 503: return "503 Service Unavailable";
    case 505: return "505 HTTP Version Not Supported";
    default: return QByteArray::number(code);
    }
}

QByteArray ContentTypeFor(const QString& path)
{
    static const std::map<QString, QByteArray> kTable = {
        {QStringLiteral("htm"), "text/html"},
        {QStringLiteral("html"), "text/html"},
        {QStringLiteral("txt"), "text/plain"},
        {QStringLiteral("css"), "text/css"},
        {QStringLiteral("js"), "application/x-javascript"},
        {QStringLiteral("xml"), "text/xml"},
        {QStringLiteral("jpg"), "image/jpeg"},
        {QStringLiteral("jpeg"), "image/jpeg"},
        {QStringLiteral("gif"), "image/gif"},
        {QStringLiteral("png"), "image/png"},
        {QStringLiteral("bmp"), "image/bmp"},
        {QStringLiteral("ico"), "image/x-icon"},
        {QStringLiteral("ts"), "video/MP2T"},
        {QStringLiteral("m3u8"), "application/x-mpegURL"},
        {QStringLiteral("mp4"), "video/mp4"},
        {QStringLiteral("avi"), "video/avi"},
        {QStringLiteral("wmv"), "video/x-ms-wmv"},
        {QStringLiteral("asf"), "video/x-ms-asf"},
        {QStringLiteral("wav"), "audio/wav"},
        {QStringLiteral("mp3"), "audio/mpeg"},
        {QStringLiteral("zip"), "application/x-zip-compressed"},
        {QStringLiteral("jar"), "application/java-archive"},
        {QStringLiteral("class"), "application/java"},
    };
    const qsizetype dot = path.lastIndexOf(u'.');
    const qsizetype slash = path.lastIndexOf(u'/');
    if (dot < 0 || dot < slash)
        return {};
    const QString extension = path.mid(dot + 1).toLower();
    if (const auto it = kTable.find(extension); it != kTable.end())
        return it->second;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return {};
    return type.name().toUtf8();
}

CWebConnection::CWebConnection(std::shared_ptr<const ServerSettings> settings, zk::Clock& clock)
    : zk::AsyncSocket(clock)
    , m_settings(std::move(settings))
    , m_clock(clock)
{
}

CWebConnection::~CWebConnection()
{
    // The clip's stream thread ends (or is left detached with what it
    // uses), then the connection leaves the camera's lists before anything
    // of it goes.
    m_clip.reset();
    m_live.reset();
    CloseFile();
}

void CWebConnection::SetClipPlayback(std::unique_ptr<CClipPlayback> playback)
{
    m_clip = std::move(playback);
}

std::optional<CWebConnection::MappedUrl> CWebConnection::MapUrl(const QString& url) const
{
    if (url.contains(QStringLiteral("..")))
        return std::nullopt;
    QString folder = m_settings->webRoot;
    QString prefix;
    QString rest = url;
    if (url.startsWith(QStringLiteral("/clips/"), Qt::CaseInsensitive)) {
        folder = ClipsRoot();
        prefix = QStringLiteral("/clips");
        rest = url.mid(6);
    } else if (url.startsWith(QStringLiteral("/stored/"), Qt::CaseInsensitive)) {
        folder = StoredClipsRoot();
        prefix = QStringLiteral("/stored");
        rest = url.mid(7);
    }
    while (rest.startsWith(u'/') || rest.startsWith(u'\\'))
        rest.remove(0, 1);
    MappedUrl mapped;
    mapped.folder = zk::CanonicalPath(folder);
    mapped.prefix = prefix;
    if (mapped.folder.isEmpty())
        return std::nullopt;
    if (rest.isEmpty()) {
        mapped.path = mapped.folder;
        return mapped;
    }
    std::optional<QString> path = zk::PathInsideCanonicalFolder(mapped.folder, rest);
    if (!path)
        return std::nullopt;
    mapped.path = std::move(*path);
    return mapped;
}

std::optional<QString> CWebConnection::MapUrlToPath(const QString& url) const
{
    std::optional<MappedUrl> mapped = MapUrl(url);
    if (!mapped || mapped->path == mapped->folder)
        return std::nullopt;
    return std::move(mapped->path);
}

QString CWebConnection::PathToUrl(const QString& path, const MappedUrl& root) const
{
    return zk::web::PathToUrl(path, root.folder, root.prefix, m_host, m_portSuffix);
}

void CWebConnection::WriteJpegHead(int64_t length)
{
    WriteStatus(200);
    WriteHeader("Last-Modified", FormatHttpDate(std::time(nullptr)));
    WriteContentLength(length);
    WriteHeader("Connection", "close");
    WriteHeader("Content-Type", "image/jpeg");
    WriteHeader("Cache-Control", "no-cache");
    WriteHeader("Pragma", "no-cache");
    AppendText("\r\n");
}

CLiveClient& CWebConnection::Live()
{
    if (!m_live)
        m_live = std::make_unique<CLiveClient>(*this, m_clock);
    return *m_live;
}

bool CWebConnection::PeerLeft()
{
    if (m_closed.load())
        return true;
    // A peer that only shut its sending side may still read a finite answer.
    // The end of the stream is read again after a reset was reported once.
    char c;
    const ssize_t n = ::recv(Handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return EndlessAnswer();
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void CWebConnection::HeadTimeOutEnded()
{
    if (m_onDueChanged)
        m_onDueChanged();
}

bool CWebConnection::EndlessAnswer() const
{
    return IsEndlessStream(m_streamType);
}

void CWebConnection::PeerFinished()
{
    m_peerFinished = true;
    // A stream would go on for no one: its client's end is the stream's.
    if (m_draining || EndlessAnswer())
        MarkClosed();
}

void CWebConnection::SetResponseStream(QByteArray stream)
{
    m_responseStream = std::move(stream);
    m_streamKeep.reset();
    m_streamPos = 0;
    m_hasStream = true;
}

void CWebConnection::SetResponseStream(const char* bytes, qsizetype size, std::shared_ptr<const void> keep)
{
    m_responseStream = QByteArray::fromRawData(bytes, size);
    m_streamKeep = std::move(keep);
    m_streamPos = 0;
    m_hasStream = true;
}

void CWebConnection::SetStreamRefill(int streamType, StreamRefill refill)
{
    std::lock_guard lock(g_refillMutex);
    Refills()[streamType] = std::move(refill);
}

void CWebConnection::Start(uint32_t peerAddress)
{
    m_peerAddress = peerAddress;
    m_acceptedMs = m_clock.NowMs();
    if (m_settings->port != 80)
        m_portSuffix = QStringLiteral(":%1").arg(m_settings->port);
    m_host = m_settings->serverAddress;
    AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
}

void CWebConnection::MarkClosed()
{
    m_closed = true;
    if (m_live)
        m_live->Close();
    if (m_onClosed)
        m_onClosed();
}

void CWebConnection::ShutDownBoth()
{
    ShutDown(2);
    MarkClosed();
}

void CWebConnection::Abort()
{
    m_aborted = true;
    // The owner shuts the socket down; Check sees the flag as well.
    GetPoster().Post([this] {
        CloseFile();
        m_hasStream = false;
        ShutDownBoth();
    });
}

void CWebConnection::Check()
{
    const uint64_t now = m_clock.NowMs();
    if (m_aborted.load() && !m_closed.load())
        ShutDownBoth();
    // A stream of a camera that is no longer active ends.
    if (m_live && !m_live->CameraActive() && !m_closed.load())
        ShutDownBoth();
    if (!m_headDone && now - m_acceptedMs >= kHeadTimeoutMs)
        ShutDownBoth(); // no answer for a head that never ends
    if (m_draining && now >= m_drainUntilMs)
        MarkClosed();
    if (m_adminDueMs != 0 && now >= m_adminDueMs && !m_closed.load())
        FinishAdmin();
}

uint64_t CWebConnection::NextDueMs() const
{
    uint64_t due = UINT64_MAX;
    if (m_closed.load())
        return due;
    if (!m_headDone)
        due = m_acceptedMs + kHeadTimeoutMs;
    if (m_draining)
        due = std::min(due, m_drainUntilMs);
    if (m_adminDueMs != 0)
        due = std::min(due, m_adminDueMs);
    return due;
}

void CWebConnection::OnReceive(int error)
{
    if (error != 0) {
        ShutDownBoth();
        return;
    }
    char buffer[4096];
    if (m_headDone) {
        // After the head nothing more is read into the request: a body or a
        // second request is dropped (drained while the answer goes out).
        const int n = Receive(buffer, sizeof buffer);
        if (n == 0) {
            // A client that only closed its sending side still gets a finite answer.
            PeerFinished();
            return;
        }
        if (n == zk::SOCKET_ERROR && zk::WSAGetLastError() != zk::WSAEWOULDBLOCK) {
            ShutDownBoth();
            return;
        }
        if (n > 0) {
            m_drained += n;
            if (m_draining && m_drained > kDrainBytes)
                MarkClosed();
        }
        return;
    }
    const int room = std::min<int>(int(sizeof buffer), kMaxHeadBytes + 1 - int(m_received.size()));
    const int n = Receive(buffer, room);
    if (n == 0) {
        MarkClosed();
        return;
    }
    if (n == zk::SOCKET_ERROR) {
        if (zk::WSAGetLastError() != zk::WSAEWOULDBLOCK)
            ShutDownBoth();
        return;
    }
    m_received.append(buffer, n);
    qsizetype consumed = 0;
    switch (FindHeadEnd(m_received, consumed)) {
    case HeadState::Incomplete:
        return;
    case HeadState::TooLarge:
        m_headDone = true;
        HeadTimeOutEnded();
        m_drained = m_received.size();
        SendStatusOnly(400);
        break;
    case HeadState::Complete:
        m_headDone = true;
        HeadTimeOutEnded();
        m_drained = m_received.size() - consumed;
        m_request = ParseRequestHead(QByteArrayView(m_received).first(consumed));
        ProcessRequest();
        break;
    }
    m_received.clear();
    m_received.squeeze();
    if (m_closed.load())
        return;
    if (m_fileFd >= 0) {
        // A file answer starts at once: a fresh connection's socket has room.
        OnSend(0);
        return;
    }
    AsyncSelect(kSelectAll);
}

void CWebConnection::OnSend(int error)
{
    if (error != 0 || m_closed.load()) {
        ShutDownBoth();
        return;
    }
    if (m_out.size() > m_outHead) {
        const int count = int(std::min<qsizetype>(kMaxSendBytes, m_out.size() - m_outHead));
        // A part head goes out with the stream bytes that follow it (one
        // segment train, one wake-up of the reader), not on its own.
        const bool more = m_hasStream && m_streamPos < m_responseStream.size() && m_outHead + count == m_out.size();
        const int sent = Send(m_out.constData() + m_outHead, count, more ? MSG_MORE : 0);
        if (sent == zk::SOCKET_ERROR) {
            SendFailed();
            return;
        }
        m_outHead += sent;
        if (m_out.size() > m_outHead) {
            AsyncSelect(kSelectAll);
            return;
        }
    }
    m_out.resize(0);
    m_outHead = 0;
    if (m_fileFd >= 0) {
        if (!SendFileChunk())
            return;
    } else if (m_hasStream) {
        // The stream goes to the socket from where it lies, no copy through
        // the buffer (a live picture is shared by many connections).
        const qsizetype part = std::min<qsizetype>(kStreamChunkBytes, m_responseStream.size() - m_streamPos);
        const int sent = Send(m_responseStream.constData() + m_streamPos, int(part));
        if (sent == zk::SOCKET_ERROR) {
            SendFailed();
            return;
        }
        m_streamPos += sent;
        if (m_streamPos >= m_responseStream.size()) {
            m_responseStream.clear();
            m_streamKeep.reset();
            m_streamPos = 0;
            m_hasStream = false;
            // The next part is made at the next notification, once the
            // socket has taken these bytes: a slow client then gets the
            // newest picture rather than one queued behind its backlog.
            if (m_streamType != 0 && !m_aborted.load()) {
                m_refillDue = true;
                AsyncSelect(kSelectAll);
                return;
            }
        }
    } else if (m_refillDue) {
        m_refillDue = false;
        StreamRefill refill;
        {
            std::lock_guard lock(g_refillMutex);
            if (const auto it = Refills().find(m_streamType); it != Refills().end())
                refill = it->second;
        }
        if (refill && !m_aborted.load() && refill(*this) && (m_hasStream || !m_out.isEmpty())) {
            // The socket had room a moment ago: the new part goes out now.
            OnSend(0);
            return;
        }
        if (m_refillDue && !m_aborted.load()) {
            AsyncSelect(kSelectAll);
            return;
        }
    }
    if (m_out.isEmpty() && m_adminDueMs != 0) {
        // The rest of the answer is made later (Check).
        AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        return;
    }
    if (m_out.isEmpty() && m_fileFd < 0 && !m_hasStream && QueuedBytes() == 0) {
        // The answer is out: close the sending side and drain what the client
        // still sends, so the close does not reset the connection under it.
        // A client that sent a whole GET or HEAD and nothing more has nothing
        // to drain: the socket closes at once.
        if (!m_draining) {
            m_draining = true;
            m_drainUntilMs = m_clock.NowMs() + kDrainMs;
            ShutDown(1);
            if (m_drained > kDrainBytes || m_peerFinished || PeerSendsNothingMore())
                MarkClosed();
        }
        AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        return;
    }
    AsyncSelect(kSelectAll);
}

void CWebConnection::SendFailed()
{
    // A full queue waits for the next notification; anything else ends.
    if (zk::WSAGetLastError() != zk::WSAENOBUFS)
        ShutDownBoth();
    else
        AsyncSelect(kSelectAll);
}

bool CWebConnection::PeerSendsNothingMore()
{
    unsigned long waiting = 0;
    return m_requestWhole && m_drained == 0 && IOCtlReadable(waiting) && waiting == 0;
}

void CWebConnection::OnClose(int error)
{
    if (error == 0 && m_headDone) {
        PeerFinished(); // a finite answer still goes out
        return;
    }
    MarkClosed();
}

void CWebConnection::AppendBytes(const char* bytes, qsizetype count)
{
    if (count <= 0)
        return;
    if (m_out.capacity() < kBufferSize)
        m_out.reserve(kBufferSize);
    m_out.append(bytes, count);
}

void CWebConnection::WriteStatusLine(QByteArrayView statusText)
{
    AppendText("HTTP/1.1 ");
    AppendText(statusText);
    AppendText("\r\n");
    WriteHeader("Server", kServerName);
    WriteHeader("Date", FormatHttpDate(std::time(nullptr)));
}

void CWebConnection::WriteStatus(int code)
{
    WriteStatusLine(StatusText(code));
    m_statusSent = code;
}

void CWebConnection::SendStatusOnly(int code)
{
    WriteStatus(code);
    AppendText("\r\n");
}

void CWebConnection::SendBusy(uint32_t retryAfterSeconds)
{
    WriteStatus(503);
    WriteHeader("Retry-After", QByteArray::number(retryAfterSeconds));
    AppendText("\r\n");
}

void CWebConnection::WriteHeader(QByteArrayView name, QByteArrayView value)
{
    AppendText(name);
    AppendText(": ");
    AppendText(value);
    AppendText("\r\n");
}

void CWebConnection::WriteContentLength(int64_t n)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
    WriteHeader("Content-Length", text);
}

bool CWebConnection::GetHeader(const QString& name, QString& value) const
{
    const auto it = m_request.headers.find(name.toLower());
    if (it == m_request.headers.end() || it->second.isEmpty())
        return false;
    value = it->second;
    return true;
}

void CWebConnection::StartSend()
{
    // A response stream goes out at once. A file follows its head from the
    // page cache once the request is handled (OnReceive), after the store
    // snapshot its settings came from has ended.
    if (m_fileFd < 0 && m_hasStream)
        OnSend(0);
}

void CWebConnection::CloseFile()
{
    if (m_fileFd >= 0)
        ::close(m_fileFd);
    m_fileFd = -1;
    m_rangeLeft = 0;
}

bool CWebConnection::SendFileChunk()
{
    // The file goes from the page cache to the socket directly, at most
    // kFileTurnBytes per notification, so the connection's own checks
    // (time-outs, an abort, the program stopping) run between turns. A full
    // socket is waited for here, for at most kFileWaitMs of the turn, as the
    // loop would wait for it; a longer wait goes through the loop.
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFileWaitMs);
    int64_t turnLeft = kFileTurnBytes;
    while (m_fileFd >= 0 && turnLeft > 0) {
        const int64_t asked = std::min(m_rangeLeft, turnLeft);
        const int64_t n = SendFile(m_fileFd, m_rangeNext, asked);
        if (n == zk::SOCKET_ERROR) {
            if (zk::WSAGetLastError() != zk::WSAEWOULDBLOCK) {
                CloseFile();
                ShutDownBoth();
                return false;
            }
            if (WaitForRoom(waitEnd))
                continue;
            AsyncSelect(kSelectAll);
            return false;
        }
        if (n == 0) {
            // A file that shrank under the answer cannot keep its Content-Length.
            CloseFile();
            ShutDownBoth();
            return false;
        }
        m_rangeLeft -= n;
        turnLeft -= n;
        if (m_rangeLeft <= 0) {
            CloseFile();
        } else if (n < asked && !WaitForRoom(waitEnd)) {
            // A short send: the socket is full.
            AsyncSelect(kSelectAll);
            return false;
        }
    }
    return true;
}

bool CWebConnection::WaitForRoom(std::chrono::steady_clock::time_point end)
{
    // A wait holds no store connection: the server's connection threads
    // share a few, and one held through a wait keeps the others waiting.
    zk::RegReleaseThreadConnection();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (m_aborted.load() || left.count() <= 0)
        return false;
    return WaitWritable(uint32_t(left.count()));
}

void CWebConnection::ProcessRequest()
{
    // The settings an answer depends on are read from one snapshot of the
    // store (a write by the route ends it first); routes that may wait for
    // pictures or stream on read the store afresh.
    std::optional<zk::RegReadSnapshot> snapshot(std::in_place);
    if (const int refusal = HeadRefusal(m_request)) {
        SendStatusOnly(refusal);
        return;
    }
    QString hostHeader;
    GetHeader(QStringLiteral("host"), hostHeader);
    m_path = m_request.url;
    ApplyRequestHost(m_path, hostHeader, m_host, m_portSuffix);
    // A host named in the request line was decoded with it.
    if (HoldsControlCharacter(m_host)) {
        SendStatusOnly(400);
        return;
    }
    // Every answer writes the host into URLs: made safe for them once here.
    m_host = UrlHostText(m_host);
    m_scale = ParseScaleQuery(m_request.query);

    // A body is never read: refused before any login.
    if (m_request.headers.count(QStringLiteral("content-length"))) {
        const QString text = m_request.headers.at(QStringLiteral("content-length")).trimmed();
        bool ok = false;
        const qlonglong length = text.toLongLong(&ok);
        if (!ok || length < 0 || text.startsWith(u'+')) {
            SendStatusOnly(400);
            return;
        }
        if (length > 0) {
            SendStatusOnly(501);
            return;
        }
    }
    if (m_request.headers.count(QStringLiteral("transfer-encoding"))) {
        SendStatusOnly(501);
        return;
    }
    const bool head = m_request.method.compare(u"HEAD", Qt::CaseInsensitive) == 0;
    if (!head && m_request.method.compare(u"GET", Qt::CaseInsensitive) != 0) {
        SendStatusOnly(501);
        return;
    }
    m_requestWhole = true;
    // HEAD needs the same login as GET; its answers never carry a body.
    if (PathNeedsLogin(m_path) && AuthenticationOn()) {
        const LoginResult login = LogIn();
        if (login == LoginResult::Throttled) {
            SendTooManyRequests(m_settings->loginThrottle->WaitMs(m_peerAddress, m_clock.NowMs()));
            return;
        }
        if (login != LoginResult::Yes) {
            SendAuthRequired(!head);
            return;
        }
    }
    if (head) {
        ServeFileRequest();
        return;
    }
    switch (RouteForPath(m_path)) {
    case Route::Other:
        ServeFileRequest();
        return;
    case Route::H264:
    case Route::Audio:
    case Route::Mjpg:
    case Route::Image:
    case Route::Video:
        snapshot.reset();
        ServeLiveRoute(*this, RouteForPath(m_path));
        return;
    case Route::File:
        snapshot.reset();
        ServeClipFile(*this);
        return;
    case Route::Thumbs:
        snapshot.reset();
        ServeThumbnail(*this);
        return;
    case Route::Admin:
        ServeAdmin();
        return;
    case Route::Cam:
        ServeCamRoute(*this);
        return;
    }
}

CWebConnection::LoginResult CWebConnection::LogIn()
{
    QString header;
    if (!GetHeader(QStringLiteral("authorization"), header))
        return LoginResult::No;
    const std::optional<Credentials> credentials = ParseBasicCredentials(header);
    if (!credentials)
        return LoginResult::No;
    // An address that failed too often waits before its credentials are
    // looked at again, and then has one check at a time: refused at once,
    // with no key derived.
    LoginThrottle& throttle = *m_settings->loginThrottle;
    if (!throttle.BeginCheck(m_peerAddress, m_clock.NowMs()))
        return LoginResult::Throttled;
    const QString key = QStringLiteral("server\\users\\") + credentials->user;
    QString stored;
    if (zk::HKEY handle = OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly)) {
        zk::RegCloseKey(handle);
        stored = GetRegString(kRegistryRoot, key, QStringLiteral("password"), QString(), KeyOpen::ExistingOnly);
    }
    const PasswordMatch match = VerifyPassword(credentials->user, credentials->password, stored);
    if (match == PasswordMatch::No) {
        // An unknown user (or one without a hashed password) costs what a
        // wrong password does.
        if (!IsPasswordHash(stored))
            SpendPasswordCheck(credentials->password);
        if (throttle.Failed(m_peerAddress, m_clock.NowMs()) && m_settings->log) {
            m_settings->log(QStringLiteral("Repeated failed logins from %1: further attempts are slowed down")
                                .arg(FormatAddress(m_peerAddress)),
                1);
        }
        return LoginResult::No;
    }
    throttle.Succeeded(m_peerAddress);
    if (match == PasswordMatch::YesLegacy) {
        // The old Base64 value becomes a hash; a failed write tries again at
        // the next login. The key is only written when it still exists.
        const QString hash = HashPassword(credentials->password);
        if (!hash.isEmpty()) {
            if (zk::HKEY existing = OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly)) {
                zk::RegCloseKey(existing);
                SetRegString(kRegistryRoot, key, hash, QStringLiteral("password"));
            }
        }
    }
    const auto dword = [&](const char* name, zk::DWORD fallback) {
        return GetRegDword(kRegistryRoot, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    m_rights.user = credentials->user;
    m_rights.admin = dword("admin", 0) != 0;
    m_rights.allowedGroups.clear();
    m_rights.limitedToGroups = dword("usegroups", 0) != 0;
    if (m_rights.limitedToGroups)
        m_rights.allowedGroups = GetRegString(kRegistryRoot, key, QStringLiteral("selgroups"), QString(),
            KeyOpen::ExistingOnly)
                                     .toLower();
    m_rights.remoteAudio = dword("remoteaudio", 1) != 0;
    if (m_settings->loginRecorded)
        m_settings->loginRecorded(m_peerAddress, m_rights.user);
    return LoginResult::Yes;
}

void CWebConnection::SendTooManyRequests(uint64_t waitMs)
{
    WriteStatus(429);
    WriteHeader("Retry-After", QByteArray::number(qulonglong(std::max<uint64_t>(1, (waitMs + 999) / 1000))));
    WriteContentLength(0);
    AppendText("\r\n");
}

bool CWebConnection::LoginsRequired() const
{
    return AuthenticationOn();
}

bool LoginsRequiredNow()
{
    return AuthenticationOn();
}

void CWebConnection::SendAuthRequired(bool withBody)
{
    WriteStatus(401);
    WriteHeader("WWW-Authenticate", kAuthChallenge);
    if (withBody) {
        const QByteArrayView body(kAuthRequiredText);
        WriteHeader("Content-Type", "text/plain");
        WriteContentLength(body.size());
        AppendText("\r\n");
        AppendText(body);
    } else {
        AppendText("\r\n");
    }
}

void CWebConnection::ServeFileRequest()
{
    const QString& url = m_path;
    if (m_request.badPath || !url.startsWith(u'/')) {
        SendStatusOnly(400);
        return;
    }
    // The clip folders' roots named without their slash.
    for (const QString& root : {QStringLiteral("/clips"), QStringLiteral("/stored")}) {
        if (url.compare(root, Qt::CaseInsensitive) == 0) {
            WriteStatus(302);
            WriteHeader("Location", (QStringLiteral("http://") + m_host + m_portSuffix + url + u'/').toUtf8());
            WriteContentLength(0);
            AppendText("\r\n");
            return;
        }
    }
    const std::optional<MappedUrl> mapped = MapUrl(url);
    if (!mapped) {
        SendStatusOnly(400);
        return;
    }
    // Only what exists is served: a path that goes on below a file (a clip),
    // if only by a slash, names nothing.
    const QString& path = mapped->path;
    struct stat info {};
    const bool found = ::stat(QFile::encodeName(path).constData(), &info) == 0;
    const bool folder = found && S_ISDIR(info.st_mode);
    if (!found || (!folder && url.endsWith(u'/'))) {
        SendStatusOnly(404);
        return;
    }
    if (folder && !IsHiddenPath(path, *mapped)) {
        if (RedirectToDefaultPage(path, DefaultPageNames(m_request.iphone, m_request.mobile, m_request.msie), *mapped)
            || RedirectToDefaultPage(path, IndexPageNames(), *mapped))
            return;
    }
    ServeFile(path, *mapped, folder);
}

bool CWebConnection::IsHiddenPath(const QString& path, const MappedUrl& root) const
{
    // Any component below the root that is a dot name, or a clip whose
    // attribute word says hidden.
    const QStringView rest = QStringView(path).mid(root.folder.size());
    for (const QStringView part : rest.split(u'/', Qt::SkipEmptyParts)) {
        if (part.startsWith(u'.'))
            return true;
    }
    if (path == root.folder)
        return false;
    const std::optional<uint32_t> attributes = zk::GetClipAttributes(path);
    return attributes && (*attributes & zk::FILE_ATTRIBUTE_HIDDEN) != 0;
}

bool CWebConnection::RedirectToDefaultPage(const QString& folder, const QStringList& names, const MappedUrl& root)
{
    for (const QString& name : names) {
        const QString candidate = folder + u'/' + name;
        struct stat info {};
        if (::stat(QFile::encodeName(candidate).constData(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        WriteStatus(302);
        WriteHeader("Location", PathToUrl(candidate, root).toUtf8());
        AppendText("\r\n");
        return true;
    }
    return false;
}

bool CWebConnection::ClipFolderEntryOpen(const QString& path, const MappedUrl& root, bool folder)
{
    if (root.prefix.isEmpty() || !m_rights.limitedToGroups || path == root.folder)
        return true;
    // A clip is its camera's; a folder is closed only when a camera of its
    // name is (the cameras' own clip folders).
    if (!folder)
        return ClipAccessAllowed(*this, path);
    const QString name = QFileInfo(path).fileName();
    ILayoutWnd* layout = LiveLayout(*this);
    if (!layout)
        return false;
    bool named = false;
    {
        zk::SemaphoreGuard guard(layout->CameraListSemaphore());
        for (CCameraWnd* camera : layout->CameraList())
            named = named || camera->ShortName().compare(name, Qt::CaseInsensitive) == 0;
    }
    return !named || CameraNameOpenTo(m_rights, layout, name);
}

bool CWebConnection::ServeFile(const QString& path, const MappedUrl& root, bool folder)
{
    if (IsHiddenPath(path, root) || !ClipFolderEntryOpen(path, root, folder)) {
        SendStatusOnly(403);
        return false;
    }
    if (folder) {
        if (!m_settings->listAllowed) {
            SendStatusOnly(403);
            return false;
        }
        SendDirectoryListing(path, root);
        return true;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SendStatusOnly(503);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        SendStatusOnly(503);
        return false;
    }
    if (path.endsWith(QStringLiteral(".htm"), Qt::CaseInsensitive)) {
        ServeTemplate(fd, info.st_size);
        return m_hasStream;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const int64_t size = info.st_size;
    QString value;
    if (GetHeader(QStringLiteral("if-modified-since"), value)) {
        const std::optional<std::time_t> since = ParseHttpDate(value.toStdString());
        if (since && info.st_mtim.tv_sec <= *since) {
            ::close(fd);
            SendStatusOnly(304);
            return false;
        }
    }
    ByteRange range {0, size - 1};
    RangeResult ranged = RangeResult::None;
    if (GetHeader(QStringLiteral("range"), value))
        ranged = ParseRangeHeader(value.toStdString(), size, range);
    char text[96];
    if (ranged == RangeResult::Unsatisfiable) {
        ::close(fd);
        WriteStatus(416);
        std::snprintf(text, sizeof text, "bytes */%lld", static_cast<long long>(size));
        WriteHeader("Content-Range", text);
        AppendText("\r\n");
        return false;
    }
    WriteStatus(ranged == RangeResult::Range ? 206 : 200);
    if (ranged == RangeResult::Range) {
        std::snprintf(text, sizeof text, "bytes %lld-%lld/%lld", static_cast<long long>(range.start),
            static_cast<long long>(range.end), static_cast<long long>(size));
        WriteHeader("Content-Range", text);
    }
    const QByteArray type = ContentTypeFor(path);
    if (!type.isEmpty())
        WriteHeader("Content-Type", type);
    const int64_t length = size == 0 ? 0 : range.end - range.start + 1;
    WriteContentLength(length);
    WriteHeader("Last-Modified", FormatHttpDate(info.st_mtim.tv_sec));
    WriteHeader("Accept-Ranges", "bytes");
    AppendText("\r\n");
    if (m_request.method.compare(u"HEAD", Qt::CaseInsensitive) == 0 || length == 0) {
        ::close(fd);
        return false;
    }
    m_fileFd = fd;
    m_rangeNext = range.start;
    m_rangeLeft = length;
    StartSend();
    return true;
}

void CWebConnection::SendDirectoryListing(const QString& folder, const MappedUrl& root)
{
    constexpr unsigned kIdsTitle = 57648;
    constexpr unsigned kIdsTitleEnd = 57649;
    constexpr unsigned kIdsColumns = 57650;
    constexpr unsigned kIdsRootContents = 57652;
    constexpr unsigned kIdsParent = 57654;
    constexpr unsigned kIdsEmpty = 57655;
    constexpr unsigned kIdsFooter = 57656;
    constexpr unsigned kIdsEnd = 57657;
    const bool atRoot = m_path == u"/";
    QString body = zk::LoadString(kIdsTitle);
    body += HtmlEscapeText(QStringLiteral("http://") + m_host + m_portSuffix + m_path);
    body += zk::LoadString(kIdsTitleEnd);
    if (atRoot)
        body += zk::LoadString(kIdsRootContents);
    body += FormatTableText(zk::LoadString(kIdsColumns), {QString()});

    struct Entry {
        QString name;
        QString row;
    };
    std::vector<Entry> entries;
    const QByteArray native = QFile::encodeName(folder);
    if (DIR* dir = ::opendir(native.constData())) {
        while (const dirent* entry = ::readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (name.startsWith(u'.'))
                continue; // ".", ".." and hidden files
            const QString path = folder + u'/' + name;
            // Only what a request could fetch: a link leading out is left out.
            const std::optional<QString> inside = zk::PathInsideFolder(root.folder, QStringView(path).mid(root.folder.size() + 1));
            if (!inside)
                continue;
            struct stat info {};
            if (::stat(QFile::encodeName(path).constData(), &info) != 0)
                continue;
            const bool isFolder = S_ISDIR(info.st_mode);
            if (!ClipFolderEntryOpen(path, root, isFolder))
                continue;
            if (!isFolder) {
                const std::optional<uint32_t> attributes = zk::GetClipAttributes(path);
                if (attributes && (*attributes & zk::FILE_ATTRIBUTE_HIDDEN) != 0)
                    continue;
            }
            entries.push_back({name,
                ListingRow(ListingTimeText(info.st_mtim.tv_sec), ListingSizeText(isFolder, info.st_size),
                    ListingLink(m_path, name), name)});
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& entry : entries)
        body += entry.row;
    if (entries.empty())
        body += zk::LoadString(kIdsEmpty);
    body += zk::LoadString(kIdsEnd);
    if (!atRoot)
        body += FormatTableText(
            zk::LoadString(kIdsParent), {HtmlEscapeText(ListingParentLink(m_path)), QString()});
    body += zk::LoadString(kIdsFooter);
    body += QStringLiteral("\r\n");
    (void)root;

    const QByteArray bytes = body.toUtf8();
    WriteStatus(200);
    WriteHeader("Content-Type", "text/html; charset=utf-8");
    WriteContentLength(bytes.size());
    AppendText("\r\n");
    if (m_request.method.compare(u"HEAD", Qt::CaseInsensitive) != 0)
        SetResponseStream(bytes);
    StartSend();
}

void CWebConnection::ServeTemplate(int fd, int64_t size)
{
    if (size > kMaxTemplateBytes) {
        ::close(fd);
        SendStatusOnly(503);
        return;
    }
    QByteArray text(qsizetype(size), Qt::Uninitialized);
    qsizetype have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd, text.data() + have, size_t(text.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += n;
    }
    ::close(fd);
    text.truncate(have);
    bool credentials = false;
    const QByteArray page = [&] {
        // The tokens' settings are read from one snapshot of the store.
        const zk::RegReadSnapshot snapshot;
        return ExpandTemplate(
            text, [&](QByteArrayView token) { return TemplateToken(token, credentials); });
    }();
    WriteStatus(200);
    WriteHeader("Content-Type", "text/html");
    WriteContentLength(page.size());
    // A page that holds the user's credentials is kept by no cache.
    if (credentials)
        WriteHeader("Cache-Control", "no-store");
    AppendText("\r\n");
    if (m_request.method.compare(u"HEAD", Qt::CaseInsensitive) != 0 && !page.isEmpty())
        SetResponseStream(page);
    StartSend();
}

std::optional<QByteArray> CWebConnection::TemplateToken(QByteArrayView token, bool& credentials)
{
    if (token == "%%SERVER%%")
        return HtmlEscapeText(m_host).toUtf8();
    if (token == "%%SERVERNAME%%")
        return HtmlEscapeText(m_host + m_portSuffix).toUtf8();
    if (token == "%%AUTHORIZATION%%") {
        QString header;
        if (!GetHeader(QStringLiteral("authorization"), header))
            return std::nullopt;
        credentials = true;
        return HtmlEscapeText(header.mid(6)).toUtf8();
    }
    if (token == "%%CAMPORT0%%" || token == "%%CAMNAME0%%")
        return FirstCameraText(*this, token == "%%CAMNAME0%%").toUtf8();
    if (token == "%%CAMLIST%%" || token == "%%CAMLIST2%%")
        return CamListText(*this, token == "%%CAMLIST2%%").toUtf8();
    if (token.startsWith("%%CLIP") || token.startsWith("%%THUMB"))
        return ClipTokenText(*this, QString::fromUtf8(token));
    return std::nullopt;
}

void CWebConnection::ServeAdmin()
{
    if (!m_rights.admin) {
        ShutDownBoth(); // no answer at all
        return;
    }
    if (m_request.query.count(QStringLiteral("signal"))) {
        if (m_settings->frameTimer)
            m_settings->frameTimer(kSignalTimerId, kSignalTimerMs);
        else if (IMainFrame* frame = RemoteMainFrame())
            frame->SetFrameTimer(kSignalTimerId, kSignalTimerMs);
    }
    WriteStatus(200);
    AppendText("\r\n");
    // The body follows once the signal had its time to change (Check).
    m_adminDueMs = std::max<uint64_t>(m_clock.NowMs() + kAdminDelayMs, 1);
}

void CWebConnection::FinishAdmin()
{
    m_adminDueMs = 0;
    QByteArray state;
    if (m_settings->signalState) {
        state = m_settings->signalState();
    } else {
        state = "green";
        if (SharedStatusBlock* status = RemoteStatusBlock()) {
            if (LoadShared(status->paused) != 0)
                state = LoadShared(status->goTimeMs) != 0 ? "yellow" : "red";
        }
    }
    AppendText("signal=");
    AppendText(state);
    AppendText("\r\n\r\n");
    AsyncSelect(kSelectAll);
}

} // namespace zk::web
