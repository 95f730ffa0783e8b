#pragma once
// The web server the live and clip route tests start: the store's server
// settings, a data root, and the layout whose cameras the routes serve.

#include "platform/clock/Clock.h"
#include "remote/WebServer.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace zk::test {

// Starts a web server of `registryRoot`; whether it listens is the caller's
// to wait for.
inline std::unique_ptr<web::CWebServerControl> StartLiveTestServer(const QString& registryRoot,
    const QString& dataRoot, std::atomic<bool>& running, std::function<ILayoutWnd*()> layout,
    Clock* clock = &SystemClock())
{
    web::WebServerEnvironment environment;
    environment.registryRoot = registryRoot;
    environment.dataRoot = dataRoot;
    environment.running = &running;
    environment.clock = clock;
    environment.log = [](const QString&, int) {};
    environment.layout = std::move(layout);
    auto server = std::make_unique<web::CWebServerControl>(environment);
    server->Start();
    return server;
}

} // namespace zk::test
