// The clip viewer's commands on the shown frame and the open file: the
// context menu, snapshot, clipboard, print, trim/export with its replace
// steps, and dropped files.
#include "ui/ClipViewerWnd.h"

#include "platform/media/JpegEncoder.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/FileOps.h"
#include "res/menus/MenuTables.h"
#include "ui/ClipViewerGeometry.h"
#include "ui/DroppedFiles.h"
#include "ui/menus/MenuBuilder.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk;

namespace {

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file's times and mode as they were before a replace.
struct FileStatus {
    struct stat st { };
    std::optional<uint32_t> attributes;
};

std::optional<FileStatus> ReadStatus(const QString& path)
{
    FileStatus status;
    if (::stat(QFile::encodeName(path).constData(), &status.st) != 0)
        return std::nullopt;
    status.attributes = GetClipAttributes(path);
    return status;
}

// Puts the times, mode and clip attributes back; failures are ignored, the
// file itself is in place.
void RestoreStatus(const QString& path, const FileStatus& status)
{
    const QByteArray name = QFile::encodeName(path);
    const struct timespec times[2] = {status.st.st_atim, status.st.st_mtim};
    ::utimensat(AT_FDCWD, name.constData(), times, 0);
    ::chmod(name.constData(), status.st.st_mode & 07777);
    if (status.attributes)
        SetClipAttributes(path, *status.attributes);
}

// Writes `bytes` to a temporary beside `path` and renames it over `path`
// once every byte is written and synced. 0, or the errno of the failure,
// with the temporary removed and a file at `path` untouched.
int WriteThroughTemporary(const QString& path, const std::vector<uint8_t>& bytes)
{
    const QFileInfo info(path);
    QByteArray temp = QFile::encodeName(
        info.path() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return errno;
    size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::fchmod(fd, 0644) != 0 && error == 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temp.constData());
    return error;
}

bool IsDropType(const QString& path)
{
    const QString type = path.right(3).toLower();
    return type == u"avi" || type == u"wmv" || type == u"jpg" || type == u"zkd";
}

} // namespace

// --- Context menu ---

bool CClipViewerWnd::MarksDiffer() const
{
    // The kind bits always differ; the frames tell whether there is a cut.
    return (m_marks[0] & viewer::kMarkFrameMask) != (m_marks[1] & viewer::kMarkFrameMask);
}

menus::MenuItem CClipViewerWnd::ContextMenuItems() const
{
    menus::MenuItem menu = menus::LoadMenu(menus::kClipViewerMenu)->items.front();
    const bool frame = m_bOpen && HasFrame();
    const auto set = [&menu](unsigned id, bool enabled) {
        if (menus::MenuItem* item = menu.Find(id))
            item->enabled = enabled;
    };
    menu.Find(kFullScreen)->checked = m_bFullScreen;
    set(kZoomOut, std::abs(m_dZoom - 1.0) > 0.01);
    set(kTrimExport, MarksDiffer() && m_bOpen && m_bHasFormat && bool(m_services.trimExportDialog));
    set(kCopy, frame);
    set(kPrint, frame);
    set(kSnapshot, frame && m_bHasFormat);
    return menu;
}

void CClipViewerWnd::contextMenuEvent(QContextMenuEvent* event)
{
    const std::unique_ptr<QMenu> menu = menus::BuildMenu(ContextMenuItems(), this);
    // A menu asked for from the keyboard opens at the mouse all the same.
    const QPoint at
        = event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : QCursor::pos();
    m_bMenuOpen = true;
    unsetCursor();
    QAction* chosen = menu->exec(at);
    m_bMenuOpen = false;
    if (const unsigned id = menus::CommandOf(chosen))
        OnCommand(id, nullptr);
}

// --- Snapshot, clipboard, print ---

std::optional<QString> CClipViewerWnd::WriteSnapshot(const QString& path) const
{
    // The frame is held top-down; the encoder reads bottom-up rows.
    const QImage frame = Frame().mirrored(false, true);
    if (frame.isNull())
        return QStringLiteral("Unable to draw bitmap: %1").arg(0);
    std::vector<uint8_t> jpeg;
    JpegEncoder encoder;
    if (!encoder.Encode(frame.constBits(), frame.width(), frame.height(), 0, 0, 95, jpeg))
        return QStringLiteral("Unable to draw bitmap: %1").arg(1);
    // A temporary beside the file, renamed over it only when complete: a
    // full disk leaves a file that was there as it was.
    if (const int error = WriteThroughTemporary(path, jpeg))
        return QStringLiteral("Unable to save %1: %2").arg(path, ErrnoText(error));
    return std::nullopt;
}

void CClipViewerWnd::SaveSnapshot()
{
    if (!m_bOpen || !m_bHasFormat || !HasFrame() || !m_services.askSnapshotPath)
        return;
    const QString proposal
        = viewer::SnapshotProposal(m_path, [](const QString& p) { return QFileInfo::exists(p); });
    const std::optional<QString> path = m_services.askSnapshotPath(proposal);
    if (!path)
        return;
    if (const auto error = WriteSnapshot(*path)) {
        if (m_services.message)
            m_services.message(*error);
        return;
    }
    if (m_services.addClip)
        m_services.addClip(*path);
}

void CClipViewerWnd::CopyFrame()
{
    const QImage frame = Frame();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (frame.isNull() || !clipboard) {
        if (m_services.message)
            m_services.message(QStringLiteral("SetClipboard error: %1").arg(0));
        return;
    }
    clipboard->setImage(frame);
}

bool CClipViewerWnd::PrintPage(QPagedPaintDevice& device) const
{
    const QImage frame = Frame();
    QPainter p;
    if (frame.isNull() || !p.begin(&device))
        return false;
    const QRect page(0, 0, device.width(), device.height());
    p.drawImage(
        viewer::PrintRect(page, frame.size(), device.logicalDpiX(), device.logicalDpiY()), frame);
    return p.end();
}

void CClipViewerWnd::PrintFrame()
{
    if (!m_bOpen || !HasFrame() || !m_services.print)
        return;
    bool drawn = true;
    const bool printed = m_services.print([this, &drawn](QPagedPaintDevice& device) {
        drawn = PrintPage(device);
        return drawn;
    });
    if (printed && !drawn && m_services.message)
        m_services.message(QStringLiteral("Unable to CreatePrinterDC: %1").arg(0));
}

// --- Trim/export ---

namespace {
TrimExportDialogFactory& TrimExportDialogs()
{
    static TrimExportDialogFactory factory;
    return factory;
}
} // namespace

void SetTrimExportDialogFactory(TrimExportDialogFactory factory)
{
    TrimExportDialogs() = std::move(factory);
}

const TrimExportDialogFactory& InstalledTrimExportDialogFactory()
{
    return TrimExportDialogs();
}

void CClipViewerWnd::TrimExport()
{
    if (!m_bOpen || !m_bHasFormat || !MarksDiffer() || !m_services.trimExportDialog)
        return;
    StopPlay();
    const std::unique_ptr<ITrimExportDialog> dialog = m_services.trimExportDialog();
    if (!dialog)
        return;
    const QString original = m_path;
    const TrimExportResult result = dialog->Run(original, m_marks[0], m_marks[1]);
    if (result.ok && result.replace && !result.exportedPath.isEmpty())
        ReplaceClip(original, result.exportedPath);
}

void CClipViewerWnd::ReplaceClip(const QString& original, const QString& exported)
{
    CloseClip();
    const auto keep = [&](const QString& text) {
        if (m_services.message)
            m_services.message(text);
        OpenClip(original);
    };
    const std::optional<FileStatus> status = ReadStatus(original);
    const QString target = original.left(original.size() - 3) + exported.right(3);
    const bool sameName = target == original;
    // Another clip of the new name is never replaced unasked.
    if (!sameName && QFileInfo::exists(target)
        && !(m_services.askYesNo
            && m_services.askYesNo(
                QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(target)))) {
        keep(QStringLiteral("The exported clip was kept as %1").arg(exported));
        return;
    }
    if (!MoveFileReplace(exported, target)) {
        keep(QStringLiteral("Unable to replace %1: %2\nThe exported clip was kept as %3")
                 .arg(original, ErrnoText(errno), exported));
        return;
    }
    // The old clip goes only once the export stands in its place.
    if (!sameName && !DeleteClipFile(original) && errno != ENOENT && m_services.message)
        m_services.message(
            QStringLiteral("Unable to delete %1: %2").arg(original, ErrnoText(errno)));
    if (status)
        RestoreStatus(target, *status);
    OpenClip(target);
}

// --- Dropped files ---

void CClipViewerWnd::OnDropFiles(const QStringList& paths)
{
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isFile() && IsDropType(path))
            OpenClip(path);
    }
}

void CClipViewerWnd::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void CClipViewerWnd::dropEvent(QDropEvent* event)
{
    const QStringList paths = DroppedLocalFiles(*event->mimeData());
    event->acceptProposedAction();
    OnDropFiles(paths);
}
