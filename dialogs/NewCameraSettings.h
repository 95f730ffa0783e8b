#pragma once
// What the camera sheet's OK stores, without widgets: the General page's
// values, the Record page's clip settings as its OK prepares them, and a new
// network camera written as the sheet writes one whose user typed only its
// names and the network camera fields. The pages call the same functions, so
// a camera added by a command and one added on the desktop get one key.
//
// Threading: any thread; each call writes the store through the registry
// helpers.

#include "dialogs/CameraVideoSettings.h"
#include "dialogs/ClipSettings.h"

#include <QString>

// The General page's values in "Cameras\<camera>".
struct CameraGeneralSettings {
    int enabled = 1;
    // Already sanitised.
    QString group;
    int leader = 0;
    QString shortName;
};
void WriteGeneralPage(const QString& root, const QString& key, const CameraGeneralSettings& s);

// The Record page's OK: the pre-trigger and snapshot quality held to their
// ranges, the codec chosen for the picture height, then the values (and the
// codec's configuration when the format dialog returned one) written.
void StoreClipSettings(const QString& root, const QString& camera, ClipSettings& s, int height);

// A network camera's fields as the network camera dialog edits them.
struct NetworkCameraFields {
    int model = 0; // "ip_device"
    QString host;
    int httpPort = 80;
    int rtspPort = 554;
    QString user = QStringLiteral("admin");
    QString password;
    // The request path and its parameters (the text after "?").
    QString path;
    QString params;
};

// The Video page's record of a new camera (every field at the page's
// default) with the network fields and the model's templates applied, as
// choosing the model in the dialog and typing the fields leaves it.
CameraVideoSettings NewNetworkCameraVideo(const NetworkCameraFields& fields);

// Writes the key "Cameras\<name>" of a new network camera in one batch: the
// General page (enabled, no group), the Video page, the date-and-time
// overlay a new camera starts with, and the Record page's defaults. False
// when a write failed (nothing is then kept).
bool WriteNewNetworkCamera(const QString& root, const QString& name, const QString& shortName,
    const NetworkCameraFields& fields);
