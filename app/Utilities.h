#pragma once
// Small program-wide helpers: path texts, string-table texts, size texts and
// the program's version number. All are pure and thread-safe.

#include <QString>

#include <cstdint>

// Appends "/" unless the path ends with one, then string 116 ("*.*").
void AppendBackslashResString(QString& path);
// Appends "/" unless the path ends with one, then `text`.
void AppendBackslashText(QString& path, const QString& text);
// "/" followed by the text.
QString PrefixBackslash(const QString& text);
// Assigns the text of string-table entry `id` (empty when there is none).
void LoadResString(QString& text, unsigned id);

// A size given in kilobytes as megabytes ("9.99M", "10.0M") below 1024000 KB,
// else gigabytes ("0.97G", "4095.9G"); digits are cut, never rounded.
QString FormatSize(uint32_t kilobytes);

// The program's version as one number: major * 10000 + minor * 100 + patch.
int GetExeVersion();

// The program's version as the build knows it: the project's version, then
// the commit it was built from in brackets when the tree was configured in a
// git checkout ("0.1.0 (609ea5f)").
QString BuildVersionText();
