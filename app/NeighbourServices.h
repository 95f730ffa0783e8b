#pragma once
// The camera group: a named set of cameras whose composite picture web
// clients subscribe to. The layout window makes the groups and lays their
// tiles out, camera threads draw into them, the web server's live routes
// subscribe to them. With it comes the digital I/O binding the application
// object owns (remote/SeaMaxDio.h).

// The digital input/output binding.
#include "remote/SeaMaxDio.h"

#include "platform/clock/Clock.h"
#include "remote/CameraGroupPlan.h"
#include "remote/LiveFrame.h"

#include <QSize>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CCameraWnd;
namespace zk {
class TileScaler;
}


// A named group of cameras that web clients can subscribe to; they receive
// the group's composite picture.
//
// Threading: the members and the composite size change on the GUI thread
// under the layout's camera-list semaphore, which the web lookups also hold,
// and under the layout's drawing lock held exclusively, which camera threads
// hold shared while they draw tiles (DrawCameraTile). The composite's pixels
// have their own lock, taken by tile copies and by the hand-out's copy; the
// subscriber list has its own lock (see zk::live::SubscriberList).
// Lock order: drawing lock, composite lock, subscriber lock.
class CCameraGroup {
public:
    explicit CCameraGroup(QString groupName, zk::Clock& clock = zk::SystemClock());
    ~CCameraGroup();
    CCameraGroup(const CCameraGroup&) = delete;
    CCameraGroup& operator=(const CCameraGroup&) = delete;

    // Appends a web client to the subscribers.
    void AddSubscriber(zk::live::ILiveClient* client) { m_subscribers->Add(client); }
    // Removes the client's last occurrence; when none are left the last
    // push becomes 0, so the next composite goes out at once.
    void RemoveSubscriber(zk::live::ILiveClient* client) { m_subscribers->Remove(client); }
    // Detaches every subscriber from the last (its stream ends and its
    // connection closes) and empties the list. Returns how many there were.
    int DropSubscribers() { return m_subscribers->DropAll(); }
    // Hands the composite to every subscriber with scale 100 and the
    // server's "castquality", at most once per 66 ms. True when it went out.
    bool HandOutComposite(const zk::live::FramePtr& composite);
    int SubscriberCount() const { return m_subscribers->Count(); }
    // Time of the last hand-out (ms tick); the creation time before the
    // first, 0 after the last subscriber left.
    uint32_t LastPush() const { return m_subscribers->LastPushMs(); }
    // The list a web client keeps while it subscribes.
    const std::shared_ptr<zk::live::SubscriberList>& Subscribers() const { return m_subscribers; }

    // Whether the camera is one of the group's members (camera access).
    bool HasMember(const CCameraWnd* camera) const
    {
        return std::find(members.begin(), members.end(), camera) != members.end();
    }

    // Drops the subscribers and makes the composite anew for `grid`
    // (black; none when the grid is empty). Drawing lock held exclusively.
    void MakeComposite(const zk::groups::GroupGrid& grid);
    // Clears the composite to black. Drawing lock held exclusively.
    void FillBlack();
    // Camera thread, drawing lock held shared: scales the bottom-up BGRX
    // frame with the camera's own `scaler`, fitted to display aspect `aspect`
    // and centred, into tile `index`, then hands the composite out when it
    // is due. Nothing without a composite or a frame.
    void DrawCameraTile(zk::TileScaler& scaler, const uint8_t* pixels, int width, int height,
        double aspect, int index);
    // A copy of the composite as it is now; none without one.
    zk::live::FramePtr CopyComposite() const;

    QString name;
    // The group has members after the last rebuild (group 0 always).
    bool enabled = true;
    // A member's tile moved in the last rebuild.
    bool changed = false;
    // Streamed members counted in the last rebuild, and the count the
    // composite was made for.
    int tileCount = 0;
    int previousTileCount = 0;
    int columns = 0;
    int rows = 0;
    // Every camera of the group.
    std::vector<CCameraWnd*> members;
    // Size of the composite picture; empty while the group has none.
    QSize compositeSize;

private:
    zk::Clock& m_clock;
    std::shared_ptr<zk::live::SubscriberList> m_subscribers;
    // Bottom-up BGRX rows of compositeSize.
    mutable std::mutex m_compositeLock;
    std::vector<uint8_t> m_composite;
};
