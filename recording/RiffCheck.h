#pragma once
// The structure check an AVI clip passes before it is read: "RIFF", a
// non-zero size and "AVI ", then the top-level chunks walked by their 8-byte
// headers until the walk ends exactly at the RIFF size + 8. An odd-sized
// chunk may be followed by its pad byte or not. A recording whose writer
// stopped before its end (RIFF size still 0xFFFFFFFF, the last chunk a
// 'LIST movi' running past the end of the file) passes, to be read by
// scanning.
//
// Threading: none; reads the file through its own descriptor.

#include "platform/errors/Errors.h"

#include <QString>

#include <cstdint>

namespace zk::recording {

// The failure of a file that does not pass: ERROR_FILE_CORRUPT with the top
// bit set.
inline constexpr HRESULT kFileCorrupt = HRESULT(0x80000570);

// S_OK, kFileCorrupt, or E_ACCESSDENIED when the file cannot be opened.
HRESULT CheckRiffStructure(const QString& path);

} // namespace zk::recording
