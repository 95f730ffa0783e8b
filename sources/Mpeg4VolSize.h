#pragma once
// The picture size in an MPEG-4 part 2 video object layer header (ISO/IEC
// 14496-2, 6.2.3), as cameras carry it in the "config=" of their session
// description. Pure.

#include "sources/BitReader.h"

#include <QSize>

#include <optional>

// Reads bytes until a video object start code (00 00 01 00 or 01) directly
// followed by the video object layer start code 00 00 01 20, then the layer
// header up to the size. The size for rectangular layers; none for other
// shapes or without such a header.
std::optional<QSize> ReadMpeg4VolSize(BitReader& bits);
