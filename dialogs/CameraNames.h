#pragma once
// The camera sheet's rules for names, pure so they can be read and tested
// alone.

#include "app/SheetRequests.h"

#include <QString>

#include <vector>

// The name check: fails when the new name or the short name is empty, or
// when another camera has the same name, or the same short name, ignoring
// case. Names are compared only with names, short names with short names.
bool CheckCameraNames(
    const QString& newName, const QString& shortName, const std::vector<CameraNames>& others);

// The camera name a camera file is imported under: the file's name without
// its folder (everything up to the last "/") and without its extension (from
// the last ".", unless that is the first character). A "\" left in the name
// becomes "/", so the name never reaches a subkey.
QString ImportCameraName(const QString& filePath);

// The key an import goes into: `fileName` (from ImportCameraName), unless it
// names another existing camera (ignoring case) while the sheet's own key has
// another name; then the sheet's new name instead, so that a file named after
// another camera never overwrites that camera. Empty when there is no usable
// name (an empty name would restore over the whole camera list).
QString ImportTargetName(const QString& fileName, const QString& keyName, const QString& newName,
    const std::vector<CameraNames>& others);
