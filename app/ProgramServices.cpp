/*
 * Answers start-up questions about codecs, runs the two video pipe hooks and wraps the DDE
 * service. The codec checks only probe and keep nothing open. A DdeServer holds a zk::DdeServer
 * just while registration stands, so IsRegistered is false before Initialize, after a failed one
 * and after Uninitialize.
 */
#include "app/ProgramServices.h"

#include "app/DdeCommands.h"
#include "app/ZorvKelmApp.h"
#include "platform/ipc/DdeServer.h"

#include <QtGlobal>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <turbojpeg.h>

bool StartJpegCodec()
{
    tjhandle handle = tjInitCompress();
    if (!handle)
        return false;
    tjDestroy(handle);
    return true;
}

bool HasMotionJpegDecoder()
{
    return avcodec_find_decoder_by_name("mjpeg") != nullptr;
}

uint32_t VideoPipeServerThread(CZorvKelmApp& app)
{
    // An unset hook is no error: the thread function returns 0 at once.
    return app.m_videoPipeServer ? app.m_videoPipeServer(app) : 0;
}

uint32_t VideoPipeClientThread(CZorvKelmApp& app)
{
    return app.m_videoPipeClient ? app.m_videoPipeClient(app) : 0;
}

DdeServer::DdeServer() = default;

DdeServer::~DdeServer() = default;

bool DdeServer::Initialize(CZorvKelmApp& app)
{
    auto server = std::make_unique<zk::DdeServer>();
    CZorvKelmApp* owner = &app;
    // The callback keeps a bare pointer to the application, which must therefore outlive the
    // registered server.
    if (!server->Register(kDdeServiceName,
            [owner](const zk::DdeTransaction& t) { return DdeCallback(*owner, t); })) {
        qWarning("DDE service %s not registered: %s", qPrintable(kDdeServiceName),
            qPrintable(server->errorText()));
        return false;
    }
    m_server = std::move(server);
    return true;
}

void DdeServer::Uninitialize()
{
    m_server.reset();
}

bool DdeServer::IsRegistered() const
{
    return m_server && m_server->IsRegistered();
}
