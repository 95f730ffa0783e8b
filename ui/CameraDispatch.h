#pragma once
// The command dispatcher's way to camera windows: ICameraDispatch over
// CCameraWnd, creating new windows in the main window's layout.

#include "app/CameraCommandAccess.h"

class CameraDispatch : public ICameraDispatch {
public:
    QString Name(CCameraWnd& camera) override;
    void ArmTimer(CCameraWnd& camera, unsigned id, unsigned ms) override;
    void SetNewName(CCameraWnd& camera, const QString& name) override;
    void OnCommand(CCameraWnd& camera, unsigned id) override;
    void PtzCommand(CCameraWnd& camera, int id, const QString& text) override;
    CCameraWnd* CreateCamera(const QString& name) override;
    QString KeyPath(CCameraWnd& camera) override;
    void SetNoAlerts(CCameraWnd& camera, bool noAlerts) override;
    void SetScheduleEnabled(CCameraWnd& camera, bool enabled) override;
};
