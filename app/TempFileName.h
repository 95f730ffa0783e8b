#pragma once
// Fresh names for temporary recordings: "%08x.<ext>" from the millisecond
// tick, in the program's private temporary folder. The file is created there
// exclusively (never through a link), so the name is the caller's alone; a
// clash moves the number on by one.
//
// Threading: any thread.

#include <QString>

#include <cstdint>
#include <functional>

// The extension of a name: the text after its last ".", lower-cased; "wav"
// when the name has no ".".
QString TempFileExtension(const QString& name);

// Creates an empty file "<private temp dir>/%08x.<ext>" (ext from `name` as
// TempFileExtension takes it), the number starting at `tick()` (the
// millisecond tick when empty) and counting up while the name exists. Its
// path, or an empty text when the folder cannot be used.
QString MakeTempFileName(const QString& name, const std::function<uint32_t()>& tick = {});
