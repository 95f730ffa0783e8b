#pragma once
// The keyboard table ("accelerator map"): packed 6-byte records under the
// application key's "AccelMap" value "Default" (flags byte, padding byte,
// 16-bit key, 16-bit command, little-endian). The main window turns it into
// shortcuts whose commands go through its command routing; a camera's own
// desktop window and the keyboard page read it the same way.
//
// Threading: any thread (the registry store is thread-safe).

#include <QByteArray>
#include <QKeyCombination>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zk {

// Bits of AccelRecord::flags.
inline constexpr uint8_t FVIRTKEY = 0x01; // key is a virtual-key code
inline constexpr uint8_t FSHIFT = 0x04;
inline constexpr uint8_t FCONTROL = 0x08;
inline constexpr uint8_t FALT = 0x10;

inline constexpr int kAccelRecordBytes = 6;
// Readers use room for this many records; a longer stored value reads as
// missing.
inline constexpr int kAccelMaxRecords = 100;
// The BINARY resource with the default table.
inline constexpr unsigned kDefaultAccelResource = 442;

struct AccelRecord {
    uint8_t flags = 0;
    uint16_t key = 0;
    uint16_t command = 0;
    bool operator==(const AccelRecord&) const = default;
};

// Records of a packed table: size / 6 of them, a remainder ignored.
std::vector<AccelRecord> ParseAccelTable(const QByteArray& bytes);
// The packed form of `records`.
QByteArray PackAccelTable(const std::vector<AccelRecord>& records);

// The stored table: "AccelMap" (created when missing) "Default" of the
// application key under `root`, read into 600 bytes. None when the value is
// missing, empty, longer than 600 bytes or holds no whole record.
std::optional<std::vector<AccelRecord>> ReadStoredAccelTable(const QString& root);
// The stored table, else the default table of resource 442.
std::vector<AccelRecord> LoadAccelTable(const QString& root);

// The Qt key of a record (virtual-key codes mapped to Qt keys, character codes
// taken as characters), with its modifiers. None for a key Qt has no name for.
std::optional<QKeyCombination> AccelKeyCombination(const AccelRecord& record);

} // namespace zk
