#pragma once
// The X server going away under the program. Qt's X11 platform then ends the
// process with exit(1) from inside the event loop, right after it logs a
// warning: no event, no quit request, and the cameras would still be
// recording while the process tears its objects down. The watch sees that
// warning go through the message log while the application's X connection
// has broken, and runs `lost` once on the GUI thread, before that exit and
// with every object of the program still alive. Off X11 it never fires.

#include <QtGlobal>

#include <functional>

namespace zk {

class DisplayLossWatch {
public:
    // Installs itself as the message handler (the previous one still gets
    // every message first); one watch at a time.
    explicit DisplayLossWatch(std::function<void()> lost);
    ~DisplayLossWatch();
    DisplayLossWatch(const DisplayLossWatch&) = delete;
    DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;

    // Whether the application's X connection has broken (false off X11).
    static bool DisplayBroken();

private:
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

    std::function<void()> m_lost;
    QtMessageHandler m_previous = nullptr;
    bool m_fired = false;
};

} // namespace zk
