#pragma once
// CameraVideoSettings: the Video page's working copy of a camera's video
// settings, as the camera engine reads them from "Cameras\<key name>"; and
// the page's own values beside it. Reading takes each value's default when
// the key or value is missing and creates no key.
//
// Threading: whoever owns the record.

#include <QString>

struct CameraVideoSettings {
    // "type": 0 screen capture, 2 capture device, 3 capture card, 4 network.
    int type = 4;
    QString dsname;
    QString devpath;
    int xres = 640;
    int yres = 480;
    // 100-ns units.
    int interval = 2000000;
    int inputPort = 0;
    int ipPort = 80;
    int ipPort2 = 554;
    QString ip;
    QString ipid = QStringLiteral("admin");
    // No built-in camera password: empty until the user types one.
    QString ippw;
    QString ipPath = QStringLiteral("/jpg/image.jpg");
    QString ipParams;
    QString ipApath;
    int ipDevice = 0;
    // Carried through unchanged.
    int format = 0;
    int ipAformat = 1;
    int yuv = 0;
    int vidStd = 0;
    int preview = 0;
};

// The page's values beside the record.
struct VideoPageOptions {
    int screencap = 0;
    int deint = 0;
    int fliph = 0;
    int flipv = 0;
};

CameraVideoSettings ReadCameraVideoSettings(const QString& root, const QString& key);
VideoPageOptions ReadVideoPageOptions(const QString& root, const QString& key);
// Writes the 25 values of the page, numbers as DWORD and texts as strings, in
// the page's order.
void WriteVideoPage(const QString& root, const QString& key, const CameraVideoSettings& record,
    const VideoPageOptions& options);
