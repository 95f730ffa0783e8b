#include "remote/CameraWebSettings.h"

#include "app/RegistryHelpers.h"
#include "platform/registry/RegistryStamp.h"

#include <unordered_map>
#include <vector>

namespace zk::web {

namespace {

// The settings read under the stamps of the last few states of the store
// this thread has read (stamps belong to the thread's own store connection).
// Lists walk the cameras in the same order each time: the camera after the
// last one found is looked at before the index.
class SettingsCache {
public:
    bool Find(uint64_t stamp, const QString& keyPath, CameraWebSettings& out)
    {
        for (Entry& entry : m_entries) {
            if (entry.stamp != stamp)
                continue;
            size_t at = entry.next;
            if (at >= entry.cameras.size() || entry.cameras[at].first != keyPath) {
                const auto it = entry.index.find(keyPath);
                if (it == entry.index.end())
                    return false;
                at = it->second;
            }
            out = entry.cameras[at].second;
            entry.next = at + 1;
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
        if (slot->cameras.size() >= kMaxCameras) {
            slot->cameras.clear();
            slot->index.clear();
        }
        const auto [it, added] = slot->index.try_emplace(keyPath, slot->cameras.size());
        if (added)
            slot->cameras.emplace_back(keyPath, settings);
        else
            slot->cameras[it->second].second = settings;
        slot->next = it->second + 1;
    }

private:
    struct Entry {
        uint64_t stamp = 0;
        std::vector<std::pair<QString, CameraWebSettings>> cameras;
        std::unordered_map<QString, size_t> index; // into cameras
        size_t next = 0; // the camera after the last one found or kept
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
