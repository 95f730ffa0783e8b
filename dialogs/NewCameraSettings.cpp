/*
 * Builds and stores the settings of a camera, including a complete new network camera.
 * NewNetworkCameraVideo prepares the video record in memory; WriteNewNetworkCamera then writes the
 * general, video, overlay and clip settings inside one registry batch. It reads some values back
 * before it commits, and rolls the batch back when they do not match. The two page functions can
 * also be called alone, and then open no batch themselves.
 */
#include "dialogs/NewCameraSettings.h"

#include "app/RegistryHelpers.h"
#include "camera/OverlayRecord.h"
#include "dialogs/RecordPageRules.h"
#include "platform/registry/Registry.h"
#include "sources/CameraModelDefaults.h"

#include <algorithm>

namespace {

QString CameraKey(const QString& name)
{
    return QStringLiteral("Cameras\\") + name;
}

} // namespace

void WriteGeneralPage(const QString& root, const QString& key, const CameraGeneralSettings& s)
{
    SetRegDword(root, key, QStringLiteral("enabled"), zk::DWORD(s.enabled));
    SetRegString(root, key, s.group, QStringLiteral("group"));
    SetRegDword(root, key, QStringLiteral("groupleader"), zk::DWORD(s.leader));
    SetRegString(root, key, s.shortName, QStringLiteral("shortname"));
}

void StoreClipSettings(const QString& root, const QString& camera, ClipSettings& s, int height)
{
    using namespace zk::recordpage;
    s.preTrigger = std::clamp(s.preTrigger, kPreTriggerRange.min, kPreTriggerRange.max);
    s.snapQuality = std::clamp(s.snapQuality, kQualityRange.min, kQualityRange.max);
    // The codec must be settled before the writes below, because the configuration is stored under
    // the codec's name or number as it stands here. `s` is changed in place, so the caller sees
    // the values that were stored.
    s.format.codec = CodecForHeight(s.format.codec, height);
    WriteClipSettings(root, camera, s);
    if (!s.format.config.isEmpty())
        WriteCodecConfig(root, camera, s.format.codec, s.format.config);
}

CameraVideoSettings NewNetworkCameraVideo(const NetworkCameraFields& f)
{
    CameraVideoSettings s;
    s.type = 4;
    // The templates start from the record's defaults, so whatever ApplyModelDefaults leaves alone
    // keeps its default when copied back.
    CameraTemplates templates {s.ipPath, s.ipParams, s.ipApath, s.ipAformat};
    ApplyModelDefaults(f.model, templates);
    s.ipPath = templates.videoPath;
    s.ipParams = templates.params;
    s.ipApath = templates.audioPath;
    s.ipAformat = templates.audioFormat;
    s.ipDevice = f.model;
    s.ip = f.host;
    s.ipPort = f.httpPort;
    s.ipPort2 = f.rtspPort;
    s.ipid = f.user;
    s.ippw = f.password;
    // Typed fields come after the templates so that they win. An empty path keeps the model's
    // path, but the parameters are replaced even when empty.
    if (!f.path.isEmpty())
        s.ipPath = f.path;
    s.ipParams = f.params;
    return s;
}

bool WriteNewNetworkCamera(const QString& root, const QString& name, const QString& shortName,
    const NetworkCameraFields& fields)
{
    const QString key = CameraKey(name);
    const CameraVideoSettings video = NewNetworkCameraVideo(fields);
    // The batch has to exist before the first write, so that Rollback covers them all.
    zk::RegBatch batch;
    CameraGeneralSettings general;
    general.shortName = shortName;
    WriteGeneralPage(root, key, general);
    WriteVideoPage(root, key, video, VideoPageOptions {});
    OverlayList overlays;
    overlays.push_back(MakeDefaultOverlayItem(QSize(video.xres, video.yres)));
    const zk::LONG saved = SaveOverlayItems(AppKeyPath(root) + u'\\' + key, overlays);
    // Read after the video page is written; the codec is then chosen for that page's picture
    // height.
    ClipSettings clips = ReadClipSettings(root, name);
    StoreClipSettings(root, name, clips, video.yres);
    // Every write above goes through one batch: a failed one rolls back.
    zk::HKEY check = OpenAppSubKey(root, key, KeyOpen::ExistingOnly);
    // The page writers return no result, so success is judged by reading back one value from the
    // general page and one from the clip settings. ExistingOnly keeps the check from creating the
    // key it looks for, and the 0xFFFFFFFF fallback marks a missing "movieformat".
    const bool written = check != nullptr && saved == zk::ERROR_SUCCESS
        && GetRegString(root, key, QStringLiteral("shortname"), QString(), KeyOpen::ExistingOnly)
            == shortName
        && GetRegDword(root, ClipSettingsKey(name), QStringLiteral("movieformat"), 0xFFFFFFFF,
               KeyOpen::ExistingOnly)
            == zk::DWORD(clips.format.container);
    if (check)
        zk::RegCloseKey(check);
    if (!written) {
        batch.Rollback();
        return false;
    }
    return batch.Commit() == zk::ERROR_SUCCESS;
}
