#pragma once
// How the command dispatcher reaches a camera window without seeing camera/:
// the dispatcher turns a verb into a CameraCommand and hands it to the hook
// the program installs at start-up (CZorvKelmApp::m_cameraCommand), which
// finds the camera by name and runs the command on it.

#include <QString>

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
