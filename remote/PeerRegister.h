#pragma once
// The order and announcements of the remote peer records: a new or returning
// peer goes first and is announced in the log and with the connect sound; the
// sweep moves peers silent for 15 s behind the active ones and tells whether
// any peer is still connected.
//
// Threading: RegisterPeer and SweepPeers change the list; the caller holds the
// camera-list semaphore that guards it. AnnouncePeer touches no shared list.
// ConnectSound may be used from any thread.

#include "platform/clock/Clock.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class CRemoteConnection;

namespace zk::web {

// Silence after which a peer counts as gone, and the sweep's spacing.
inline constexpr uint32_t kPeerSilenceMs = 15000;
inline constexpr uint32_t kPeerSweepMs = 2000;

// The record of `address` now watching `object`: an inactive one is started
// again and moved first, a new one is created first. `isNew` tells whether
// the peer counts as new (announced). None when the list is full of active
// records.
CRemoteConnection* RegisterPeer(std::vector<CRemoteConnection*>& list, uint32_t address,
    const QString& object, zk::Clock& clock, bool& isNew);

// Stops every active record silent for more than kPeerSilenceMs at `nowMs`
// and puts it just before the first inactive record after it. True when an
// active record is left.
bool SweepPeers(std::vector<CRemoteConnection*>& list, uint32_t nowMs);

// The connect sound for a peer logged in as `user` (empty: none): the user's
// own "connectpath" when its "soundonconnect" is set, else the server's,
// unless the server's "soundonconnect" is 0. Keys are never created.
std::optional<QString> ConnectSoundPath(const QString& user, const QString& defaultPath);

// Plays one connect sound at a time on the default sink; while one plays,
// others are refused.
class ConnectSound {
public:
    // Plays `path` to its end (at most its length and a margin).
    using Player = std::function<void(const QString& path)>;

    explicit ConnectSound(Player player = {});
    ~ConnectSound();
    ConnectSound(const ConnectSound&) = delete;
    ConnectSound& operator=(const ConnectSound&) = delete;

    // Starts playing on a thread of its own; false while a sound plays.
    bool Start(const QString& path);
    // Waits for the sound playing now, if any.
    void Wait();

private:
    Player m_player;
    std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_busy {false};
};

// Plays `path` with CSoundPlayer on the default sink until it completes.
void PlayConnectSoundThread(const QString& path);

// What an announcement needs of the program.
struct PeerAnnouncer {
    std::function<void(const QString& source, const QString& text, int level)> log;
    // The user name logged in from `address`; false when none.
    std::function<bool(uint32_t address, QString& user)> userOf;
    QString defaultSoundPath;
    ConnectSound* sound = nullptr;
};

// Logs "Connected: <address> [<user>]" with the record's object as source
// and starts the connect sound, or logs why it cannot.
void AnnouncePeer(const PeerAnnouncer& announcer, const CRemoteConnection& record);

} // namespace zk::web
