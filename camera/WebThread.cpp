// The camera's posting thread: every 100 ms it posts the image the camera
// thread left pending, through CImagePoster, and frees it.
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "camera/ImagePosting.h"
#include "platform/paths/Paths.h"

#include <QImage>

namespace {

constexpr uint32_t kLoopMs = 100;
constexpr uint32_t kLockWaitMs = 5000;

bool ProgramPaused()
{
    CZorvKelmApp* app = ZkAppOrNull();
    return app && app->m_pStatus && LoadShared(app->m_pStatus->paused) != 0;
}

} // namespace

uint32_t WebThread(CCameraWnd& camera, std::shared_ptr<CameraThreadToken> token)
{
    std::shared_ptr<CCameraEngine> engine = camera.Engine();
    const auto going
        = [&] { return token->live.load() && engine->run.load() && !token->quit.load(); };
    if (!going())
        return 0;
    const QString key = engine->KeyPath() + QStringLiteral("\\WebCam");
    PostingSettings settings = PostingSettings::Read(key);
    const bool enabled = camera.PostingEnabled();
    CameraStatus* slot = camera.Slot();

    ImagePosterServices services;
    services.shortName = camera.ShortName();
    services.storeRingPos
        = [key](uint32_t pos) { SetRegDword(kRegistryRoot, key, QStringLiteral("ringpos"), pos); };
    services.countPosted = [slot] {
        if (slot)
            AddShared(slot->imagesPosted, uint32_t(1));
    };
    services.setBusy = [slot](bool busy) {
        if (slot)
            StoreShared(slot->postingActivity, uint8_t(busy ? 1 : 0));
    };
    services.running = going;
    CImagePoster poster(std::move(settings), std::move(services));
    if (!poster.Prepare())
        return 0;
    const PostingSettings& s = poster.Settings();
    // The camera's own folder under the data root; a short name that would
    // leave it has none.
    const std::optional<QString> own = zk::PathInsideFolder(
        zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras")), camera.ShortName());
    const QString folders = own.value_or(QString());
    if (own && s.postStart && !engine->startupPosted.load()) {
        if (poster.PostFolder(
                folders + QStringLiteral("/Startup"), CImagePoster::FolderKind::Startup))
            engine->startupPosted = true;
    }

    while (going() && !poster.Stopped()) {
        poster.Nap(kLoopMs);
        if (!going())
            break;
        const uint32_t profile = slot ? LoadShared(slot->scheduleProfile) : 0;
        QImage image;
        if ((!s.useTimer || profile >= 1) && enabled && !ProgramPaused()) {
            zk::SemaphoreGuard guard(camera.m_memberListSemaphore, kLockWaitMs);
            if (guard && camera.m_pendingPost)
                image = *camera.m_pendingPost; // shared, not copied
        }
        if (image.isNull()) {
            poster.IdlePass();
            continue;
        }
        const uint32_t pause = poster.Post(image);
        {
            zk::SemaphoreGuard guard(camera.m_memberListSemaphore, kLockWaitMs);
            if (guard && token->live.load())
                camera.m_pendingPost.reset();
        }
        if (pause)
            poster.Nap(pause);
    }
    poster.Session().Disconnect();
    // At the program's close, after a Startup posting of this run; bounded by
    // the stall rule like every upload.
    if (own && s.postStart && engine->quitPending.load() && engine->startupPosted.load()
        && token->live.load())
        poster.PostFolder(
            folders + QStringLiteral("/Shutdown"), CImagePoster::FolderKind::Shutdown);
    return 0;
}
