/*
 * Keeps the list of remote peers ordered, active records ahead of inactive ones, and announces
 * peers. RegisterPeer brings a record to the front, while SweepPeers stops silent ones and moves
 * them back, relying on that order to end its walk early. AnnouncePeer logs a peer, looks up its
 * sound in the registry and hands the path to ConnectSound, which plays it on a separate thread.
 */
#include "remote/PeerRegister.h"

#include "app/RegistryHelpers.h"
#include "platform/media/SoundPlayer.h"
#include "remote/RemoteConnection.h"
#include "res/strings/StringTable.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>

namespace zk::web {

namespace {

constexpr unsigned kIdsConnected = 58925;
constexpr unsigned kIdsConnectSoundError = 58922;
constexpr unsigned kIdsWebServer = 58616;
constexpr uint32_t kSoundEventWaitMs = 100;
// Beyond the sound's own length, how long the completion may take to come
// (the sink's latency and a loaded machine).
constexpr int64_t kSoundEndMarginMs = 2000;

// The index of the first inactive record at or after `from`, else the size.
size_t FirstInactive(const std::vector<CRemoteConnection*>& list, size_t from)
{
    while (from < list.size() && list[from]->IsActive())
        ++from;
    return from;
}

// Each value goes into the first "%s" still left: "%s %s" with "a" and "b" gives "a b". Values
// beyond the markers are dropped, and markers without a value stay in the text.
QString FillPercentS(QString pattern, const QStringList& values)
{
    for (const QString& value : values) {
        const qsizetype at = pattern.indexOf(QStringLiteral("%s"));
        if (at < 0)
            break;
        pattern.replace(at, 2, value);
    }
    return pattern;
}

} // namespace

CRemoteConnection* RegisterPeer(std::vector<CRemoteConnection*>& list, uint32_t address,
    const QString& object, zk::Clock& clock, bool& isNew)
{
    isNew = false;
    auto found = std::find_if(list.begin(), list.end(),
        [address](const CRemoteConnection* record) { return record->Address() == address; });
    // An active record keeps its place and isNew stays false, even when the peer now watches
    // another object.
    if (found != list.end() && (*found)->IsActive()) {
        (*found)->SetObject(object);
        return *found;
    }
    CRemoteConnection* record = nullptr;
    if (found != list.end()) {
        // The pointer is copied first, since the erase leaves the iterator invalid.
        record = *found;
        list.erase(found);
        record->Start();
    } else {
        // A full list gives up its longest idle inactive record.
        record = RegisterRemoteConnection(list, address, object, clock);
        if (!record)
            return nullptr;
        // RegisterRemoteConnection has already put the record in the list, so it is taken out
        // here; otherwise the insert below would list it twice.
        list.erase(std::find(list.begin(), list.end(), record));
    }
    list.insert(list.begin(), record);
    record->SetObject(object);
    isNew = true;
    return record;
}

bool SweepPeers(std::vector<CRemoteConnection*>& list, uint32_t nowMs)
{
    bool connected = false;
    size_t i = 0;
    while (i < list.size() && list[i]->IsActive()) {
        CRemoteConnection* record = list[i];
        // Silence of exactly 15000 ms still counts as connected; 15001 ms does not.
        if (zk::ElapsedMs(nowMs, record->LastActivity()) <= kPeerSilenceMs) {
            connected = true;
            ++i;
            continue;
        }
        // The index stays, since the next record slides into this place. With A, B, C active, x
        // inactive and B silent, A B C x becomes A C x, then A C B x, and C is looked at next.
        list.erase(list.begin() + std::ptrdiff_t(i));
        // If the record went back still active, this loop would meet it again and move it without
        // end.
        record->Stop();
        const size_t before = FirstInactive(list, i);
        list.insert(list.begin() + std::ptrdiff_t(before), record);
    }
    return connected;
}

std::optional<QString> ConnectSoundPath(const QString& user, const QString& defaultPath)
{
    const QString userKey = user.isEmpty() ? QStringLiteral("server\\users")
                                           : QStringLiteral("server\\users\\") + user;
    const QString on = QStringLiteral("soundonconnect");
    const QString path = QStringLiteral("connectpath");
    // A user flag that is missing or 0 leaves the choice to the server. One that is set ends the
    // search: without a path of the user's own, defaultPath is used, not the server's path.
    if (GetRegDword(kRegistryRoot, userKey, on, 0, KeyOpen::ExistingOnly) != 0)
        return GetRegString(kRegistryRoot, userKey, path, defaultPath, KeyOpen::ExistingOnly);
    if (GetRegDword(kRegistryRoot, QStringLiteral("server"), on, 1, KeyOpen::ExistingOnly) == 0)
        return std::nullopt;
    return GetRegString(
        kRegistryRoot, QStringLiteral("server"), path, defaultPath, KeyOpen::ExistingOnly);
}

ConnectSound::ConnectSound(Player player)
    : m_player(player ? std::move(player) : Player(PlayConnectSoundThread))
{
}

ConnectSound::~ConnectSound()
{
    // The playing thread uses m_player and m_busy, so it must end before they are destroyed.
    Wait();
}

bool ConnectSound::Start(const QString& path)
{
    std::lock_guard lock(m_mutex);
    if (m_busy.load())
        return false;
    // A finished thread is still joinable, and assigning over it would terminate the program.
    if (m_thread.joinable())
        m_thread.join();
    // Set before the thread exists; set afterwards, it could overwrite the false of a very short
    // sound and refuse all later ones.
    m_busy = true;
    m_thread = std::thread([this, path] {
        m_player(path);
        m_busy = false;
    });
    return true;
}

void ConnectSound::Wait()
{
    // The lock is held through the join, so a Start from another thread blocks until the sound
    // ends. A player must not call Start or Wait itself.
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        m_thread.join();
}

void PlayConnectSoundThread(const QString& path)
{
    zk::CSoundPlayer player;
    if (player.Play(-1, path) == 0) {
        // The player sends no event while it plays: a quiet wait ends the
        // sound only once it has had its length and a margin, else every
        // sound longer than one wait would be cut there.
        const auto end = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(player.DurationMs() + kSoundEndMarginMs);
        // A 5000 ms sound has its deadline 7000 ms after the start. Only a quiet wait checks it,
        // so an arriving event does not end the loop unless it is the completion.
        long code = 0;
        for (;;) {
            if (player.WaitEvent(kSoundEventWaitMs, &code)) {
                if (code == zk::kSoundComplete)
                    break;
            } else if (std::chrono::steady_clock::now() >= end) {
                break;
            }
        }
    }
    player.Stop();
}

// The log function must be set, as it is called without a test; userOf and sound may be empty.
void AnnouncePeer(const PeerAnnouncer& announcer, const CRemoteConnection& record)
{
    QString user;
    // Cleared on failure too, since userOf may have written to the string before returning false.
    if (!announcer.userOf || !announcer.userOf(record.Address(), user))
        user.clear();
    const QString userText = user.isEmpty() ? QString() : QStringLiteral("[%1]").arg(user);
    announcer.log(record.Object(),
        FillPercentS(zk::LoadString(kIdsConnected), {record.AddressText(), userText}), 0);
    const std::optional<QString> path = ConnectSoundPath(user, announcer.defaultSoundPath);
    if (!path)
        return;
    if (!QFileInfo::exists(*path)) {
        announcer.log(zk::LoadString(kIdsWebServer),
            zk::LoadString(kIdsConnectSoundError)
                .replace(QStringLiteral("%d"), QStringLiteral("2")),
            1);
        return;
    }
    // Start refuses while another sound plays; this peer then has its log line but no sound.
    if (announcer.sound)
        announcer.sound->Start(*path);
}

} // namespace zk::web
