#pragma once
// One HTTP connection of the web server: it reads one request head, answers
// it (ProcessRequest) and sends the answer from its buffer, refilled from a
// file range, a response stream or the stream-type hook. One request per
// connection: after the answer the socket is shut down.
//
// Threading: lives on its connection thread (the socket's owner). Abort may
// be called from any thread: it sets flags and posts the shutdown to the
// owner.

#include "platform/clock/Clock.h"
#include "platform/clock/FileTime.h"
#include "platform/net/AsyncSocket.h"
#include "remote/HttpParse.h"
#include "remote/LiveStream.h"
#include "remote/PictureWork.h"
#include "remote/RequestGates.h"
#include "remote/RequestRouting.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace zk::web {

class CClipPlayback;

// What a connection needs of its server: read-only after start.
// The shortest time between two snapshots of one camera taken through the web.
inline constexpr uint64_t kSnapshotGapMs = 1000;
// The shortest time between two log lines about pages asked for as clips.
inline constexpr uint64_t kPageAsClipLogGapMs = 60000;

struct ServerSettings {
    QString webRoot; // absolute, no trailing "/"
    bool listAllowed = true;
    int port = 80;
    QString serverAddress;
    // Told the user name of every successful login with the peer's address
    // (the application's keyed text table); may be empty.
    std::function<void(uint32_t peerAddress, const QString& user)> loginRecorded;
    // The layout window whose cameras the live routes serve; empty: the main
    // window's.
    std::function<ILayoutWnd*()> layout;
    // The clip index, newest first (the application's GetClipPath); empty:
    // no clips are listed.
    std::function<bool(size_t position, QString& relativePath, zk::FILETIME& fileTime)> getClipPath;
    // A number that changes with what getClipPath gives; 0 or empty: not
    // known, and the clip list is put together for each request.
    std::function<uint64_t()> clipIndexGeneration;
    // A console sends snapshots to the owning instance.
    bool consoleMode = false;
    // The traffic signal's state ("green", "yellow" or "red"); empty: the
    // application's shared status block.
    std::function<QByteArray()> signalState;
    // Arms a timer of the main window (any thread); empty: the main window's.
    std::function<void(unsigned id, unsigned ms)> frameTimer;
    // Queues the snapshot of the active camera of this short name to the GUI
    // thread (not awaited); empty: the layout's camera window.
    std::function<void(const QString& shortName)> saveSnapshot;
    // Failed sign-ins by address and the spacing of a camera's snapshots,
    // shared by every connection of the server.
    std::shared_ptr<LoginThrottle> loginThrottle = std::make_shared<LoginThrottle>();
    std::shared_ptr<RequestSpacing> snapshotSpacing = std::make_shared<RequestSpacing>(kSnapshotGapMs);
    // The log lines about pages asked for through "/file/", shared likewise.
    std::shared_ptr<RequestSpacing> pageAsClipLog
        = std::make_shared<RequestSpacing>(kPageAsClipLogGapMs);
    // The bound on pictures scaled or encoded for single requests, shared by
    // every connection of the server.
    std::shared_ptr<PictureWork> pictureWork = std::make_shared<PictureWork>();
    // Log lines of the connections ("WebServer" is the source); may be empty.
    std::function<void(const QString& text, int level)> log;
};

// Shown in log lines and the "Server" header.
inline const QByteArray kServerName = QByteArrayLiteral("ZorvKelm-HTTP/1.1");

// Whether the server asks for logins ("authenticate"), as this thread last
// read the store.
bool LoginsRequiredNow();

// The reason text of a status code ("206 OK" as the program always sent).
QByteArray StatusText(int code);
// "Content-Type" of a file by its extension; empty when unknown.
QByteArray ContentTypeFor(const QString& path);
// The New clips folder ("/clips/"), read again only when the store has
// changed since this thread last read it.
QString ClipsRoot();

class CWebConnection : public zk::AsyncSocket {
public:
    // The longest a head may take to arrive after accept.
    static constexpr uint32_t kHeadTimeoutMs = 10000;
    // A refused body is drained for at most this long / this many bytes.
    static constexpr uint32_t kDrainMs = 2000;
    static constexpr int64_t kDrainBytes = 64 * 1024;
    static constexpr int kBufferSize = 65536;
    static constexpr int kMaxSendBytes = 32768;
    // The most of a file handed to the socket per turn of the connection's loop.
    static constexpr int64_t kFileTurnBytes = 16 << 20;
    // The longest a turn waits for room in the socket itself before it goes
    // back to the connection's loop.
    static constexpr uint32_t kFileWaitMs = 20;
    // The most of a response stream handed to the socket per notification.
    static constexpr qsizetype kStreamChunkBytes = 256 * 1024;
    // The "/admin" report's body follows its head after this long.
    static constexpr uint32_t kAdminDelayMs = 500;
    // The main window's timer that toggles the traffic signal.
    static constexpr unsigned kSignalTimerId = 500;
    static constexpr unsigned kSignalTimerMs = 10;

    CWebConnection(std::shared_ptr<const ServerSettings> settings, zk::Clock& clock);
    ~CWebConnection() override;

    // Called by the connection thread after Attach.
    void Start(uint32_t peerAddress);
    // The connection's time-outs, looked at by its thread before it sleeps
    // and when woken at NextDueMs. Owner thread.
    void Check();
    // When Check has a time-out to act on next (the clock's time);
    // UINT64_MAX when none is pending. Owner thread.
    uint64_t NextDueMs() const;
    bool IsClosed() const { return m_closed.load(); }
    // Whether the whole request head has come (or was refused as too large).
    // Any thread.
    bool HeadReceived() const { return m_headDone.load(); }
    // Called on the owner thread when the connection becomes closed, so that
    // its thread can end at once rather than at its next check.
    void SetClosedHandler(std::function<void()> handler) { m_onClosed = std::move(handler); }
    // Called on the owner thread when NextDueMs may have changed while the
    // thread is busy (the head came: a route may wait a long while).
    void SetDueChangedHandler(std::function<void()> handler) { m_onDueChanged = std::move(handler); }
    // Any thread: drops the connection (clears the stream, shuts down).
    void Abort();

    // --- Response helpers (append to the output buffer) ---
    void AppendBytes(const char* bytes, qsizetype count);
    void AppendText(QByteArrayView text) { AppendBytes(text.data(), text.size()); }
    void WriteStatusLine(QByteArrayView statusText);
    void WriteStatus(int code);
    void SendStatusOnly(int code);
    // 503 with the seconds after which the client may ask again.
    void SendBusy(uint32_t retryAfterSeconds);
    void WriteHeader(QByteArrayView name, QByteArrayView value);
    void WriteContentLength(int64_t n);
    // True only for a non-empty value.
    bool GetHeader(const QString& name, QString& value) const;
    void StartSend();

    // The request (valid once the head was parsed).
    const RequestHead& Request() const { return m_request; }
    int StatusSent() const { return m_statusSent; }
    int StreamType() const { return m_streamType; }

    // Fills the buffer for a stream type whose response stream ran dry; set
    // by the live stream code. Returns false when nothing more comes.
    using StreamRefill = std::function<bool(CWebConnection&)>;
    static void SetStreamRefill(int streamType, StreamRefill refill);

    // Routes the parsed request: host and port, query values, method,
    // Basic login when the "server" value "authenticate" is set, then the
    // route of the path.
    void ProcessRequest();

    // Maps a URL path to a file: "/clips/..." (any case) into the New clips
    // folder ("clips" "path"), "/stored/..." into the Storage folder
    // ("clips" "archive"), anything else into the web root. None for a URL
    // holding "..", or one that leads out of its folder (symbolic links
    // included) or names the folder itself.
    std::optional<QString> MapUrlToPath(const QString& url) const;
    // A URL mapped with the folder it lies in and that folder's URL prefix
    // ("", "/clips" or "/stored"). The URL may name the folder itself.
    struct MappedUrl {
        QString path;
        QString folder;
        QString prefix;
    };
    std::optional<MappedUrl> MapUrl(const QString& url) const;
    // The absolute URL of a file of the mapped folder.
    QString PathToUrl(const QString& path, const MappedUrl& root) const;
    // The head of a one-JPEG answer of `length` bytes (200, no caching,
    // "Connection: close"); the JPEG follows as the response stream.
    void WriteJpegHead(int64_t length);
    // The clip this connection plays ("/file/"); stopped before the
    // connection goes.
    void SetClipPlayback(std::unique_ptr<CClipPlayback> playback);
    CClipPlayback* ClipPlayback() const { return m_clip.get(); }

    // The live side of the connection (made on first use).
    CLiveClient& Live();
    bool HasLive() const { return m_live != nullptr; }
    // The bytes to send next; the stream type's refill follows once they
    // are out.
    void SetResponseStream(QByteArray stream);
    // The same for bytes the connection does not copy: `keep` holds them
    // until the stream is replaced or the connection ends.
    void SetResponseStream(const char* bytes, qsizetype size, std::shared_ptr<const void> keep);
    void SetStreamType(int type) { m_streamType = type; }
    // From a stream refill that made no part: the refill runs again once the
    // socket has room.
    void RefillWhenWritable() { m_refillDue = true; }
    uint32_t PeerAddress() const { return m_peerAddress; }
    // The connection failed under a wait (reset by the peer) or was closed.
    // A peer that only shut its sending side has not left, unless the answer
    // is an endless stream: nothing would ever end that. Owner thread.
    bool PeerLeft();
    const ServerSettings& Settings() const { return *m_settings; }
    zk::Clock& GetClock() const { return m_clock; }

    const UserRights& Rights() const { return m_rights; }
    // Whether the server asks for logins ("authenticate").
    bool LoginsRequired() const;
    const ScaleQuery& Scale() const { return m_scale; }
    const QString& Path() const { return m_path; }
    const QString& Host() const { return m_host; }
    const QString& PortSuffix() const { return m_portSuffix; }

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;

private:
    void MarkClosed();
    void ShutDownBoth();
    // The answer is a live stream that goes on until the client leaves.
    bool EndlessAnswer() const;
    // The client closed its sending side (or the connection).
    void PeerFinished();
    // The head came: its time-out no longer applies.
    void HeadTimeOutEnded();
    // After a failed Send.
    void SendFailed();
    // The request had no body and nothing came after its head: the answer
    // sent, the socket can close at once without resetting what is in flight.
    bool PeerSendsNothingMore();
    void HeadComplete(QByteArrayView head);
    // Checks the request's credentials against the user's key; on success
    // sets the rights. Throttled: the client's address failed too often and
    // must wait; nothing was checked.
    enum class LoginResult { No, Yes, Throttled };
    LoginResult LogIn();
    void SendAuthRequired(bool withBody);
    // 429 with the seconds to wait.
    void SendTooManyRequests(uint64_t waitMs);
    void ServeFileRequest();
    // Whether the user may see this entry of the clip folders ("/clips/",
    // "/stored/"): the rights of the clip's camera; any entry of the web root.
    bool ClipFolderEntryOpen(const QString& path, const MappedUrl& root, bool folder);
    // Answers a file or a folder the request named.
    bool ServeFile(const QString& path, const MappedUrl& root, bool folder);
    // The first of `names` in `folder` that is a file: a redirection to it.
    bool RedirectToDefaultPage(const QString& folder, const QStringList& names, const MappedUrl& root);
    void SendDirectoryListing(const QString& folder, const MappedUrl& root);
    // A dot name below the root, or a file with the hidden attribute bit.
    bool IsHiddenPath(const QString& path, const MappedUrl& root) const;
    // A page template: the expanded text is the response stream.
    void ServeTemplate(int fd, int64_t size);
    std::optional<QByteArray> TemplateToken(QByteArrayView token, bool& credentials);
    // "/admin": the signal report, its body after kAdminDelayMs.
    void ServeAdmin();
    void FinishAdmin();
    // Sends the next part of the file range; false when OnSend must stop
    // (the socket is full, or the connection failed).
    bool SendFileChunk();
    // Waits for room in the socket until `end`; false once it has passed or
    // the connection is aborted.
    bool WaitForRoom(std::chrono::steady_clock::time_point end);
    void CloseFile();

    std::shared_ptr<const ServerSettings> m_settings;
    zk::Clock& m_clock;
    uint64_t m_acceptedMs = 0;
    QString m_portSuffix;
    QString m_host;
    uint32_t m_peerAddress = 0;
    QString m_path;
    ScaleQuery m_scale;
    UserRights m_rights;

    QByteArray m_received;
    std::atomic<bool> m_headDone {false};
    RequestHead m_request;
    int m_statusSent = 0;

    // Output: bytes [m_outHead, m_out.size()) wait to be sent.
    QByteArray m_out;
    qsizetype m_outHead = 0;

    int m_fileFd = -1;
    int64_t m_rangeNext = 0;
    int64_t m_rangeLeft = 0;
    QByteArray m_responseStream;
    std::shared_ptr<const void> m_streamKeep; // owner of a raw stream's bytes
    qsizetype m_streamPos = 0;
    bool m_hasStream = false;
    bool m_refillDue = false; // the stream type's refill runs at the next OnSend
    int m_streamType = 0;

    uint64_t m_adminDueMs = 0; // the "/admin" body is due; 0: none pending

    // A GET or HEAD without a body: the client sends nothing after its head.
    bool m_requestWhole = false;
    bool m_draining = false;
    bool m_peerFinished = false;
    uint64_t m_drainUntilMs = 0;
    int64_t m_drained = 0;

    std::atomic<bool> m_closed {false};
    std::atomic<bool> m_aborted {false};
    std::function<void()> m_onClosed;
    std::function<void()> m_onDueChanged;

    // A played clip's stream thread pushes to m_live: stopped first.
    std::unique_ptr<CClipPlayback> m_clip;
    // Listed with a camera while it exists; gone before the rest.
    std::unique_ptr<CLiveClient> m_live;
};

} // namespace zk::web
