#pragma once
// ClipSettings: how a camera records, as the Record page edits it from
// "Cameras\<camera>\Clips". Reading takes each value's default when the key
// or value is missing and creates no key; writing stores the 36 values in
// the page's order.
//
// Threading: whoever owns the record.

#include "dialogs/WmFormatValues.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// String of the default clip file name.
inline constexpr unsigned kIdsDefaultFileName = 121;

// What the Video Format dialog edits, and the alternative interval beside it.
struct ClipFormat {
    uint32_t interval = 2000000; // "interval", 100-ns units
    int container = 1; // "movieformat": 0 AVI, 1 zkd, 2 Windows Media
    int keyRate = 30; // "keyrate", frames
    int frameSize = 50; // "framesize", KB
    int quality = 70; // "moviequality", percent
    QString codec = QStringLiteral("H264"); // "vcodec"
    // "<codec>_config": only what the format dialog returned in this run.
    QByteArray config;
    WmFormatValues wm;
    QString clsid; // "clsid"
};

struct ClipSettings {
    ClipFormat format;
    int hours = 8; // "breaktime" split
    int minutes = 0;
    int snapMotion = 0;
    int snapQuality = 50;
    int snapPeriodic = 0;
    int combine = 0; // "moviegroup"
    QString fileName; // "filename", string 121 by default
    int defFormat = 1;
    int preTrigger = 0; // "movieroll", frames
    int archive = 0;
    int protect = 0;
    int altRate = 0;
    int mode = 3; // "movietype" + 1
    int cutMotion = 0;
    // Tenths.
    int period = 100; // of a minute
    int snapMinutes = 100; // of a minute
    // Of a second: ten seconds when the value is missing (the page writes
    // it at OK, so the camera thread then reads the same).
    int snapSeconds = 100;
    int duration = 50; // of a second
    int sizeLimit = 45; // of a gigabyte ("groupgb")
};

// The key of a camera's clip settings: "Cameras\<camera>\Clips".
QString ClipSettingsKey(const QString& camera);

ClipSettings ReadClipSettings(const QString& root, const QString& camera);
// Writes the 36 values; "breaktime" from the hours and minutes.
void WriteClipSettings(const QString& root, const QString& camera, const ClipSettings& s);
// "<codec>_config" as REG_BINARY in the camera key itself, the key created
// when missing.
void WriteCodecConfig(
    const QString& root, const QString& camera, const QString& codec, const QByteArray& bytes);
