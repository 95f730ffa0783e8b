/*
 * Turns a camera image into a named JPEG and puts it into a folder, onto an FTP server, or both.
 * ExpandName makes the base name, FolderPlan and ServerPlan turn it into a target and ring steps
 * without touching a file, and PostToFolder and PostToServer carry those steps out. The ring
 * position lives in the poster's copy of the settings and goes back through storeRingPos. Prepare
 * has to run before an FTP posting, since it fills in the profile and remote folder the uploads
 * use. Waits share one mutex and condition variable, which Stop and the session's status listener
 * signal.
 */
#include "camera/ImagePosting.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "platform/fd/WriteAll.h"
#include "platform/media/JpegEncoder.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <locale.h>

using zk::LONG;

namespace {

const QString kDefaultFolder = QStringLiteral("c:\\ZorvKelm\\www");

// "FTP PutFile: %d", "FTP Connect: %d"
constexpr unsigned kIdsPutFile = 58610;
constexpr unsigned kIdsConnect = 58611;

QString FormatNumber(const QString& text, LONG value)
{
    return QString(text).replace(QLatin1String("%d"), QString::number(value));
}

// One name inside the posting folder: the parts between "/" and "\" that are
// names, joined by "_". "." and ".." parts, and the empty ones of leading or
// doubled separators, are dropped, so no template leaves the folder.
QString OneFolderEntry(QString expanded)
{
    // For example, "a/../b\c" becomes "a_b_c", and "../" becomes empty.
    QStringList parts = expanded.replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    parts.removeIf([](const QString& part) { return part == u"." || part == u".."; });
    return parts.join(u'_');
}

} // namespace

PostingSettings PostingSettings::Read(const QString& key)
{
    const auto dword = [&key](const char* name, zk::DWORD fallback) {
        return GetRegDword(kRegistryRoot, key, QLatin1String(name), fallback);
    };
    const auto text = [&key](const char* name, const QString& fallback) {
        return GetRegString(kRegistryRoot, key, QLatin1String(name), fallback);
    };
    PostingSettings s;
    s.enable = dword("enable", 0) != 0;
    s.postStart = dword("poststart", 0) != 0;
    s.fileName = text("filename", s.fileName);
    s.targetFile = dword("target_file", 0) != 0;
    s.targetFtp = dword("target_ftp", 0) != 0;
    // A missing "target" reads as -1, which is also the value written after a conversion, so both
    // mean there is nothing to convert.
    const zk::DWORD legacy = dword("target", zk::DWORD(-1));
    if (legacy == 0 || legacy == 1) {
        (legacy == 0 ? s.targetFile : s.targetFtp) = true;
        // The new flags are stored before "target" is reset, so a conversion cut short between the
        // writes runs again at the next read.
        SetRegDword(kRegistryRoot, key, QStringLiteral("target_file"), s.targetFile ? 1 : 0);
        SetRegDword(kRegistryRoot, key, QStringLiteral("target_ftp"), s.targetFtp ? 1 : 0);
        SetRegDword(kRegistryRoot, key, QStringLiteral("target"), zk::DWORD(-1));
    }
    s.folder = zk::MapWindowsPath(text("folder", kDefaultFolder));
    s.quality = int(dword("postquality", 50));
    s.useTimer = dword("usetimer", 1) != 0;
    s.rename = dword("rename", 1) != 0;
    s.ring = dword("ring", 0) != 0;
    s.ringSize = zk::posting::ClampRingSize(dword("ringisze", 10));
    // Needs the clamped size from the line above, which is at least 1, so the remainder never
    // divides by zero. A stored 12 with size 10 becomes 2.
    s.ringPos = dword("ringpos", 0) % s.ringSize;
    s.ftpFolder = text("ftpfolder", QString());
    s.ftpServer = text("ftpserver", QString());
    return s;
}

namespace zk::posting {

uint32_t ClampRingSize(uint32_t stored)
{
    return std::clamp<uint32_t>(stored, 1, kMaxRingSize);
}

QString ExpandName(const QString& templ, const QDateTime& local, const QString& shortName)
{
    // The date fields with the C locale's names, as the runtime's default
    // locale gives them.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    struct tm fields { };
    const QDate d = local.date();
    const QTime t = local.time();
    fields.tm_year = d.year() - 1900;
    fields.tm_mon = d.month() - 1;
    fields.tm_mday = d.day();
    fields.tm_hour = t.hour();
    fields.tm_min = t.minute();
    fields.tm_sec = t.second();
    // Qt counts Monday as 1 to Sunday as 7, while tm_wday wants Sunday as 0; the remainder maps 7
    // to 0 and leaves the rest.
    fields.tm_wday = d.dayOfWeek() % 7;
    fields.tm_yday = d.dayOfYear() - 1;
    fields.tm_isdst = -1;
    const QByteArray format = templ.toUtf8();
    // The limit counts characters with the terminator, as the buffer did.
    char out[kMaxNameChars * 4 + 1];
    // strftime_l returns 0 when the result does not fit, which gives an empty name here.
    const size_t n = format.isEmpty()
        ? 0
        : ::strftime_l(out, sizeof out, format.constData(), &fields, cLocale);
    QString name = QString::fromUtf8(out, qsizetype(n));
    // The longest name kept is therefore 127 UTF-16 units.
    if (name.size() >= kMaxNameChars)
        name.clear();
    // The short name goes in after the date expansion, so a percent sign in it is not read as a
    // field, and it does not count towards the length limit. Separators in it are still joined,
    // because OneFolderEntry runs last.
    return OneFolderEntry(name.replace(QStringLiteral("&CAM"), shortName));
}

QString RingName(const QString& name, uint32_t number)
{
    return QStringLiteral("%1_%2.jpg").arg(name).arg(number, 3, 10, QLatin1Char('0'));
}

std::vector<RingStep> ShiftPlan(const QString& name, uint32_t ringSize)
{
    // For size 3 the steps are: remove 002, move 001 to 002, move 000 to 001. Going from the top
    // down, each move lands on a number already vacated; the other way round, one file would
    // overwrite the next. Size 1 gives just the removal of 000.
    const uint32_t size = ClampRingSize(ringSize);
    std::vector<RingStep> steps;
    steps.push_back({RingName(name, size - 1), QString()});
    for (uint32_t i = size - 1; i >= 1; --i)
        steps.push_back({RingName(name, i - 1), RingName(name, i)});
    return steps;
}

PostPlan FolderPlan(const PostingSettings& s, const QString& name)
{
    PostPlan plan;
    const uint32_t size = ClampRingSize(s.ringSize);
    if (s.ring && s.rename) {
        plan.before = ShiftPlan(name, size);
        plan.target = RingName(name, 0);
        plan.nextRingPos = 0;
    } else if (s.ring) {
        plan.target = RingName(name, s.ringPos % size);
        // With size 10 and position 9 the image goes to 009 and the next position is 0. Taking the
        // remainder before adding 1 also keeps a huge position from overflowing.
        plan.nextRingPos = (s.ringPos % size + 1) % size;
    } else {
        plan.target = name + QStringLiteral(".jpg");
    }
    return plan;
}

PostPlan ServerPlan(const PostingSettings& s, const QString& name)
{
    PostPlan plan;
    const uint32_t size = ClampRingSize(s.ringSize);
    if (s.ring && !s.rename) {
        plan.target = RingName(name, s.ringPos % size);
        plan.nextRingPos = (s.ringPos % size + 1) % size;
        return plan;
    }
    plan.target = name + QStringLiteral(".jpg");
    if (s.ring) {
        // On the server the shift waits until the plain name is uploaded, so a failed upload
        // leaves the numbered files as they were. For size 3: remove 002, 001 to 002, 000 to 001,
        // then the new file to 000.
        plan.after = ShiftPlan(name, size);
        plan.after.push_back({plan.target, RingName(name, 0)});
        plan.nextRingPos = 0;
    }
    return plan;
}

QString RemoteFolder(const QString& ftpFolder, const QString& profileFolder)
{
    return zk::ftpbackup::BackupFolder(ftpFolder, profileFolder);
}

QString RemotePath(const QString& folder, const QString& fileName)
{
    return folder.isEmpty() ? fileName : folder + u'/' + fileName;
}

namespace {

std::optional<QByteArray> EncodeJpeg(const QImage& image, int quality)
{
    if (image.isNull())
        return std::nullopt;
    // The encoder takes bottom-up BGRX rows of width * 4 bytes.
    const QImage rows = image.convertToFormat(QImage::Format_RGB32).mirrored(false, true);
    JpegEncoder encoder;
    std::vector<uint8_t> out;
    if (!encoder.Encode(rows.constBits(), rows.width(), rows.height(), 0, 0, quality, out))
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

} // namespace

bool WriteWhole(const QString& path, const QByteArray& bytes)
{
    const QFileInfo info(path);
    // The temporary file sits in the target's own folder so that the rename stays on one file
    // system, where it replaces the target in one step.
    const QString temp
        = info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".part");
    const QByteArray tempName = QFile::encodeName(temp);
    ::unlink(tempName.constData());
    // O_EXCL refuses an existing file, which is why the leftover of an interrupted write is
    // unlinked first.
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = zk::WriteAll(fd, bytes.constData(), size_t(bytes.size()));
    // Closed even after a failed write, so the descriptor is not leaked; the result counts because
    // some file systems report write errors only here.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed
        || ::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tempName.constData());
        return false;
    }
    return true;
}

bool SaveJpeg(const QImage& image, int quality, const QString& path)
{
    const std::optional<QByteArray> jpeg = EncodeJpeg(image, quality);
    return jpeg && WriteWhole(path, *jpeg);
}

} // namespace zk::posting

using namespace zk::posting;

CImagePoster::CImagePoster(PostingSettings settings, ImagePosterServices services)
    : m_s(std::move(settings))
    , m_services(std::move(services))
    , m_session(m_services.limits)
{
    // Clamped here too, because the settings need not come from Read: a size of 0 would make the
    // next line divide by zero.
    m_s.ringSize = ClampRingSize(m_s.ringSize);
    m_s.ringPos %= m_s.ringSize;
    if (!m_services.log) {
        m_services.log = [name = m_services.shortName](
                             const QString& text, int level) { LogMessage(name, text, level); };
    }
    if (!m_services.countPosted)
        m_services.countPosted = [] {};
    if (!m_services.setBusy)
        m_services.setBusy = [](bool) {};
    if (!m_services.running)
        m_services.running = [] { return true; };
    if (!m_services.storeRingPos)
        m_services.storeRingPos = [](uint32_t) {};
    m_session.SetStatusListener([this] {
        // Taking the mutex keeps a status change from falling between a waiter's check and its
        // sleep, where the wake-up would be lost.
        std::lock_guard lock(m_napMutex);
        m_napCv.notify_all();
    });
}

CImagePoster::~CImagePoster()
{
    Stop();
    // Done while the mutex and condition variable of the status listener still exist; they are
    // declared after m_session and so are destroyed before it.
    m_session.Disconnect();
}

bool CImagePoster::Prepare()
{
    if (!m_s.targetFtp || !(m_s.enable || m_s.postStart))
        return true;
    std::optional<FtpServerProfile> profile;
    if (!m_s.ftpServer.isEmpty())
        profile = m_services.profile(m_s.ftpServer);
    if (!profile) {
        m_services.log(QStringLiteral("Check Post FTP server setting"), 1);
        return false;
    }
    m_profile = *profile;
    m_remoteFolder = RemoteFolder(m_s.ftpFolder, m_profile.folder);
    return true;
}

void CImagePoster::Nap(uint32_t ms)
{
    // In steps, so that a camera stop seen through `running` ends it soon.
    zk::Clock& clock = *m_services.clock;
    // A fixed end keeps early wake-ups, such as those from the status listener, from stretching
    // the wait. Nap(250) waits in steps of up to 100, 100 and 50 ms.
    const uint64_t end = clock.NowMs() + ms;
    std::unique_lock lock(m_napMutex);
    for (uint64_t now = clock.NowMs(); now < end && !Stopped(); now = clock.NowMs()) {
        clock.WaitFor(lock, m_napCv, uint32_t(std::min<uint64_t>(end - now, kCheckMs)),
            [this] { return m_stopped.load(); });
    }
}

void CImagePoster::Stop()
{
    {
        std::lock_guard lock(m_napMutex);
        // Set under the mutex, so a waiter has either seen the flag or is already asleep when
        // notify_all runs.
        m_stopped = true;
    }
    m_napCv.notify_all();
}

void CImagePoster::IdlePass()
{
    if (!m_session.Connected())
        return;
    // Passes count only while connected, and Post sets the count back to 0. At 100 ms a pass, the
    // 600th closes the connection after about a minute.
    if (++m_idlePasses >= kIdlePasses) {
        m_session.Disconnect();
        m_idlePasses = 0;
    }
}

uint32_t CImagePoster::Post(const QImage& image)
{
    m_idlePasses = 0;
    // Expanded once, so that folder and server get the same name even if the second changes
    // between the two postings.
    const QString name = ExpandName(m_s.fileName, m_services.now(), m_services.shortName);
    if (m_s.targetFile)
        PostToFolder(image, name);
    if (m_s.targetFtp && !m_stopped)
        return PostToServer(image, name);
    return 0;
}

void CImagePoster::PostToFolder(const QImage& image, const QString& name)
{
    const PostPlan plan = FolderPlan(m_s, name);
    const QString dir = m_s.folder + u'/';
    // The results are ignored, since a ring that has not filled up yet lacks some of the numbers.
    for (const RingStep& step : plan.before) {
        const QByteArray from = QFile::encodeName(dir + step.from);
        if (step.to.isEmpty())
            ::unlink(from.constData());
        else
            ::rename(from.constData(), QFile::encodeName(dir + step.to).constData());
    }
    if (plan.nextRingPos) {
        // Moved on before the save and whatever its result, unlike on the server, where only a
        // finished upload does so.
        m_s.ringPos = *plan.nextRingPos;
        m_services.storeRingPos(m_s.ringPos);
    }
    if (SaveJpeg(image, m_s.quality, dir + plan.target))
        m_services.countPosted();
}

uint32_t CImagePoster::Failed(const QString& text)
{
    m_services.log(text, 1);
    return kErrorPauseMs;
}

QString CImagePoster::ErrorText(LONG error, const QString& other) const
{
    if (error == ERROR_INTERNET_EXTENDED_ERROR) {
        return QStringLiteral("FTP 12003: %1, %2")
            .arg(m_session.ResponseCode())
            .arg(m_session.ResponseText().left(250));
    }
    return FormatNumber(other, error);
}

bool CImagePoster::PostFolder(const QString& folder, FolderKind kind)
{
    QDir().mkpath(folder);
    if (!m_s.targetFile && !m_s.targetFtp)
        return false;
    if (m_s.targetFtp) {
        if (const LONG error = m_session.Connect(m_profile.server, m_profile.user,
                m_profile.password, m_profile.passive, m_profile.tempFiles)) {
            m_services.log(ErrorText(error, zk::LoadString(kIdsConnect)), 1);
            return false;
        }
    }
    bool posted = false;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& file : files) {
        // A Shutdown posting goes on after Stop and passes false to WaitForUpload, so there only a
        // stall cuts an upload short.
        if (kind == FolderKind::Startup && Stopped())
            break;
        if (m_s.targetFile) {
            QFile in(file.absoluteFilePath());
            const bool copied = in.open(QIODevice::ReadOnly)
                && WriteWhole(m_s.folder + u'/' + file.fileName(), in.readAll());
            if (!copied)
                m_services.log(QStringLiteral("Move: %1").arg(errno), 1);
        }
        if (!m_s.targetFtp)
            continue;
        m_services.setBusy(true);
        if (const LONG error = m_session.StartUpload(
                RemotePath(m_remoteFolder, file.fileName()), file.absoluteFilePath())) {
            m_services.log(ErrorText(error, zk::LoadString(kIdsPutFile)), 1);
        } else {
            WaitForUpload(kind == FolderKind::Startup);
            m_session.StopUpload();
            // Status is 0 while an upload runs, 1 once it has succeeded and otherwise an error
            // code. Copies into the folder target do not count for the result.
            if (m_session.Status() == 1)
                posted = true;
        }
        m_services.setBusy(false);
    }
    m_session.Disconnect();
    return posted;
}

uint32_t CImagePoster::PostToServer(const QImage& image, const QString& name)
{
    // Clears the busy flag on every return path below, the early ones included.
    struct Busy {
        ImagePosterServices& s;
        explicit Busy(ImagePosterServices& services)
            : s(services)
        {
            s.setBusy(true);
        }
        ~Busy() { s.setBusy(false); }
    } busy(m_services);

    if (!m_session.Connected()) {
        if (const LONG error = m_session.Connect(m_profile.server, m_profile.user,
                m_profile.password, m_profile.passive, m_profile.tempFiles))
            return Failed(ErrorText(error, zk::LoadString(kIdsConnect)));
    }
    const std::optional<QByteArray> jpeg = EncodeJpeg(image, m_s.quality);
    std::optional<zk::TempFile> temp = zk::CreateTempFile(
        QStringLiteral("post_%1_").arg(m_services.shortName), QStringLiteral(".jpg"));
    if (!jpeg || !temp || !zk::WriteAll(temp->fd(), jpeg->constData(), size_t(jpeg->size()))
        || !temp->Close()) {
        // Saved at once, before the calls that build the message can change errno.
        const int error = errno;
        return Failed(
            QStringLiteral("Error %1/%2 writing %3")
                .arg(jpeg ? 0 : 1)
                .arg(error)
                .arg(temp ? temp->path() : QStringLiteral("post_") + m_services.shortName));
    }

    const PostPlan plan = ServerPlan(m_s, name);
    if (const LONG error
        = m_session.StartUpload(RemotePath(m_remoteFolder, plan.target), temp->path())) {
        // The message is built before Disconnect, because ErrorText takes the server's reply from
        // the session.
        const uint32_t pause = Failed(ErrorText(error, zk::LoadString(kIdsPutFile)));
        m_session.Disconnect();
        return pause;
    }
    // A stop cancels this upload only when the profile has tempFiles set; otherwise it runs on to
    // its end or to a stall.
    if (WaitForUpload(m_profile.tempFiles))
        return kErrorPauseMs; // stalled: the next image after the pause
    m_session.StopUpload();
    const LONG status = m_session.Status();
    if (status == 1) {
        m_services.countPosted();
        for (const RingStep& step : plan.after) {
            // A number not there yet is no failure.
            if (step.to.isEmpty())
                m_session.Delete(step.from);
            else
                m_session.Rename(step.from, step.to);
        }
        if (plan.nextRingPos) {
            m_s.ringPos = *plan.nextRingPos;
            m_services.storeRingPos(m_s.ringPos);
        }
        return 0;
    }
    // A cancelled upload is no failure: nothing is logged, no pause is asked for and the server's
    // ring stays as it was.
    if (status == ERROR_CANCELLED)
        return 0;
    const uint32_t pause = Failed(ErrorText(status, QStringLiteral("FTP send error: %d")));
    m_session.Disconnect();
    return pause;
}

bool CImagePoster::WaitForUpload(bool stopEnds)
{
    zk::Clock& clock = *m_services.clock;
    uint64_t last = m_session.BytesSent();
    uint64_t progressAt = clock.NowMs();
    while (m_session.Status() == 0) {
        const uint64_t sent = m_session.BytesSent();
        // Progress restarts the stall clock, so a slow upload may last far longer than 30 seconds
        // as long as bytes keep moving.
        if (sent > last) {
            last = sent;
            progressAt = clock.NowMs();
        }
        const bool stalled = clock.NowMs() - progressAt > kStallMs;
        if ((stopEnds && Stopped()) || stalled) {
            m_session.Disconnect(); // cancels the upload
            return stalled;
        }
        std::unique_lock lock(m_napMutex);
        // The status listener can end this wait early; the 100 ms limit is there for stalls and
        // for `running`, which signal nothing.
        clock.WaitFor(lock, m_napCv, kCheckMs,
            [this, stopEnds] { return (stopEnds && m_stopped.load()) || m_session.Status() != 0; });
    }
    return false;
}
