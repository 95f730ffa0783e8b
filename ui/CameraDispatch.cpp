/*
 * Forwards each ICameraDispatch call to the camera window or to the engine behind it and keeps no
 * state of its own; only CreateCamera starts from the main frame, since there is no camera yet to
 * ask.
 */
#include "ui/CameraDispatch.h"

#include "app/MainFrameAccess.h"
#include "camera/CameraWnd.h"
#include "ui/LayoutWnd.h"

QString CameraDispatch::Name(CCameraWnd& camera)
{
    return camera.Name();
}

void CameraDispatch::ArmTimer(CCameraWnd& camera, unsigned id, unsigned ms)
{
    camera.Engine()->ArmTimer(id, ms);
}

void CameraDispatch::SetNewName(CCameraWnd& camera, const QString& name)
{
    camera.SetNewName(name);
}

void CameraDispatch::OnCommand(CCameraWnd& camera, unsigned id)
{
    camera.OnCommand(id);
}

void CameraDispatch::PtzCommand(CCameraWnd& camera, int id, const QString& text)
{
    // ptzCommand may be unset; the command is then dropped and the caller is not told.
    if (camera.Engine()->ptzCommand)
        camera.Engine()->ptzCommand(id, text);
}

CCameraWnd* CameraDispatch::CreateCamera(const QString& name)
{
    IMainFrame* frame = GetMainFrame();
    // The pointer form of dynamic_cast gives null for a layout of another class, so the caller
    // must expect nullptr as well as a new camera.
    auto* layout = frame ? dynamic_cast<CLayoutWnd*>(&frame->Layout()) : nullptr;
    return layout ? layout->CreateCamera(name) : nullptr;
}

QString CameraDispatch::KeyPath(CCameraWnd& camera)
{
    return camera.Engine()->KeyPath();
}

void CameraDispatch::SetNoAlerts(CCameraWnd& camera, bool noAlerts)
{
    camera.Engine()->motionDetector.m_bNoAlerts = noAlerts;
}

void CameraDispatch::SetScheduleEnabled(CCameraWnd& camera, bool enabled)
{
    camera.SetScheduleEnabled(enabled);
}
