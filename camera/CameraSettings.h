#pragma once
// Helpers around a camera's life: names, its settings key and its data folder.

#include <QString>

#include <cstdint>
#include <optional>

// The company root of the application's settings: the application object's
// (tests give their own), else kRegistryRoot.
QString CameraAppRoot();

// Makes a name safe for file names and URLs: every control character, blank
// and reserved character becomes "_". With `keepPathCharacters` the
// characters of ":\.%#^" stay (clip file-name templates).
QString SanitizeShortName(const QString& text, bool keepPathCharacters);

// Deletes the key (a path under the store's root) with all its subkeys. Stops
// at the first subkey that cannot be deleted and returns false. A path without
// "\" after its first character is never deleted.
bool RegDeleteTree(const QString& keyPath);

// Deletes a folder inside "<data root>/Cameras" with everything in it. Symbolic
// links are removed, never followed. False (nothing deleted) for a folder
// outside that folder or the folder itself.
bool DeleteFolderTree(const QString& folder);

// Deletes the camera's key with all its subkeys and, when a short name is
// given, its data folder "<data root>/Cameras/<short name>" - unless the short
// name is empty or another camera key has the same short name.
bool DeleteCameraSettings(const QString& cameraName, const std::optional<QString>& shortName);

// Window enumeration callback: stores each window into *variable and goes on,
// so the variable ends with the last window enumerated.
bool EnumLastWindowProc(uintptr_t window, uintptr_t* variable);
