// CCameraWnd::SaveSnapshot: the manual snapshot of the camera menu, the
// main window and the dispatcher.

#include "app/CommandMailslot.h"
#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "recording/MovieFile.h"

#include <ctime>

// Takes the newest picture from the frame ring, brings it to the display size and hands it to
// WriteSnapshotFile; with "qsnap" set it is also left in m_pendingPost.
void CCameraWnd::SaveSnapshot()
{
    if (m_engine->console) {
        // The owning instance takes it; PostCommand leaves a name too long
        // for the mailslot unsent.
        PostCommand(QStringLiteral("snap:%1").arg(Name()));
        return;
    }
    QImage image = m_engine->frameRing.GrabBitmap();
    if (image.isNull())
        return;
    // The picture is stretched to exactly the display size, even if that changes its proportions;
    // an empty display size leaves it as captured.
    const QSize display = DisplaySize();
    if (!display.isEmpty() && display != image.size())
        image = image.scaled(display, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // SnapshotFrame carries a pointer, a width and a height but no row length. Rows of 4-byte
    // pixels have no padding, so the writer can work out where each one starts.
    if (image.format() != QImage::Format_RGB32)
        image = image.convertToFormat(QImage::Format_RGB32);
    // The ring's order: bottom-up BGRX rows.
    const QImage bottomUp = image.mirrored(false, true);

    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath();
    const int64_t epochSeconds = m_snapshotHooks.epochSeconds ? m_snapshotHooks.epochSeconds()
                                                              : int64_t(std::time(nullptr));
    const SnapshotTarget target
        = ReadSnapshotTarget(key, FileTemplate(), {}, ReadSnapshotQuality(key), epochSeconds);
    ICameraHost* host = CameraHost();
    const bool serviceMode = host && host->ServiceMode();
    // A service has no one to show the picture to, so "vsnap" (on by default) is not even read
    // there.
    const bool view = !serviceMode
        && GetRegDword(root, QStringLiteral("clips"), QStringLiteral("vsnap"), 1) != 0;
    ClipWriterPeers& peers
        = m_snapshotHooks.peers ? *m_snapshotHooks.peers : ClipWriterPeers::Program();
    zk::JpegEncoder encoder;
    WriteSnapshotFile(encoder,
        SnapshotFrame {bottomUp.constBits(), bottomUp.width(), bottomUp.height()}, target, peers,
        [view](const QString& path) {
            if (!view)
                return;
            // The main window is looked up when the file is reported, not beforehand, because it
            // may have gone by then.
            if (IMainFrame* frame = CameraMainFrame())
                frame->ShowViewer(path);
        });

    if (GetRegDword(root, key + QStringLiteral("\\WebCam"), QStringLiteral("qsnap"), 0,
            KeyOpen::ExistingOnly)
        == 0) {
        return;
    }
    // The wait is bounded, and a picture still waiting to be posted is kept: the new snapshot is
    // then saved to its file but not queued.
    zk::SemaphoreGuard guard(m_memberListSemaphore, kSnapshotQueueWaitMs);
    if (guard && !m_pendingPost)
        m_pendingPost = std::make_unique<QImage>(std::move(image));
}
