#pragma once
// The application object's side of the engine's host interfaces: what the
// camera, recording, remote and source engines ask of the program, answered
// from the one application object. The application object makes it, installs
// it as it is made and removes it as it goes.
//
// Threading: any thread, as the interfaces say.

#include "camera/CameraHost.h"
#include "recording/RecordingHost.h"
#include "remote/RemoteHost.h"
#include "sources/SourcesHost.h"

class CZorvKelmApp;

class CAppEngineHost final : public ICameraHost,
                             public IRecordingHost,
                             public IRemoteHost,
                             public ISourcesHost {
public:
    explicit CAppEngineHost(CZorvKelmApp& app)
        : m_app(app)
    {
    }
    CAppEngineHost(const CAppEngineHost&) = delete;
    CAppEngineHost& operator=(const CAppEngineHost&) = delete;

    // Installs this host in all four places, or removes it from those it is
    // installed in.
    void Install();
    void Remove();

    // Shared by the camera, recording and remote hosts.
    SharedStatusBlock* StatusBlock() override;
    IMainFrame* MainFrame() override;

    // ICameraHost
    QString RegistryRoot() override;
    zk::Clock& Clock() override;
    bool ServiceMode() override;
    bool ConsoleMode() override;
    bool Running() override;
    bool DisplayReset() override;
    int LiveFrameIntervalMs() override;
    int RemoteVideoMode() override;
    uint8_t DioInputs() override;

    // IRecordingHost
    void InvalidateStatusBar() override;
    bool AddClip(const QString& path) override;
    CXvidCodec* Xvid() override;

    // IRemoteHost
    QString ProgramFolder() override;
    void PulseDioOutput(int output) override;

    // ISourcesHost
    zk::SerialPortPool* SerialPorts() override;

private:
    CZorvKelmApp& m_app;
};
