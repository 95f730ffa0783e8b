#pragma once

#include <cstdint>

#include <QString>

class RegKeyReader;

namespace zk::web {

// The stored settings of a camera that the camera list and the clip list look
// at, with the defaults they read for missing values.
struct CameraWebSettings {
    bool enabled = true;       // "enabled"
    bool jpegStream = true;    // WebCam "jpegstream"
    bool wmStream = false;     // WebCam "wmstream"
    uint32_t wmPort = 0;       // WebCam "wmportnumber"
    bool ptz = false;          // PTZ "enabled"
    bool ptzAdminOnly = false; // PTZ "admin"
    QString group;             // "group"
};

// The settings of the camera whose key is `keyPath` below `app`. Inside a
// RegReadSnapshot that has read from the store, they are kept for the
// snapshot's stamp (RegSnapshotStamp) and served again to any later snapshot
// with that stamp, which reads the same state of the store; otherwise they are
// read afresh.
CameraWebSettings ReadCameraWebSettings(const RegKeyReader& app, const QString& keyPath);

} // namespace zk::web
