/*
 * Moves a camera's motion settings between the registry and plain records. MotionProfileKey
 * chooses the key from a zero-based index, and the read and write functions use the same value
 * names beneath it, so a name changed in one must change in the other. Page-wide values go through
 * the index 0 key whichever profile is being edited. Pasting works on records in memory and stores
 * nothing.
 */
#include "dialogs/MotionProfiles.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "platform/registry/Registry.h"

namespace {

const QString kMaskBits = QStringLiteral("maskbits");

// Opens with ExistingOnly so that reading does not create the key. The fallback passes through an
// unsigned DWORD and back, which keeps a negative number intact.
int ReadInt(const QString& key, const char* name, int fallback)
{
    return int(GetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(fallback),
        KeyOpen::ExistingOnly));
}

void WriteInt(const QString& key, const char* name, int value)
{
    SetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(value));
}

} // namespace

QString MotionProfileKey(const QString& camera, int index)
{
    const QString key = QStringLiteral("Cameras\\") + camera + QStringLiteral("\\Motion");
    // For camera "Yard", index 0 gives "Cameras\Yard\Motion" and index 3 gives
    // "Cameras\Yard\Motion\3", which is profile 4. A negative index is treated as 0.
    return index <= 0 ? key : key + u'\\' + QString::number(index);
}

MotionPageValues ReadMotionPageValues(const QString& camera)
{
    const QString key = MotionProfileKey(camera, 0);
    // The record starts with its member defaults and each is passed as the fallback for its own
    // value: without "maskw" the width stays 320.
    MotionPageValues values;
    values.maskWidth = ReadInt(key, "maskw", values.maskWidth);
    values.maskHeight = ReadInt(key, "maskh", values.maskHeight);
    values.enabled = ReadInt(key, "enabled", values.enabled);
    return values;
}

void WriteMotionPageValues(const QString& camera, const MotionPageValues& values)
{
    const QString key = MotionProfileKey(camera, 0);
    WriteInt(key, "maskw", values.maskWidth);
    WriteInt(key, "maskh", values.maskHeight);
    // Any non-zero value is stored as 1, whereas reading returns the stored number unchanged.
    WriteInt(key, "enabled", values.enabled ? 1 : 0);
}

MotionProfile ReadMotionProfile(const QString& camera, int index)
{
    const QString key = MotionProfileKey(camera, index);
    // As with the page values, the defaults in the struct serve as fallbacks, so changing one
    // there also changes what a camera without that stored value reads.
    MotionProfile p;
    p.mask = ReadInt(key, "mask", p.mask);
    p.makeTime = ReadInt(key, "maketime", p.makeTime);
    p.breakTime = ReadInt(key, "breaktime", p.breakTime);
    p.showMotion = ReadInt(key, "showmotion", p.showMotion);
    p.luminance = ReadInt(key, "luminance", p.luminance);
    p.blobs = ReadInt(key, "blobs", p.blobs);
    p.sense = ReadInt(key, "sense", p.sense);
    p.contrast = ReadInt(key, "contrast", p.contrast);
    p.autoRestore = ReadInt(key, "autorestore", p.autoRestore);
    p.noAlerts = ReadInt(key, "noalerts", p.noAlerts);
    p.continuous = ReadInt(key, "continuous", p.continuous);
    p.groups = ReadInt(key, "groups", p.groups);
    p.selGroups = GetRegString(
        CameraAppRoot(), key, QStringLiteral("selgroups"), QString(), KeyOpen::ExistingOnly);
    p.dio = ReadInt(key, "dio", p.dio);
    p.dioNumber = ReadInt(key, "dio_number", p.dioNumber);
    // The store answers with the value's whole size; a failed read leaves
    // the bits empty.
    if (!GetRegBinary(CameraAppRoot(), key, kMaskBits, p.maskBits, KeyOpen::ExistingOnly))
        p.maskBits.clear();
    return p;
}

void WriteMotionProfile(const QString& camera, int index, const MotionProfile& p)
{
    const QString key = MotionProfileKey(camera, index);
    WriteInt(key, "mask", p.mask);
    WriteInt(key, "maketime", p.makeTime);
    WriteInt(key, "breaktime", p.breakTime);
    WriteInt(key, "showmotion", p.showMotion);
    WriteInt(key, "luminance", p.luminance);
    WriteInt(key, "blobs", p.blobs);
    WriteInt(key, "sense", p.sense);
    WriteInt(key, "contrast", p.contrast);
    WriteInt(key, "noalerts", p.noAlerts);
    WriteInt(key, "autorestore", p.autoRestore);
    WriteInt(key, "continuous", p.continuous);
    WriteInt(key, "groups", p.groups);
    SetRegString(CameraAppRoot(), key, p.selGroups, QStringLiteral("selgroups"));
    WriteInt(key, "dio", p.dio);
    WriteInt(key, "dio_number", p.dioNumber);
    // The mask bits are written through a handle of their own, which UniqueHKEY closes on return.
    // Writing an empty value matters: it replaces bits stored earlier, which would otherwise come
    // back on the next read.
    zk::UniqueHKEY handle(OpenAppSubKey(CameraAppRoot(), key));
    if (handle)
        zk::RegSetValueEx(handle.get(), kMaskBits, zk::REG_BINARY, p.maskBits.data(),
            zk::DWORD(p.maskBits.size()));
}

void PasteMotionProfile(const MotionProfile& from, MotionProfile& to)
{
    // These three must be saved before the assignment overwrites the whole record. A target with
    // dio 0 and dioNumber 2 keeps both, whatever `from` holds.
    const int dio = to.dio;
    const int dioNumber = to.dioNumber;
    std::vector<uint8_t> bits = std::move(to.maskBits);
    to = from;
    to.dio = dio;
    to.dioNumber = dioNumber;
    // The old bits return only when the source has none. This also covers pasting a profile onto
    // itself: the move above emptied the shared vector, and the bits are put back here.
    if (from.maskBits.empty())
        to.maskBits = std::move(bits);
}
