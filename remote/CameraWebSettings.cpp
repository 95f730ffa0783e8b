#include "remote/CameraWebSettings.h"

#include "app/RegistryHelpers.h"
#include "platform/registry/RegistryStamp.h"

#include <unordered_map>
#include <vector>

namespace zk::web {

namespace {

// The settings read under the stamps of the last few states of the store
// this thread has read (stamps belong to the thread's own store connection).
class SettingsCache {
public:
    bool Find(uint64_t stamp, const QString& keyPath, CameraWebSettings& out)
    {
        for (const Entry& entry : m_entries) {
            if (entry.stamp != stamp)
                continue;
            const auto it = entry.cameras.find(keyPath);
            if (it == entry.cameras.end())
                return false;
            out = it->second;
            return true;
        }
        return false;
    }
    void Keep(uint64_t stamp, const QString& keyPath, const CameraWebSettings& settings)
    {
        Entry* slot = nullptr;
        for (Entry& entry : m_entries) {
            if (entry.stamp == stamp)
                slot = &entry;
        }
        if (!slot) {
            if (m_entries.size() >= kMaxStamps)
                m_entries.erase(m_entries.begin());
            slot = &m_entries.emplace_back();
            slot->stamp = stamp;
        }
        if (slot->cameras.size() >= kMaxCameras)
            slot->cameras.clear();
        slot->cameras.insert_or_assign(keyPath, settings);
    }

private:
    struct Entry {
        uint64_t stamp = 0;
        std::unordered_map<QString, CameraWebSettings> cameras;
    };
    static constexpr size_t kMaxStamps = 2;
    static constexpr size_t kMaxCameras = 4096;
    std::vector<Entry> m_entries;
};

SettingsCache& Cache()
{
    thread_local SettingsCache cache;
    return cache;
}

CameraWebSettings ReadFromStore(const RegKeyReader& app, const QString& keyPath)
{
    CameraWebSettings settings;
    const RegKeyReader camera(app, keyPath);
    settings.enabled = camera.Dword(QStringLiteral("enabled"), 1) != 0;
    settings.group = camera.String(QStringLiteral("group"), QString());
    const RegKeyReader webCam(app, keyPath + QStringLiteral("\\WebCam"));
    settings.jpegStream = webCam.Dword(QStringLiteral("jpegstream"), 1) != 0;
    settings.wmStream = webCam.Dword(QStringLiteral("wmstream"), 0) != 0;
    settings.wmPort = webCam.Dword(QStringLiteral("wmportnumber"), 0);
    const RegKeyReader ptz(app, keyPath + QStringLiteral("\\PTZ"));
    settings.ptz = ptz.Dword(QStringLiteral("enabled"), 0) != 0;
    settings.ptzAdminOnly = ptz.Dword(QStringLiteral("admin"), 0) != 0;
    return settings;
}

} // namespace

CameraWebSettings ReadCameraWebSettings(const RegKeyReader& app, const QString& keyPath)
{
    // The stamp is that of the state the reads below see: they run in the
    // same snapshot, after its first read (opening `app`).
    const uint64_t stamp = zk::RegSnapshotStamp();
    CameraWebSettings settings;
    if (stamp != 0 && Cache().Find(stamp, keyPath, settings))
        return settings;
    settings = ReadFromStore(app, keyPath);
    if (stamp != 0 && zk::RegSnapshotStamp() == stamp)
        Cache().Keep(stamp, keyPath, settings);
    return settings;
}

} // namespace zk::web
