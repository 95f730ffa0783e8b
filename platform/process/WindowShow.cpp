/*
 * Minimises or maximises the first shown window of a process through X11. Place polls the window
 * tree until a window carries the pid in _NET_WM_PID, then asks for the new state.
 * PlaceProgramWindowNow does this on the caller's thread; PlaceProgramWindow leaves it to a thread
 * kept by Watches, which is joined at a later start or at exit. Place opens a display connection
 * of its own, so the watches share only the stop flag.
 */
#include "platform/process/WindowShow.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace zk {

namespace {

constexpr int kPollMs = 100;

bool Place(pid_t pid, WindowShow show, int waitMs, const std::atomic<bool>* stop);

// The watches started and not yet joined; stopped and joined at exit.
class Watches {
public:
    ~Watches()
    {
        // The flag is raised before the joins, so a watch ends at its next check instead of using
        // up its wait. The threads never take the mutex, so joining under it cannot deadlock.
        m_stop.store(true);
        std::lock_guard lock(m_mutex);
        for (Watch& watch : m_watches)
            watch.thread.join();
    }
    void Start(pid_t pid, WindowShow show, int waitMs)
    {
        std::lock_guard lock(m_mutex);
        // Watches that ended are joined here, so the list stays short.
        for (auto it = m_watches.begin(); it != m_watches.end();) {
            // Setting done is the thread's last act, so this join hardly waits. Erasing without it
            // would destroy a joinable std::thread, which ends the process.
            if (it->done.load()) {
                it->thread.join();
                it = m_watches.erase(it);
            } else {
                ++it;
            }
        }
        Watch& watch = m_watches.emplace_back();
        watch.thread = std::thread([this, &watch, pid, show, waitMs] {
            Place(pid, show, waitMs, &m_stop);
            watch.done.store(true);
        });
    }

private:
    struct Watch {
        std::thread thread;
        std::atomic<bool> done {false};
    };
    std::mutex m_mutex;
    // A list, because each thread keeps a reference to its own Watch, which must not move when
    // others are added or erased.
    std::list<Watch> m_watches;
    std::atomic<bool> m_stop {false};
};

Watches& TheWatches()
{
    static Watches watches;
    return watches;
}

bool HasPid(Display* d, Window w, Atom pidAtom, pid_t pid)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                          &count, &after, &data)
            == Success
        && data;
    bool match = false;
    // Xlib returns format 32 data as an array of long, 8 bytes per item on 64-bit Linux, hence the
    // cast to unsigned long.
    if (read && type == XA_CARDINAL && format == 32 && count == 1)
        match = pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data)
        XFree(data);
    return match;
}

// A shown window of `pid` among `w` and its descendants down to `depth`
// levels (a window manager puts each client window in a frame of its own).
Window FindWindowOf(Display* d, Window w, Atom pidAtom, pid_t pid, int depth)
{
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count))
        return None;
    Window found = None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        XWindowAttributes attributes {};
        // Nothing below an unmapped window is viewable, so its whole subtree is skipped; a later
        // poll may find it shown.
        if (!XGetWindowAttributes(d, children[i], &attributes)
            || attributes.map_state != IsViewable)
            continue;
        // Called with depth 3 on the root window, the search covers three levels below it and
        // stops at the first match.
        if (HasPid(d, children[i], pidAtom, pid))
            found = children[i];
        else if (depth > 1)
            found = FindWindowOf(d, children[i], pidAtom, pid, depth - 1);
    }
    if (children)
        XFree(children);
    return found;
}

void Maximise(Display* d, Window w)
{
    // The state of a window already shown belongs to the window manager, so this is a request sent
    // to the root window with the event masks the manager listens on.
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1; // add
    event.xclient.data.l[1] = long(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = long(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 1; // a normal application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
        &event);
}

bool Place(pid_t pid, WindowShow show, int waitMs, const std::atomic<bool>* stop)
{
    if (pid <= 0 || (show != WindowShow::Minimized && show != WindowShow::Maximized))
        return false;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return false;
    Display* d = XOpenDisplay(name);
    if (!d)
        return false;
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    bool placed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The tree is searched before the deadline is checked, so even waitMs 0 gets one look. With
    // 250, looks come at about 0, 100, 200 and 300 ms, and the last one ends the wait.
    while (!placed && !(stop && stop->load())) {
        const Window w = FindWindowOf(d, DefaultRootWindow(d), pidAtom, pid, 3);
        if (w != None) {
            if (show == WindowShow::Minimized)
                XIconifyWindow(d, w, DefaultScreen(d));
            else
                Maximise(d, w);
            XSync(d, False);
            placed = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    XCloseDisplay(d);
    return placed;
}

} // namespace

WindowShow WindowShowFromCode(uint32_t code)
{
    // Codes 0 to 3 convert directly; 4 gives Normal, and so does -1, which arrives as 4294967295.
    return code <= 3 ? WindowShow(code) : WindowShow::Normal;
}

bool PlaceProgramWindowNow(pid_t pid, WindowShow show, int waitMs)
{
    return Place(pid, show, waitMs, nullptr);
}

void PlaceProgramWindow(pid_t pid, WindowShow show, int waitMs)
{
    // Place makes the same test, but here it saves creating a thread that would end at once.
    if (pid <= 0 || (show != WindowShow::Minimized && show != WindowShow::Maximized))
        return;
    TheWatches().Start(pid, show, waitMs);
}

} // namespace zk
