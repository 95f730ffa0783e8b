#pragma once
// The program's own connect sound: a short falling tone written as a 16-bit
// mono WAV file into the data root's Sounds folder on first start.

#include <QByteArray>
#include <QString>

// The WAV file's bytes (22050 Hz, 16-bit mono, about 90 ms).
QByteArray ConnectToneWav();
// Writes the tone to `path` unless a file is there already. True when the
// file exists afterwards.
bool WriteConnectTone(const QString& path);
