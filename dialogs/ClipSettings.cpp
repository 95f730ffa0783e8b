/*
 * Loads and stores how one camera records, in the Clips key below the camera's own key. Reading
 * lays stored values over the record's defaults; writing puts the record back under the same
 * names. Two values change shape on the way: the movie type is kept one lower than `mode`, and the
 * break time is one number that the record splits into hours and minutes. The codec's binary
 * settings take a separate path through WriteCodecConfig, so they are neither read nor written
 * with the rest.
 */
#include "dialogs/ClipSettings.h"

#include "app/RegistryHelpers.h"
#include "dialogs/RecordPageRules.h"
#include "dialogs/SettingsFields.h"
#include "platform/registry/Registry.h"
#include "res/strings/StringTable.h"

#include <tuple>

QString ClipSettingsKey(const QString& camera)
{
    return QStringLiteral("Cameras\\") + camera + QStringLiteral("\\Clips");
}

ClipSettings ReadClipSettings(const QString& root, const QString& camera)
{
    const QString key = ClipSettingsKey(camera);
    const SettingsReader r(root, key);
    ClipSettings s;
    // Set before the read, so that a missing "filename" leaves the string-table name in place.
    s.fileName = zk::LoadString(kIdsDefaultFileName);
    r.Text("filename", s.fileName);
    r.Number("defformat", s.defFormat);
    r.Number("archive", s.archive);
    r.Number("protect", s.protect);
    r.Number("snapperiodic", s.snapPeriodic);
    r.Number("snapmin", s.snapMinutes);
    r.Number("snapmotion", s.snapMotion);
    r.Number("snapsec", s.snapSeconds);
    r.Number("snapquality", s.snapQuality);
    // Seeded from the record's default so the shift cancels out: mode 3 gives 2, and with no
    // stored value 2 + 1 restores 3. A stored 0 becomes mode 1.
    int movieType = s.mode - 1;
    r.Number("movietype", movieType);
    s.mode = movieType + 1;
    r.Number("period", s.period);
    r.Number("duration", s.duration);
    r.Number("cutmotion", s.cutMotion);
    r.Number("movieroll", s.preTrigger);
    r.Number("altrate", s.altRate);
    r.Number("moviegroup", s.combine);
    // 28800 seconds are 8 hours, matching the record's own default. The split below overwrites
    // hours and minutes in any case, so this number is the default that counts.
    uint32_t breakTime = 28800;
    r.Number("breaktime", breakTime);
    std::tie(s.hours, s.minutes) = zk::recordpage::SplitBreakTime(breakTime);
    r.Number("groupgb", s.sizeLimit);

    // A reference into `s`: the reads below fill the record that is returned. f.config is not
    // among them and stays empty.
    ClipFormat& f = s.format;
    r.Number("interval", f.interval);
    r.Number("movieformat", f.container);
    r.Text("vcodec", f.codec);
    // Runs after the read and also when "vcodec" is missing, in which case it is given the default
    // "H264".
    f.codec = zk::recordpage::StoredCodec(f.codec);
    r.Number("keyrate", f.keyRate);
    r.Number("framesize", f.frameSize);
    r.Number("moviequality", f.quality);
    r.Text("clsid", f.clsid);
    r.Number("wm_xres", f.wm.width);
    r.Number("wm_yres", f.wm.height);
    r.Number("wm_vcodec", f.wm.videoCodec);
    r.Number("wm_acodec", f.wm.audioCodec);
    r.Number("wm_aformat", f.wm.audioFormat);
    r.Number("wm_vquality", f.wm.quality);
    r.Number("wm_vbitrate", f.wm.videoBitRate);
    r.Number("wm_keyframes", f.wm.keyFrames);
    r.Number("wm_vbuffer", f.wm.videoBuffer);
    r.Number("wm_abuffer", f.wm.audioBuffer);
    r.Number("wm_aoffset", f.wm.audioOffset);
    return s;
}

// Leaves f.config out; a caller that has new codec settings must also call WriteCodecConfig.
void WriteClipSettings(const QString& root, const QString& camera, const ClipSettings& s)
{
    const SettingsWriter w(root, ClipSettingsKey(camera));
    const ClipFormat& f = s.format;
    w.Number("defformat", s.defFormat);
    w.Text("filename", s.fileName);
    w.Number("archive", s.archive);
    w.Number("protect", s.protect);
    w.Number("snapsec", s.snapSeconds);
    w.Number("snapmin", s.snapMinutes);
    w.Number("snapquality", s.snapQuality);
    w.Number("snapmotion", s.snapMotion);
    w.Number("snapperiodic", s.snapPeriodic);
    w.Number("movieroll", s.preTrigger);
    // Undoes the shift of ReadClipSettings: mode 3 is stored as 2.
    w.Number("movietype", s.mode - 1);
    w.Number("altrate", s.altRate);
    w.Number("interval", f.interval);
    w.Number("cutmotion", s.cutMotion);
    w.Number("period", s.period);
    w.Number("duration", s.duration);
    w.Number("keyrate", f.keyRate);
    w.Number("framesize", f.frameSize);
    w.Number("movieformat", f.container);
    w.Number("moviequality", f.quality);
    w.Number("groupgb", s.sizeLimit);
    w.Number("moviegroup", s.combine);
    w.Number("wm_xres", f.wm.width);
    w.Number("wm_yres", f.wm.height);
    w.Number("wm_acodec", f.wm.audioCodec);
    w.Number("wm_vcodec", f.wm.videoCodec);
    w.Number("wm_aformat", f.wm.audioFormat);
    w.Number("wm_vquality", f.wm.quality);
    w.Number("wm_vbitrate", f.wm.videoBitRate);
    w.Number("wm_keyframes", f.wm.keyFrames);
    w.Number("wm_vbuffer", f.wm.videoBuffer);
    w.Number("wm_abuffer", f.wm.audioBuffer);
    w.Number("wm_aoffset", f.wm.audioOffset);
    w.Text("clsid", f.clsid);
    w.Text("vcodec", f.codec);
    // Joins what SplitBreakTime took apart, so both functions must agree on the unit.
    w.Number("breaktime", zk::recordpage::BreakTimeSeconds(s.hours, s.minutes));
}

// Works one level above Clips, with one value per codec: for "XVID" the name is "XVID_config", so
// the settings of different codecs stay side by side.
void WriteCodecConfig(
    const QString& root, const QString& camera, const QString& codec, const QByteArray& bytes)
{
    zk::UniqueHKEY key(OpenAppSubKey(root, QStringLiteral("Cameras\\") + camera));
    // When the key can't be opened nothing is written, and the caller is not told.
    if (!key)
        return;
    zk::RegSetValueEx(key.get(), codec + QStringLiteral("_config"), zk::REG_BINARY,
        reinterpret_cast<const uint8_t*>(bytes.constData()), zk::DWORD(bytes.size()));
}
