#pragma once
// How the command dispatcher reaches camera windows without seeing camera/:
// the layout window finds and lists them (ILayoutWnd), and the program
// installs an ICameraDispatch (CZorvKelmApp::m_cameraDispatch) for what is
// done to one. The dispatcher never dereferences a CCameraWnd pointer itself.

#include <QString>

class CCameraWnd;

// A camera command a dispatched verb carries ("audio", "ptz").
struct CameraCommand {
    enum class Kind {
        Window, // the camera window's command `id` (its OnCommand)
        Ptz, // the camera's PTZ command `id` with `text`
    };
    QString camera; // the camera's name, compared ignoring case
    Kind kind = Kind::Window;
    int id = 0;
    QString text;

    bool operator==(const CameraCommand&) const = default;
};

// What the dispatcher does to one camera window. GUI thread.
class ICameraDispatch {
public:
    virtual ~ICameraDispatch() = default;
    virtual QString Name(CCameraWnd& camera) = 0;
    // Arms the camera's window timer `id` for `ms` milliseconds.
    virtual void ArmTimer(CCameraWnd& camera, unsigned id, unsigned ms) = 0;
    // The name a following rename (timer 778) gives the camera.
    virtual void SetNewName(CCameraWnd& camera, const QString& name) = 0;
    // The camera window's command (CCameraWnd::OnCommand).
    virtual void OnCommand(CCameraWnd& camera, unsigned id) = 0;
    virtual void PtzCommand(CCameraWnd& camera, int id, const QString& text) = 0;
    // A new camera window named `name`, a child of the layout window with an
    // empty rectangle, in no list yet; none when it cannot be created.
    virtual CCameraWnd* CreateCamera(const QString& name) = 0;
    // The camera's registry key ("Cameras\" and its name).
    virtual QString KeyPath(CCameraWnd& camera) { return QStringLiteral("Cameras\\") + Name(camera); }
    // The camera's no-alerts flag (its motion detector's) and its
    // schedule-enabled flag, as they stand until its next start.
    virtual void SetNoAlerts(CCameraWnd& camera, bool noAlerts)
    {
        (void)camera;
        (void)noAlerts;
    }
    virtual void SetScheduleEnabled(CCameraWnd& camera, bool enabled)
    {
        (void)camera;
        (void)enabled;
    }
};
