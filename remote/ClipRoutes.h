#pragma once
// The clip routes of the web server: "/file/" plays a recorded clip back
// (the program's own framed stream, the JPEG frame stream, or one JPEG),
// "/thumbs/" answers a clip's thumbnail, and the clip list tokens give the
// text page templates show.
//
// A played clip has a stream thread of its own that hands its frames, as
// one pooled frame copy each, to the connection's live client through a
// subscriber list of the clip's own, so the live streams' hand-off, JPEG
// cache and slow-client rule apply. A zkd clip at a speed from 1 to 200
// plays through the zkd player (ClipGraphStreamThread), which also gives its
// sound; every other clip is read frame by frame on time
// (ClipFileStreamThread).
//
// Threading: the routes and tokens run on the connection's thread; the
// stream thread only reads the clip and pushes to the list. The connection
// stops the thread before it goes (bounded join, then the thread is left
// running detached, keeping what it uses alive).

#include "platform/clock/Clock.h"
#include "platform/clock/FileTime.h"
#include "platform/sync/Sync.h"
#include "platform/threads/Threads.h"
#include "remote/ClipReader.h"
#include "remote/LiveFrame.h"

#include <QString>
#include <QStringView>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class ILayoutWnd;

namespace zk::web {

class CWebConnection;
class CEncoderSink;
struct UserRights;

// The longest wait for the zkd player's next frame, and the pause before it
// plays a clip again from the start.
inline constexpr uint32_t kPlayerFrameWaitMs = 200;
inline constexpr uint32_t kPlayerLoopPauseMs = 200;
// How long the first frame of a played clip may take.
inline constexpr uint32_t kClipFirstFrameWaitMs = 5000;
// The longest the connection waits for a stopping stream thread.
inline constexpr uint32_t kClipThreadJoinMs = 1000;
// The clip list shows at most this many clips.
inline constexpr int kMaxClipOptions = 1000;
// The thumbnail's JPEG quality.
inline constexpr int kThumbnailQuality = 50;

// What a clip's stream thread shares with the connection. Held by both; the
// thread keeps it alive when it outlives the connection.
struct ClipPlayState {
    explicit ClipPlayState(zk::Clock& clock)
        : clock(clock)
        , frameReady(zk::EventReset::Auto, false, clock)
    {
    }
    // Pushes the own bitmap as frame `frame` to the list. True when the
    // connection took it.
    bool PushCurrent(int64_t frame);
    // Pushes `pixels` (the own bitmap's size, from the pool) as frame
    // `frame`.
    bool PushPixels(int64_t frame, std::unique_ptr<uint8_t[]> pixels);
    // Pushes `planes` (a YUV 4:2:0 picture at JPEG levels of the own
    // bitmap's size, from planePool) as frame `frame`.
    bool PushPlanes(int64_t frame, std::unique_ptr<uint8_t[]> planes);
    // Hands a block of PCM to the list.
    void PushAudio(const uint8_t* data, uint32_t length);
    // Waits up to `ms`; false at once when the running flag clears.
    bool Wait(uint32_t ms);
    // Clears the running flag and wakes every wait.
    void Stop();

    zk::Clock& clock;
    CClipReader reader;
    std::vector<uint8_t> bitmap; // the own frame bitmap, bottom-up BGRX
    int32_t speed = 100;
    int scale = 100;
    int quality = 85;
    int64_t startFrame = 0;
    std::atomic<bool> running {false};
    std::mutex mutex; // the stop wake-up
    std::condition_variable_any stopped;
    // Set by the zkd player for each frame shown, and by Stop.
    zk::Event frameReady;
    // The framed stream carries the clip's sound (its encoder took it).
    bool audio = false;
    std::shared_ptr<zk::live::SubscriberList> list;
    std::shared_ptr<zk::live::FrameBufferPool> pool = std::make_shared<zk::live::FrameBufferPool>();
    std::shared_ptr<CEncoderSink> encoder; // type 3
    // The stream sends JPEGs of the clip's own size only: the zkd player's
    // pictures go out as YUV, which the JPEG encoder takes as it is.
    bool planar = false;
    std::shared_ptr<zk::live::FrameBufferPool> planePool
        = std::make_shared<zk::live::FrameBufferPool>();
};

// The stream thread procedure: frame-accurate playback at the speed,
// looping at either end, making no more pictures a second than the clip
// has at its own speed (at most kMaxClipPicturesPerSecond; a fast speed
// skips frames) and none the connection would not take. Returns 0.
uint32_t ClipFileStreamThread(const std::shared_ptr<ClipPlayState>& state);

// The stream thread procedure of zkd clips at a speed from 1 to 200: the
// zkd player plays the whole clip from its start at the speed, looping; each
// frame it shows is copied (its YUV when the state is planar, else its BGRA)
// into a pooled buffer and pushed, and its sound
// goes on in blocks of a fifth of a second as the player's clock makes them
// due. Falls back to ClipFileStreamThread when the player does not open.
// Returns 0.
uint32_t ClipGraphStreamThread(const std::shared_ptr<ClipPlayState>& state);

// A connection's playing clip: the state and the thread.
class CClipPlayback {
public:
    explicit CClipPlayback(std::shared_ptr<ClipPlayState> state);
    ~CClipPlayback();
    CClipPlayback(const CClipPlayback&) = delete;
    CClipPlayback& operator=(const CClipPlayback&) = delete;

    // Starts the clip's stream thread (ClipGraphStreamThread or
    // ClipFileStreamThread); false when no thread could be made.
    bool Start();
    // Clears the running flag and joins for at most kClipThreadJoinMs;
    // safe to repeat.
    void Stop();
    bool ThreadRunning() const { return m_thread && m_thread->IsStillActive(); }
    const std::shared_ptr<ClipPlayState>& State() const { return m_state; }

private:
    std::shared_ptr<ClipPlayState> m_state;
    std::unique_ptr<zk::WorkerThread> m_thread;
};

// The user exclusion list: ";" then "name;" for each camera whose clips the
// user may not see (disabled while "limitclips" is set, streamed by neither
// JPEG nor Windows Media, or outside the user's allowed groups), in camera
// list order (the groups as CameraOpenTo has them). Under the camera-list
// semaphore. ";" without a layout.
QString GetUserCameraList(ILayoutWnd* layout, const UserRights& rights);

// Whether the connection's user may fetch the clip at `path` (anything
// named by its file, a thumbnail too): CameraNameOpenTo of the clip's
// camera.
bool ClipAccessAllowed(CWebConnection& connection, const QString& path);

// The routes.
void ServeClipFile(CWebConnection& connection);
void ServeThumbnail(CWebConnection& connection);

// What the clip list tokens read.
struct ClipTokenInput {
    QString host;
    QString portSuffix;
    int days = 0; // the query's "days"
    QString exclusion; // GetUserCameraList
    // The clip index, newest first (CZorvKelmApp::GetClipPath).
    std::function<bool(size_t position, QString& relativePath, zk::FILETIME& fileTime)> getClipPath;
};
// "%%CLIPLIST%%": one option line per listed clip, at most kMaxClipOptions,
// in UTF-8.
QByteArray ClipListText(const ClipTokenInput& input);
// "%%CLIP" n "%%" (the clip's URL, else "na") and "%%THUMB" n "%%" (its
// thumbnail's URL, else "/nothumb.jpg").
QString ClipLinkText(const ClipTokenInput& input, int64_t n, bool thumbnail);
// The text of a clip token ("%%CLIPLIST%%", "%%CLIP" n "%%", "%%THUMB" n
// "%%", marks included) for the connection's request and user; none for
// any other token. UTF-8.
std::optional<QByteArray> ClipTokenText(CWebConnection& connection, QStringView token);

} // namespace zk::web
