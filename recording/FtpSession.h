#pragma once
// CFtpSession: the program's one FTP client. It logs in to a server, changes
// into a remote folder and uploads one local file on a thread of its own,
// optionally under the temporary name "temp_" + name that is renamed once the
// file is complete. The connection stays open for the uploads that follow.
//
// One libcurl easy handle (driven through a multi handle, so that StopUpload
// can wake a transfer at once) keeps one control connection. Folders are
// entered one component at a time; user and password never go into a URL.
// Passive mode is curl's default (EPSV, then PASV); active mode lets curl
// choose the address (PORT/EPRT). Proxies come from the environment.
//
// Results are Windows numbers: 0, a Win32 error of the local file, a WinINet
// error (ERROR_INTERNET_*), 1223 for a cancel, or E_FAIL. A reply of 400 or
// more that ends an operation gives ERROR_INTERNET_EXTENDED_ERROR (12003) with
// the reply in ResponseCode/ResponseText. No wait is without limit: connect,
// each server reply and a transfer without progress each have one (Limits).
//
// Threading: Connect, StartUpload, StopUpload and Disconnect belong to the
// owner thread, except that StopUpload may also be called from any other
// thread while an upload runs. Status, BytesSent and the response may be read
// from any thread; the upload thread is their only writer while it runs.

#include "platform/errors/Errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace zk {
class WorkerThread;
} // namespace zk

// WinINet numbers of the FTP client beyond those of app/HttpClient.h.
inline constexpr zk::LONG ERROR_INTERNET_EXTENDED_ERROR = 12003;
// The status of a cancelled upload, and of a session that never started one.
inline constexpr zk::LONG ERROR_CANCELLED = 1223;
// The status when no upload thread could be started.
inline constexpr zk::LONG ERROR_TOO_MANY_TCBS = 155;
// StartUpload's result when the local file cannot be opened (or a writer holds it).
inline constexpr zk::LONG kFtpLocalFileRefused = -3;

namespace zk::detail {
struct FtpLink;
} // namespace zk::detail

class CFtpSession {
public:
    // The bounds of every wait. Tests shorten them; the port is 21 for the
    // program (server profiles have none).
    struct Limits {
        uint16_t port = 21;
        uint32_t connectMs = 30000;
        uint32_t replyMs = 60000;
        // A transfer that makes no progress this long fails with 12002.
        uint32_t stallMs = 60000;
        // How long StopUpload waits for the upload thread before leaving it.
        uint32_t joinMs = 20000;
    };

    // The most characters of a server reply kept in ResponseText.
    static constexpr int kMaxResponseChars = 260;

    CFtpSession();
    explicit CFtpSession(Limits limits);
    // Disconnects (so it may wait for the upload thread, see StopUpload).
    ~CFtpSession();
    CFtpSession(const CFtpSession&) = delete;
    CFtpSession& operator=(const CFtpSession&) = delete;

    // Disconnects, then logs in to `server` at once: 0 and Status 1, or the
    // error (a refused login is 12003 with the server's reply).
    zk::LONG Connect(const QString& server, const QString& user, const QString& password,
        bool passive, bool useTempName);

    // Stops any upload, changes into the folder of `remotePath` when it
    // differs from CurrentFolder ("\" is "/"; an absolute folder starts from
    // "/"), opens `localPath` and starts the upload thread. 0 when it runs
    // (Status 0, or 155 when no thread could be made), −3 when the local file
    // cannot be opened or a writer holds it, 123 for a folder or name holding
    // CR, LF or NUL (nothing is sent), otherwise the error of the folder change.
    zk::LONG StartUpload(const QString& remotePath, const QString& localPath);

    // Cancels a running upload (Status 1223) and waits for its thread, at most
    // Limits::joinMs; a thread still running after that is left to end on its
    // own (it owns what it uses) and a later Connect starts afresh.
    void StopUpload();

    // StopUpload, then closes the connection and forgets CurrentFolder.
    void Disconnect();

    // From any thread: the operation under way (a connect, a folder change,
    // an upload, also curl's wait for a reply) ends within about a second
    // with 1223, and so does every later one. For the program's stop.
    void Halt();

    // On a connected session with no upload running, in CurrentFolder: removes
    // the remote file `name`, or renames `from` to `to` (a file `to` is
    // replaced where the server allows it). 0 or the error (12003 with the
    // server's reply); 123 for a name holding CR, LF or NUL.
    zk::LONG Delete(const QString& name);
    zk::LONG Rename(const QString& from, const QString& to);

    // True while a logged-in connection is open (or may be, for an upload
    // that ended with a transfer error).
    bool Connected() const;

    // 1223 before any connect; 1 after a connect; 0 while an upload runs; 1
    // once it completed; otherwise the error that ended it.
    zk::LONG Status() const;
    // Bytes of the file handed to the data connection so far (not those
    // merely read into curl's buffer), plus 1 once the remote file is closed,
    // plus 1 after the old remote file is deleted (temporary names only), plus
    // 1 at the end of a successful upload.
    uint64_t BytesSent() const;
    uint64_t FileLength() const;
    // The server's reply after an error 12003 (code, and the reply line).
    zk::LONG ResponseCode() const;
    QString ResponseText() const;
    // The remote folder entered last (as given; "" after Disconnect).
    QString CurrentFolder() const { return m_currentFolder; }
    // The name the upload thread writes: "temp_" + `remoteName` with temporary
    // names, unless the name starts with "temp_" already.
    static QString UploadName(const QString& remoteName, bool useTempName);

    // Called on the upload thread once Status leaves 0, so a waiting owner
    // can wake at once; never after StopUpload returned, even for a thread
    // left running. It must not call into the session. Set before StartUpload.
    void SetStatusListener(std::function<void()> listener);

private:
    struct UploadJob {
        std::shared_ptr<zk::detail::FtpLink> link;
        QString name;
        QString remoteName;
        QByteArray folderUrlPath;
    };
    zk::LONG ChangeFolder(const QString& folder);
    zk::LONG RunCommands(const QStringList& commands);
    static void RunUpload(const UploadJob& job);

    Limits m_limits;
    zk::detail::FtpLink& Link() const;

    // Set by Halt; every link of the session shares it.
    std::shared_ptr<std::atomic<bool>> m_halted;
    // Replaced (by the owner thread) only when an upload thread was left running.
    std::atomic<std::shared_ptr<zk::detail::FtpLink>> m_link;
    std::unique_ptr<zk::WorkerThread> m_thread;
    bool m_useTempName = false;
    QString m_currentFolder;
    QString m_remoteName;
    QString m_remotePath;
    QString m_localPath;
    std::function<void()> m_listener;
};
