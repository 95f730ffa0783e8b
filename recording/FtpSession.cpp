#include "recording/FtpSession.h"

#include "app/HttpClient.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/threads/Threads.h"

#include <QFile>
#include <QUrl>

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using zk::LONG;

namespace zk::detail {

// The curl handles of one connection and everything the upload thread
// touches. Shared with that thread, so an upload left running after
// StopUpload's bound keeps it alive.
struct FtpLink {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    QByteArray base; // "ftp://host:port/"
    bool loggedIn = false;

    std::atomic<bool> cancel {false};
    // Set by CFtpSession::Halt for good; shared with the session's later links.
    std::shared_ptr<std::atomic<bool>> halted;
    std::atomic<LONG> status {ERROR_CANCELLED};
    // Bytes of the file curl handed to the data connection, and bytes it
    // read of the local file (its buffer may hold far more than went out).
    std::atomic<uint64_t> bytesSent {0};
    std::atomic<uint64_t> bytesRead {0};
    // True while the upload's transfer runs: progress then counts bytes sent.
    std::atomic<bool> uploading {false};
    std::atomic<uint64_t> fileLength {0};
    int fd = -1;
    LONG localError = 0;

    // Told when an upload ends; emptied when the session leaves the thread.
    std::mutex listenerMutex;
    std::function<void()> listener;

    // The last complete reply line, as the performing thread saw it.
    QByteArray lastReply;
    mutable std::mutex responseMutex;
    LONG responseCode = 0;
    QString responseText;

    explicit FtpLink(std::shared_ptr<std::atomic<bool>> haltFlag)
        : multi((GlobalInit(), curl_multi_init()))
        , easy(curl_easy_init())
        , halted(std::move(haltFlag))
    {
    }

    bool Cancelled() const { return cancel.load() || halted->load(); }
    ~FtpLink()
    {
        CloseFile();
        Cleanup();
    }

    // Closes the connection (curl sends QUIT) and starts new handles; what
    // callers read (status, counts, the reply) stays.
    void Reopen()
    {
        CloseFile();
        Cleanup();
        multi = curl_multi_init();
        easy = curl_easy_init();
        base.clear();
        loggedIn = false;
    }

    void Cleanup()
    {
        if (multi && easy)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        easy = nullptr;
        multi = nullptr;
    }
    FtpLink(const FtpLink&) = delete;
    FtpLink& operator=(const FtpLink&) = delete;

    static void GlobalInit()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    void CloseFile()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

} // namespace zk::detail

namespace {

using zk::detail::FtpLink;

constexpr char kTempPrefix[] = "temp_";
constexpr long kUploadBufferBytes = 512 * 1024;
// The kernel's send buffer of each connection (it keeps twice this). Without
// a bound it grows to megabytes: curl would count a clip sent long before the
// server took it, and the server's final reply, which curl awaits for at most
// a minute, would come only once a slow link drained all of it.
constexpr int kSocketSendBytes = 128 * 1024;

// curl's number for a bounded wait in whole seconds, never 0 (no limit).
long Seconds(uint32_t ms)
{
    return long((ms + 999) / 1000);
}

size_t OnReply(char* data, size_t size, size_t count, void* user)
{
    auto* link = static_cast<FtpLink*>(user);
    const size_t n = size * count;
    QByteArray line(data, qsizetype(n));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // The last line of a reply is "NNN text"; "NNN-" lines continue it.
    if (line.size() >= 4 && line[3] == ' ' && std::isdigit(uchar(line[0])))
        link->lastReply = line;
    return n;
}

// Called by curl at least once a second, also while it waits for a reply:
// counts what left for the server and ends the operation on a cancel.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
{
    auto* link = static_cast<FtpLink*>(user);
    if (link->uploading.load() && ulnow > 0) {
        const uint64_t sent = std::min(uint64_t(ulnow), link->fileLength.load());
        if (sent > link->bytesSent.load())
            link->bytesSent = sent;
    }
    return link->Cancelled() ? 1 : 0;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user)
{
    auto* link = static_cast<FtpLink*>(user);
    if (link->Cancelled())
        return CURL_READFUNC_ABORT;
    const uint64_t read = link->bytesRead.load();
    const uint64_t length = link->fileLength.load();
    const uint64_t left = length - std::min(read, length);
    if (left == 0)
        return 0;
    const size_t want = size_t(std::min<uint64_t>(left, size * count));
    ssize_t got;
    do {
        got = ::read(link->fd, buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // Exactly the length found at the start is sent: a file that ends
        // early or cannot be read ends the upload with its error.
        link->localError = got == 0 ? zk::ERROR_HANDLE_EOF : zk::Win32ErrorFromErrno(errno);
        return CURL_READFUNC_ABORT;
    }
    link->bytesRead += uint64_t(got);
    return size_t(got);
}

int OnSocket(void*, curl_socket_t fd, curlsocktype)
{
    const int bytes = kSocketSendBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    return CURL_SOCKOPT_OK;
}

// Sets the options every operation of the link shares; false when curl
// refuses one.
bool Configure(FtpLink& link, const CFtpSession::Limits& limits, const QString& user,
    const QString& password, bool passive)
{
    CURL* e = link.easy;
    const QByteArray u = user.toUtf8();
    const QByteArray p = password.toUtf8();
    bool ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp") == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_USERNAME, u.constData()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_PASSWORD, p.constData()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_MULTICWD)) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectMs)) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, Seconds(limits.replyMs)) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, Seconds(limits.stallMs)) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnReply) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERDATA, &link) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_XFERINFODATA, &link) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_READDATA, &link) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket) == CURLE_OK
        // Larger reads and sends than curl's 64 KiB: fewer calls per clip.
        && curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes) == CURLE_OK;
    if (ok && !passive)
        ok = curl_easy_setopt(e, CURLOPT_FTPPORT, "-") == CURLE_OK;
    return ok;
}

// The server as a URL host; nothing for text that is no host name or address.
std::optional<QByteArray> UrlHost(const QString& server)
{
    const QString host = server.trimmed();
    if (host.isEmpty())
        return std::nullopt;
    for (const QChar c : host) {
        if (c.unicode() <= 0x20 || QStringLiteral("/\\@?#[]%").contains(c))
            return std::nullopt;
    }
    if (host.contains(u':'))
        return "[" + host.toLatin1() + "]"; // an IPv6 address
    const QByteArray ace = QUrl::toAce(host);
    if (ace.isEmpty())
        return std::nullopt;
    return ace;
}

// The URL path of a folder: an absolute one starts from "/" ("%2F"), each
// component percent-encoded, a "/" after each.
QByteArray FolderUrlPath(const QString& folder)
{
    QByteArray path;
    QString rest = folder;
    if (rest.startsWith(u'/')) {
        path = "%2F";
        rest.remove(0, 1);
    }
    for (const QString& part : rest.split(u'/', Qt::SkipEmptyParts))
        path += QUrl::toPercentEncoding(part) + '/';
    return path;
}

bool HoldsCommandBreak(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(0));
}

// Runs one operation of the link on its URL; returns curl's result. A cancel
// wakes the wait at once.
CURLcode Perform(FtpLink& link, const QByteArray& urlPath)
{
    const QByteArray url = link.base + urlPath;
    link.lastReply.clear();
    if (curl_easy_setopt(link.easy, CURLOPT_URL, url.constData()) != CURLE_OK
        || curl_multi_add_handle(link.multi, link.easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running) {
        if (curl_multi_perform(link.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running)
            curl_multi_poll(link.multi, nullptr, 0, 200, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(link.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == link.easy)
            result = msg->data.result;
    }
    curl_multi_remove_handle(link.multi, link.easy);
    return result;
}

// Keeps the refusing reply for ResponseCode/ResponseText: 12003.
LONG ServerReply(FtpLink& link, LONG code)
{
    std::lock_guard lock(link.responseMutex);
    link.responseCode = code;
    link.responseText = QString::fromUtf8(link.lastReply).left(CFtpSession::kMaxResponseChars);
    return ERROR_INTERNET_EXTENDED_ERROR;
}

// The result of an operation as the program numbers it; a refusing reply is
// captured for ResponseCode/ResponseText.
LONG ErrorOf(FtpLink& link, CURLcode code)
{
    // curl reports a 421 (the server closes the connection) as a time-out;
    // it is the server's reply.
    if (code == CURLE_OPERATION_TIMEDOUT && link.lastReply.startsWith("421 "))
        return ServerReply(link, 421);
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_ABORTED_BY_CALLBACK:
        return link.localError ? link.localError : ERROR_CANCELLED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
        return code == CURLE_OUT_OF_MEMORY || code == CURLE_FAILED_INIT
            ? zk::LONG(zk::E_FAIL)
            : ERROR_INTERNET_CONNECTION_ABORTED;
    default:
        break;
    }
    long reply = 0;
    curl_easy_getinfo(link.easy, CURLINFO_RESPONSE_CODE, &reply);
    if (reply < 400)
        return ERROR_INTERNET_CONNECTION_ABORTED;
    return ServerReply(link, LONG(reply));
}

void FreeList(curl_slist*& list)
{
    curl_slist_free_all(list);
    list = nullptr;
}

curl_slist* Append(curl_slist* list, const QString& command)
{
    curl_slist* grown = curl_slist_append(list, command.toUtf8().constData());
    return grown ? grown : list;
}

} // namespace

CFtpSession::CFtpSession()
    : CFtpSession(Limits {})
{
}

CFtpSession::CFtpSession(Limits limits)
    : m_limits(limits)
    , m_halted(std::make_shared<std::atomic<bool>>(false))
    , m_link(std::make_shared<zk::detail::FtpLink>(m_halted))
{
}

void CFtpSession::Halt()
{
    *m_halted = true;
}

CFtpSession::~CFtpSession()
{
    Disconnect();
}

void CFtpSession::SetStatusListener(std::function<void()> listener)
{
    m_listener = std::move(listener);
}

zk::detail::FtpLink& CFtpSession::Link() const
{
    // Only the owner thread replaces the link, so it outlives this reference.
    return *m_link.load();
}

LONG CFtpSession::Status() const
{
    return m_link.load()->status.load();
}

uint64_t CFtpSession::BytesSent() const
{
    return m_link.load()->bytesSent.load();
}

uint64_t CFtpSession::FileLength() const
{
    return m_link.load()->fileLength.load();
}

LONG CFtpSession::ResponseCode() const
{
    const std::shared_ptr<zk::detail::FtpLink> link = m_link.load();
    std::lock_guard lock(link->responseMutex);
    return link->responseCode;
}

QString CFtpSession::ResponseText() const
{
    const std::shared_ptr<zk::detail::FtpLink> link = m_link.load();
    std::lock_guard lock(link->responseMutex);
    return link->responseText;
}

bool CFtpSession::Connected() const
{
    return Link().loggedIn;
}

QString CFtpSession::UploadName(const QString& remoteName, bool useTempName)
{
    if (!useTempName || remoteName.startsWith(QLatin1String(kTempPrefix)))
        return remoteName;
    return QLatin1String(kTempPrefix) + remoteName;
}

LONG CFtpSession::Connect(const QString& server, const QString& user, const QString& password,
    bool passive, bool useTempName)
{
    m_useTempName = useTempName;
    Disconnect();
    zk::detail::FtpLink& link = Link();
    if (!link.multi || !link.easy)
        return zk::LONG(zk::E_OUTOFMEMORY);
    const std::optional<QByteArray> host = UrlHost(server);
    if (!host)
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    if (!Configure(link, m_limits, user, password, passive))
        return zk::LONG(zk::E_FAIL);
    link.base = "ftp://" + *host + ':' + QByteArray::number(m_limits.port) + '/';
    curl_easy_setopt(link.easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(link.easy, CURLOPT_UPLOAD, 0L);
    const LONG error = ErrorOf(link, Perform(link, QByteArray()));
    if (error)
        return error;
    link.loggedIn = true;
    link.status = 1;
    return 0;
}

LONG CFtpSession::ChangeFolder(const QString& folder)
{
    if (folder == m_currentFolder)
        return 0;
    m_currentFolder = folder;
    zk::detail::FtpLink& link = Link();
    curl_easy_setopt(link.easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(link.easy, CURLOPT_UPLOAD, 0L);
    const LONG error = ErrorOf(link, Perform(link, FolderUrlPath(folder)));
    // Where a change failed the server's folder is not known: the next
    // upload changes again.
    if (error)
        m_currentFolder.clear();
    return error;
}

LONG CFtpSession::StartUpload(const QString& remotePath, const QString& localPath)
{
    StopUpload();
    m_remotePath = remotePath;
    m_localPath = localPath;
    const QString unified = QString(remotePath).replace(u'\\', u'/');
    const qsizetype slash = unified.lastIndexOf(u'/');
    m_remoteName = unified.mid(slash + 1);
    if (HoldsCommandBreak(unified) || (m_remoteName.isEmpty() && slash >= 0))
        return zk::ERROR_INVALID_NAME;
    if (slash >= 0) {
        if (const LONG error = ChangeFolder(unified.left(slash)))
            return error;
    }
    zk::detail::FtpLink& link = Link();
    const QByteArray local = QFile::encodeName(localPath);
    if (zk::IsOpenForWriting(localPath))
        return kFtpLocalFileRefused;
    link.fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC);
    struct stat st { };
    if (link.fd < 0 || ::fstat(link.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        link.CloseFile();
        return kFtpLocalFileRefused;
    }
    link.bytesSent = 0;
    link.bytesRead = 0;
    link.fileLength = uint64_t(st.st_size);
    link.localError = 0;
    link.cancel = false;
    {
        std::lock_guard lock(link.listenerMutex);
        link.listener = m_listener;
    }

    // The thread owns copies of all it uses: it may outlive the session.
    UploadJob job {m_link.load(), UploadName(m_remoteName, m_useTempName), m_remoteName,
        FolderUrlPath(m_currentFolder)};
    m_thread = std::make_unique<zk::WorkerThread>("FTP upload", [job]() -> uint32_t {
        RunUpload(job);
        return 0;
    });
    link.status = 0;
    if (!m_thread->Resume())
        link.status = ERROR_TOO_MANY_TCBS;
    return 0;
}

void CFtpSession::RunUpload(const UploadJob& job)
{
    zk::detail::FtpLink& link = *job.link;
    const QString& name = job.name;
    const QString& remoteName = job.remoteName;
    const bool renames = name != remoteName;
    curl_slist* before = Append(nullptr, QStringLiteral("*DELE ") + name);
    curl_slist* after = nullptr;
    if (renames) {
        after = Append(after, QStringLiteral("*DELE ") + remoteName);
        after = Append(after, QStringLiteral("RNFR ") + name);
        after = Append(after, QStringLiteral("RNTO ") + remoteName);
    }
    CURL* e = link.easy;
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(link.fileLength));
    curl_easy_setopt(e, CURLOPT_PREQUOTE, before);
    curl_easy_setopt(e, CURLOPT_POSTQUOTE, after);
    const QByteArray path = job.folderUrlPath + QUrl::toPercentEncoding(name);
    link.uploading = true;
    LONG error = ErrorOf(link, Perform(link, path));
    link.uploading = false;
    curl_easy_setopt(e, CURLOPT_PREQUOTE, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTQUOTE, nullptr);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 0L);
    FreeList(before);
    FreeList(after);
    link.CloseFile();
    if (!error && link.bytesRead.load() != link.fileLength)
        error = zk::ERROR_HANDLE_EOF;
    if (!error) {
        // All of it went out; then the remote file closed, the old one
        // deleted, the rename done.
        link.bytesSent = link.fileLength + (renames ? 3 : 2);
    }
    if (link.Cancelled() && !link.localError)
        error = ERROR_CANCELLED;
    link.status = error ? error : 1;
    std::lock_guard lock(link.listenerMutex);
    if (link.listener)
        link.listener();
}

void CFtpSession::StopUpload()
{
    zk::detail::FtpLink& link = Link();
    LONG running = 0;
    link.status.compare_exchange_strong(running, ERROR_CANCELLED);
    if (m_thread) {
        link.cancel = true;
        curl_multi_wakeup(link.multi);
        if (!m_thread->JoinOrAbandon(m_limits.joinMs, "FTP upload did not end; left running")) {
            // The thread keeps its link, now telling no one; this session
            // goes on with a new one.
            {
                std::lock_guard lock(link.listenerMutex);
                link.listener = nullptr;
            }
            auto fresh = std::make_shared<zk::detail::FtpLink>(m_halted);
            fresh->status = ERROR_CANCELLED;
            m_link.store(std::move(fresh));
            m_currentFolder.clear();
        }
        m_thread.reset();
    }
    // The next operation on this link runs without the cancel.
    Link().cancel = false;
    Link().CloseFile();
}

LONG CFtpSession::RunCommands(const QStringList& commands)
{
    for (const QString& command : commands) {
        if (HoldsCommandBreak(command))
            return zk::ERROR_INVALID_NAME;
    }
    StopUpload();
    zk::detail::FtpLink& link = Link();
    if (!link.loggedIn)
        return ERROR_INTERNET_CONNECTION_ABORTED;
    curl_slist* list = nullptr;
    for (const QString& command : commands)
        list = Append(list, command);
    CURL* e = link.easy;
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 0L);
    // Sent once the folder is entered, whether the connection is new or not.
    curl_easy_setopt(e, CURLOPT_POSTQUOTE, list);
    const LONG error = ErrorOf(link, Perform(link, FolderUrlPath(m_currentFolder)));
    curl_easy_setopt(e, CURLOPT_POSTQUOTE, nullptr);
    FreeList(list);
    return error;
}

LONG CFtpSession::Delete(const QString& name)
{
    return RunCommands({QStringLiteral("DELE ") + name});
}

LONG CFtpSession::Rename(const QString& from, const QString& to)
{
    return RunCommands({QStringLiteral("RNFR ") + from, QStringLiteral("RNTO ") + to});
}

void CFtpSession::Disconnect()
{
    StopUpload();
    Link().Reopen();
    m_currentFolder.clear();
}
