#pragma once
// The web server the live and clip route tests start: the store's server
// settings, a data root, and the layout whose cameras the routes serve.

#include "platform/clock/Clock.h"
#include "remote/WebServer.h"
#include "tests/support/WaitUntil.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace zk::test {

// Starts a web server of `registryRoot`; whether it listens is the caller's
// to wait for. `adjust`, when given, sets more of the environment.
inline std::unique_ptr<web::CWebServerControl> StartLiveTestServer(const QString& registryRoot,
    const QString& dataRoot, std::atomic<bool>& running, std::function<ILayoutWnd*()> layout,
    Clock* clock = &SystemClock(),
    const std::function<void(web::WebServerEnvironment&)>& adjust = {})
{
    web::WebServerEnvironment environment;
    environment.registryRoot = registryRoot;
    environment.dataRoot = dataRoot;
    environment.running = &running;
    environment.clock = clock;
    environment.log = [](const QString&, int) {};
    environment.layout = std::move(layout);
    if (adjust)
        adjust(environment);
    auto server = std::make_unique<web::CWebServerControl>(environment);
    server->Start();
    return server;
}

// Waits until `server` listens and sets `port` to the port it took. The
// server moves on to the next port when the one set is in use (a free port
// picked earlier may have been taken by another process since), so the
// clients must use this one, not the one set: on the set port they would
// reach that other process.
inline bool WaitListening(const web::CWebServerControl& server, int& port, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!server.IsListening()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    port = server.ListeningPort();
    return true;
}

// Ends the connections of a stopped server as the program's stop does
// (`running` false) and waits for them: their threads use the fixture's
// camera and layout, so none may outlive the fixture. False when some are
// left after timeoutMs.
inline bool EndConnections(std::atomic<bool>& running, int timeoutMs = 8000)
{
    running = false;
    return web::WaitForConnectionsToEnd(timeoutMs);
}

} // namespace zk::test
