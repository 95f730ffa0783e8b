#pragma once
// CreateDirectoryPath: creates every missing folder of a path.

#include <QString>

// Takes at most 260 characters of `path` ("\" and "/" both separate). The
// first component (the root "/" or a drive such as "c:") is never created;
// every deeper prefix is, owner-only, with errors ignored. A trailing
// separator changes nothing.
void CreateDirectoryPath(const QString& path);
