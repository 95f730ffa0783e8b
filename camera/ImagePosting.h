#pragma once
// Image posting: the camera's pending post image saved as a JPEG into a
// folder and/or uploaded to an FTP server, under a name made from the
// "filename" template, optionally as a numbered ring of files ("name_000.jpg"
// ...). CImagePoster holds one camera's posting settings and FTP session and
// posts one image per call; the posting thread runs it every 100 ms.
//
// The ring and naming rules are pure functions here, so that they can be
// checked by tables; the poster applies them to the folder (delete and
// rename(2)) and to the server (DELE, RNFR, RNTO).
//
// Threading: a poster belongs to one thread. Stop may be called from any
// thread; it ends the poster's waits at once and cancels an upload.

#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "recording/ClipFtpBackup.h"
#include "recording/FtpSession.h"

#include <QDateTime>
#include <QImage>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

// The "Cameras\<camera>\WebCam" values the posting reads once at its start.
struct PostingSettings {
    bool enable = false; // "enable"
    bool postStart = false; // "poststart"
    QString fileName = QStringLiteral("&CAM"); // "filename"
    bool targetFile = false; // "target_file"
    bool targetFtp = false; // "target_ftp"
    QString folder; // "folder", mapped to a local path
    int quality = 50; // "postquality"
    bool useTimer = true; // "usetimer"
    bool rename = true; // "rename"
    bool ring = false; // "ring"
    uint32_t ringPos = 0; // "ringpos"
    uint32_t ringSize = 10; // "ringisze", read clamped to 1..1000
    QString ftpFolder; // "ftpfolder"
    QString ftpServer; // "ftpserver"

    // Reads the values under `key` ("Cameras\<camera>\WebCam"); a legacy
    // "target" is converted and rewritten as -1.
    static PostingSettings Read(const QString& key);
};

namespace zk::posting {

inline constexpr uint32_t kMaxRingSize = 1000;
// The most characters of an expanded "filename" template.
inline constexpr int kMaxNameChars = 128;

// The ring size as used: 1 to 1000.
uint32_t ClampRingSize(uint32_t stored);

// The "filename" template's date fields expanded for `local` (C-locale
// names), at most 128 characters (empty when longer), then "&CAM" replaced by
// `shortName`. The name stays one entry of the posting folder: the path
// parts it names are joined by "_", "." and ".." parts dropped.
QString ExpandName(const QString& templ, const QDateTime& local, const QString& shortName);

// "<name>_<nnn>.jpg".
QString RingName(const QString& name, uint32_t number);

// One step of a ring plan: remove `from` (when `to` is empty) or move `from`
// to `to`, replacing it.
struct RingStep {
    QString from;
    QString to;
    bool operator==(const RingStep&) const = default;
};

// The shift of a ring with "rename" before the newest file becomes number
// 000: remove the last number, move each number up by one from the top.
std::vector<RingStep> ShiftPlan(const QString& name, uint32_t ringSize);

// Where an image goes and what follows its posting.
struct PostPlan {
    QString target; // file name in the folder, or the remote name uploaded
    std::vector<RingStep> before; // steps before the folder save
    std::vector<RingStep> after; // steps on the server after the upload
    std::optional<uint32_t> nextRingPos; // written back to "ringpos"
};
PostPlan FolderPlan(const PostingSettings& s, const QString& name);
PostPlan ServerPlan(const PostingSettings& s, const QString& name);

// The remote folder: "ftpfolder" trimmed; a relative one joined to the
// profile's folder.
QString RemoteFolder(const QString& ftpFolder, const QString& profileFolder);
// The remote path of a file: behind the folder when there is one.
QString RemotePath(const QString& folder, const QString& fileName);

// Writes `image` as a JPEG at `quality` to `path`; false on failure.
bool SaveJpeg(const QImage& image, int quality, const QString& path);
// Writes `bytes` to a temporary name in the folder of `path` and renames it
// over `path`, so that a reader never sees half a file.
bool WriteWhole(const QString& path, const QByteArray& bytes);

} // namespace zk::posting

// What the poster needs of the program; tests replace any of it.
struct ImagePosterServices {
    QString shortName;
    // A line of the message log under the camera's short name.
    std::function<void(const QString& text, int level)> log;
    // Writes "ringpos" back.
    std::function<void(uint32_t ringPos)> storeRingPos;
    // The camera's posted-images counter and FTP-busy byte.
    std::function<void()> countPosted;
    std::function<void(bool busy)> setBusy;
    std::function<std::optional<FtpServerProfile>(const QString& name)> profile
        = FtpServerProfile::Read;
    // The local time names are made for.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    // False once the camera stops: waits end within 100 ms, as after Stop.
    std::function<bool()> running = [] { return true; };
    zk::Clock* clock = &zk::SystemClock();
    CFtpSession::Limits limits;
};

class CImagePoster {
public:
    static constexpr uint32_t kErrorPauseMs = 5000;
    static constexpr uint32_t kCheckMs = 100;
    static constexpr uint32_t kStallMs = 30000;
    // Loop passes (of 100 ms) without a posting before an idle FTP
    // connection is closed.
    static constexpr int kIdlePasses = 600;

    CImagePoster(PostingSettings settings, ImagePosterServices services);
    ~CImagePoster();
    CImagePoster(const CImagePoster&) = delete;
    CImagePoster& operator=(const CImagePoster&) = delete;

    // The start's FTP profile check: false (after logging "Check Post FTP
    // server setting") when the FTP target needs a profile that is missing.
    bool Prepare();

    // Posts `image` to the targets. Returns the pause the loop takes after it
    // (kErrorPauseMs after an FTP failure).
    uint32_t Post(const QImage& image);

    // Posts every file of `folder` (created when missing) to the targets:
    // copied whole into the folder target, uploaded to the FTP target. A
    // Startup posting ends when the camera stops. True when a file went to
    // the FTP server.
    enum class FolderKind { Startup, Shutdown };
    bool PostFolder(const QString& folder, FolderKind kind);

    // One pass of the loop without an image: counts idle passes of an open
    // FTP connection and closes it after kIdlePasses.
    void IdlePass();

    // Waits `ms` on the clock, or until Stop.
    void Nap(uint32_t ms);
    // Ends every wait at once and cancels an upload; the poster posts no more.
    void Stop();
    bool Stopped() const { return m_stopped.load() || !m_services.running(); }

    const PostingSettings& Settings() const { return m_s; }
    CFtpSession& Session() { return m_session; }

private:
    void PostToFolder(const QImage& image, const QString& name);
    uint32_t PostToServer(const QImage& image, const QString& name);
    uint32_t Failed(const QString& text);
    // True when the upload stalled and was given up.
    bool WaitForUpload(bool stopEnds);
    QString ErrorText(zk::LONG error, const QString& other) const;

    PostingSettings m_s;
    ImagePosterServices m_services;
    FtpServerProfile m_profile;
    QString m_remoteFolder;
    CFtpSession m_session;
    int m_idlePasses = 0;
    std::atomic<bool> m_stopped {false};
    std::mutex m_napMutex;
    std::condition_variable_any m_napCv;
};
