#pragma once
// The program's web server for a benchmark: on a free loopback port, without
// the external-address lookup, logging nothing.

#include "BenchSupport.h"

#include "app/RegistryHelpers.h"
#include "remote/WebServer.h"

#include <atomic>
#include <memory>

namespace zk::bench {

class BenchWebServer {
public:
    // `dataRoot` holds the default web root; `layout`, when given, serves
    // the live routes' cameras, `clips` the clip list tokens (and
    // `clipsGeneration` says when they change).
    explicit BenchWebServer(const QString& dataRoot,
        decltype(zk::web::WebServerEnvironment::layout) layout = {},
        decltype(zk::web::WebServerEnvironment::getClipPath) clips = {},
        decltype(zk::web::WebServerEnvironment::clipIndexGeneration) clipsGeneration = {})
    {
        SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), FreePort());
        SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("autoip"), 0);
        zk::web::WebServerEnvironment environment;
        environment.registryRoot = kRegistryRoot;
        environment.dataRoot = dataRoot;
        environment.running = &m_running;
        environment.log = [](const QString&, int) { };
        environment.layout = std::move(layout);
        environment.getClipPath = std::move(clips);
        environment.clipIndexGeneration = std::move(clipsGeneration);
        m_server = std::make_unique<zk::web::CWebServerControl>(std::move(environment));
    }
    ~BenchWebServer() { Stop(); }

    // Starts the server and waits until it listens.
    bool Start()
    {
        m_server->Start();
        return WaitUntilListening(*m_server);
    }
    void Stop()
    {
        m_running = false;
        m_server->Stop();
    }
    uint16_t Port() const { return uint16_t(m_server->ListeningPort()); }

private:
    std::atomic<bool> m_running {true};
    std::unique_ptr<zk::web::CWebServerControl> m_server;
};

} // namespace zk::bench
