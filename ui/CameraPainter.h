#pragma once
// How a camera window paints itself: black bands around the picture, the
// border that shows selection and trigger, the name strip, and the picture or
// a status text. Pure functions of what the window gathers for one paint.

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>

class QFontMetrics;
class QPainter;

namespace zk::camview {

// String ids of the status texts.
inline constexpr unsigned kIdsShuttingDown = 1;
inline constexpr unsigned kIdsDisabled = 58523;
inline constexpr unsigned kIdsInvalidDevice = 58524;
inline constexpr unsigned kIdsDeviceInUse = 58525;
inline constexpr unsigned kIdsNotConnected = 58526;
inline constexpr unsigned kIdsInitializing = 58527;
inline constexpr unsigned kIdsErrorFormat = 58528;
inline constexpr unsigned kIdsRunningAsService = 58658;
inline constexpr unsigned kIdsRemoteSession = 58909;
inline constexpr unsigned kIdsInactive = 59003;

// Colours, COLORREF 0x00BBGGRR.
inline constexpr uint32_t kBandColour = 0x000000;
inline constexpr uint32_t kEraseColour = 0x404040;
inline constexpr uint32_t kBorderNormal = 0x404040;
inline constexpr uint32_t kBorderSelected = 0xFFFFFF;
inline constexpr uint32_t kBorderTriggered = 0x000080;
inline constexpr uint32_t kBorderTriggeredSelected = 0x0000FF;
inline constexpr uint32_t kTextSelected = 0xFFFFFF;
inline constexpr uint32_t kTextNormal = 0xA0A0A0;
inline constexpr uint32_t kRecordingSelected = 0x0000FF;
inline constexpr uint32_t kRecordingNormal = 0x0000A0;

// The name strip shows "name (short name)" from this text width on.
inline constexpr int kShortNameMinWidth = 120;

struct StatusInputs {
    bool enabled = true;
    bool hasSlot = false;
    int32_t profile = 0; // the slot's schedule profile
    uint32_t errorCode = 0; // the display error code (top bit: text only)
    QString errorText; // the slot's error text
    int errorSection = 0;
    int remoteMode = 0; // remote-session video mode
    bool console = false;
    bool startupDone = false;
};

// The text shown in place of the picture; the first matching row wins.
QString StatusText(const StatusInputs& in);

struct NameStrip {
    QString text;
    uint32_t colour = kTextNormal;
    bool path = false; // a clip path: folders are elided, the file name kept
};

// The strip's text for a text rectangle `textWidth` pixels wide.
NameStrip NameStripText(const QString& name, const QString& shortName, bool recording,
    const QString& clipPath, bool selected, int textWidth);

// `text` shortened to `width` pixels by replacing folders before the file
// name with "..."; the file name is never cut. Unchanged when it fits.
QString ElidePath(const QString& text, const QFontMetrics& metrics, int width);

struct PaintInputs {
    QRect client;
    QRect paintRect; // where the picture goes
    QRect paintSource; // the part of the image drawn there
    // The main window is shown, or the camera is in its own desktop window
    // (not the viewer tile): otherwise only the bands are drawn.
    bool drawContent = true;
    // The video area is erased to 0x404040 when nothing else covers it.
    bool eraseVideo = false;
    bool selected = false;
    bool triggered = false;
    bool namesShown = false;
    bool recording = false;
    QString clipPath;
    QString name;
    QString shortName;
    // The picture; null: the status text instead.
    QImage image;
    QString status;
};

// The border colour for the selection and trigger state.
uint32_t BorderColour(bool selected, bool triggered);

void PaintCamera(QPainter& painter, const PaintInputs& in);

} // namespace zk::camview
