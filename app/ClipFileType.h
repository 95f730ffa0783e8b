#pragma once
// The shell association of ".zkd" clip files (HKEY_CLASSES_ROOT on Windows),
// kept by the file-type layer as a freedesktop MIME type and desktop entry.

#include <QString>

// The type name the clip files are registered under (the service name).
inline const QString kClipTypeName = QStringLiteral("ZorvKelm");

// Sets the default value of HKEY_CLASSES_ROOT\<subKey>. Here the only class
// keys are those of the clip type (".zkd", "ZorvKelm" and its "shell\open",
// "shell\open\command" and "DefaultIcon" subkeys): setting one registers the
// whole type for `program` through the file-type layer. True on success; any
// other key fails.
bool SetClassesRootValue(const QString& subKey, const QString& text, const QString& program);

// RegisterClipFileType's work: nothing when the type is already registered
// for `program`, else registers it. Returns the layer's message on failure,
// empty on success.
QString RegisterClipFileTypeFor(const QString& program);
