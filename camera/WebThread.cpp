// The camera's posting thread: every 100 ms it posts the image the camera
// thread left pending, through CImagePoster, and frees it.
#include "camera/WebThread.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraHost.h"
#include "camera/CameraWnd.h"
#include "platform/paths/Paths.h"

#include <QImage>

namespace {

constexpr uint32_t kLoopMs = 100;
constexpr uint32_t kLockWaitMs = 5000;

bool ProgramPaused()
{
    SharedStatusBlock* status = CameraStatusBlock();
    return status && LoadShared(status->paused) != 0;
}

} // namespace

uint32_t WebThread(std::shared_ptr<CCameraEngine> engine, std::shared_ptr<CameraThreadToken> token,
    WebThreadHooks hooks)
{
    const auto going = [engine, token] {
        return token->live.load() && engine->run.load() && !token->quit.load();
    };
    if (!going())
        return 0;
    if (!hooks.programPaused)
        hooks.programPaused = ProgramPaused;
    const QString key = engine->KeyPath() + QStringLiteral("\\WebCam");
    PostingSettings settings = PostingSettings::Read(key);
    const bool enabled = engine->postingEnabled.load();
    CameraStatus* slot = engine->console ? nullptr : engine->slot.load();
    const QString shortName = engine->ShortName();

    ImagePosterServices services = std::move(hooks.poster);
    if (services.shortName.isEmpty())
        services.shortName = shortName;
    if (!services.storeRingPos) {
        services.storeRingPos = [key](uint32_t pos) {
            SetRegDword(kRegistryRoot, key, QStringLiteral("ringpos"), pos);
        };
    }
    if (!services.countPosted) {
        services.countPosted = [slot] {
            if (slot)
                AddShared(slot->imagesPosted, uint32_t(1));
        };
    }
    if (!services.setBusy) {
        services.setBusy = [slot](bool busy) {
            if (slot)
                StoreShared(slot->postingActivity, uint8_t(busy ? 1 : 0));
        };
    }
    services.running = going;
    CImagePoster poster(std::move(settings), std::move(services));
    if (!poster.Prepare())
        return 0;
    const PostingSettings& s = poster.Settings();
    // The camera's own folder under the data root; a short name that would
    // leave it has none.
    const std::optional<QString> own
        = zk::PathInsideFolder(zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras")), shortName);
    const QString folders = own.value_or(QString());
    if (own && s.postStart && !engine->startupPosted.load()) {
        if (poster.PostFolder(
                folders + QStringLiteral("/Startup"), CImagePoster::FolderKind::Startup))
            engine->startupPosted = true;
    }

    while (going()) {
        poster.Nap(kLoopMs);
        if (!going())
            break;
        const uint32_t profile = slot ? LoadShared(slot->scheduleProfile) : 0;
        QImage image;
        if ((!s.useTimer || profile >= 1) && enabled && !hooks.programPaused()) {
            zk::SemaphoreGuard guard(engine->memberListSemaphore, kLockWaitMs);
            if (guard && engine->pendingPost)
                image = *engine->pendingPost; // shared, not copied
        }
        if (image.isNull()) {
            poster.IdlePass();
            continue;
        }
        const uint32_t pause = poster.Post(image);
        {
            // Freed whatever became of the posting.
            zk::SemaphoreGuard guard(engine->memberListSemaphore, kLockWaitMs);
            if (guard)
                engine->pendingPost.reset();
        }
        if (pause)
            poster.Nap(pause);
    }
    poster.Session().Disconnect();
    // At the program's close or a camera-set switch (the quit flag), after a
    // Startup posting of this run; bounded by the stall rule like every
    // upload. Not for a thread the stop gave up on.
    if (own && s.postStart && engine->quitPending.load() && engine->startupPosted.load()
        && token->live.load())
        poster.PostFolder(
            folders + QStringLiteral("/Shutdown"), CImagePoster::FolderKind::Shutdown);
    return 0;
}
