#include "res/binary/BinaryResources.h"

#include <cstdint>

namespace zk {

namespace {

// 442: the default keyboard table, six 6-byte records (flags, 0, key, command).
constexpr uint8_t kDefaultAccelTable[] = {
    0x01, 0, 0x20, 0x00, 0x66, 0xE4, // Space: play/pause (58470)
    0x09, 0, 0x25, 0x00, 0x3E, 0xE5, // Ctrl+Left: pan left (58686)
    0x09, 0, 0x27, 0x00, 0x3F, 0xE5, // Ctrl+Right: pan right (58687)
    0x09, 0, 0x26, 0x00, 0x40, 0xE5, // Ctrl+Up: tilt up (58688)
    0x09, 0, 0x28, 0x00, 0x41, 0xE5, // Ctrl+Down: tilt down (58689)
    0x09, 0, 0x41, 0x00, 0xE1, 0xE4, // Ctrl+A: select all clips (58593)
};
static_assert(sizeof(kDefaultAccelTable) == 36);

} // namespace

QByteArray LoadBinaryResource(unsigned id)
{
    switch (id) {
    case 442:
        return QByteArray(
            reinterpret_cast<const char*>(kDefaultAccelTable), int(sizeof(kDefaultAccelTable)));
    default:
        return {};
    }
}

} // namespace zk
