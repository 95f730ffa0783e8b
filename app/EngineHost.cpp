/*
 * Gives the camera, recording, remote and sources parts one view of the application object.
 * Install registers this object with all four, and their calls are then answered from m_app's
 * current state. The registrations are bare pointers, so Remove has to run before this object goes
 * away.
 */
#include "app/EngineHost.h"

#include "app/ZorvKelmApp.h"

void CAppEngineHost::Install()
{
    InstallCameraHost(this);
    InstallRecordingHost(this);
    InstallRemoteHost(this);
    InstallSourcesHost(this);
}

// Each slot is cleared only while it still points here, so a host installed later by someone else
// stays.
void CAppEngineHost::Remove()
{
    if (CameraHost() == this)
        InstallCameraHost(nullptr);
    if (RecordingHost() == this)
        InstallRecordingHost(nullptr);
    if (RemoteHost() == this)
        InstallRemoteHost(nullptr);
    if (SourcesHost() == this)
        InstallSourcesHost(nullptr);
}

SharedStatusBlock* CAppEngineHost::StatusBlock()
{
    return m_app.m_pStatus;
}

IMainFrame* CAppEngineHost::MainFrame()
{
    return m_app.m_pMainWnd;
}

QString CAppEngineHost::RegistryRoot()
{
    return m_app.m_registryRoot;
}

zk::Clock& CAppEngineHost::Clock()
{
    return m_app.Clock();
}

bool CAppEngineHost::ServiceMode()
{
    return m_app.serviceMode;
}

bool CAppEngineHost::ConsoleMode()
{
    return m_app.consoleMode;
}

// This flag and the display, frame interval and remote video values are read with atomic loads.
bool CAppEngineHost::Running()
{
    return m_app.running.load();
}

bool CAppEngineHost::DisplayReset()
{
    return m_app.displayReset.load();
}

int CAppEngineHost::LiveFrameIntervalMs()
{
    return m_app.m_liveFrameIntervalMs.load();
}

int CAppEngineHost::RemoteVideoMode()
{
    return int(m_app.m_directDraw.remoteVideo.load());
}

uint8_t CAppEngineHost::DioInputs()
{
    return m_app.m_dio.Inputs();
}

void CAppEngineHost::InvalidateStatusBar()
{
    // Without a main window there is nothing to redraw and the call does nothing.
    if (IMainFrame* frame = m_app.m_pMainWnd)
        frame->InvalidateStatusBar();
}

bool CAppEngineHost::AddClip(const QString& path)
{
    return m_app.AddClip(path);
}

// The application keeps ownership; the pointer is null while no codec is held.
CXvidCodec* CAppEngineHost::Xvid()
{
    return m_app.m_pXvid.get();
}

QString CAppEngineHost::ProgramFolder()
{
    return m_app.m_programFolder;
}

void CAppEngineHost::PulseDioOutput(int output)
{
    m_app.m_dio.PulseOutput(output);
}

zk::SerialPortPool* CAppEngineHost::SerialPorts()
{
    return &m_app.SerialPorts();
}
