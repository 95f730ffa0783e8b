/*
 * Loads the keyboard table and turns its records into Qt key combinations. LoadAccelTable tries
 * the registry through ReadStoredAccelTable and falls back on the built-in resource; both sources
 * pass through ParseAccelTable, and PackAccelTable produces the same byte layout for storing.
 * AccelKeyCombination converts one record at a time, using QtKeyOfVirtualKey when the record holds
 * a virtual-key code.
 */
#include "ui/accel/AccelMap.h"

#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"
#include "res/binary/BinaryResources.h"

#include <array>

namespace zk {

namespace {

uint16_t ReadU16(const char* p)
{
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
    // signed: the bytes 0x1A 0x80 give 0x801A, command 32794.
    return uint16_t(uint8_t(p[0]) | (uint16_t(uint8_t(p[1])) << 8));
}

// Virtual-key codes with a Qt key of their own (letters and digits map by
// their ASCII codes).
struct VirtualKey {
    uint16_t vk;
    Qt::Key key;
    bool keypad;
};
// Shift, Ctrl, Alt and the lock keys have no entry, so a record on one of them yields no
// combination.
constexpr VirtualKey kVirtualKeys[] = {
    {0x08, Qt::Key_Backspace, false},
    {0x09, Qt::Key_Tab, false},
    {0x0D, Qt::Key_Return, false},
    {0x13, Qt::Key_Pause, false},
    {0x1B, Qt::Key_Escape, false},
    {0x20, Qt::Key_Space, false},
    {0x21, Qt::Key_PageUp, false},
    {0x22, Qt::Key_PageDown, false},
    {0x23, Qt::Key_End, false},
    {0x24, Qt::Key_Home, false},
    {0x25, Qt::Key_Left, false},
    {0x26, Qt::Key_Up, false},
    {0x27, Qt::Key_Right, false},
    {0x28, Qt::Key_Down, false},
    {0x2C, Qt::Key_Print, false},
    {0x2D, Qt::Key_Insert, false},
    {0x2E, Qt::Key_Delete, false},
    {0x2F, Qt::Key_Help, false},
    {0x6A, Qt::Key_Asterisk, true},
    {0x6B, Qt::Key_Plus, true},
    {0x6D, Qt::Key_Minus, true},
    {0x6E, Qt::Key_Period, true},
    {0x6F, Qt::Key_Slash, true},
    {0xBA, Qt::Key_Semicolon, false},
    {0xBB, Qt::Key_Equal, false},
    {0xBC, Qt::Key_Comma, false},
    {0xBD, Qt::Key_Minus, false},
    {0xBE, Qt::Key_Period, false},
    {0xBF, Qt::Key_Slash, false},
    {0xC0, Qt::Key_QuoteLeft, false},
    {0xDB, Qt::Key_BracketLeft, false},
    {0xDC, Qt::Key_Backslash, false},
    {0xDD, Qt::Key_BracketRight, false},
    {0xDE, Qt::Key_Apostrophe, false},
};

std::optional<std::pair<Qt::Key, bool>> QtKeyOfVirtualKey(uint16_t vk)
{
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))
        return std::pair {Qt::Key(vk), false};
    if (vk >= 0x60 && vk <= 0x69) // numeric keypad 0 to 9
        return std::pair {Qt::Key(Qt::Key_0 + (vk - 0x60)), true};
    if (vk >= 0x70 && vk <= 0x87) // F1 to F24
        return std::pair {Qt::Key(Qt::Key_F1 + (vk - 0x70)), false};
    for (const VirtualKey& entry : kVirtualKeys) {
        if (entry.vk == vk)
            return std::pair {entry.key, entry.keypad};
    }
    return std::nullopt;
}

} // namespace

std::vector<AccelRecord> ParseAccelTable(const QByteArray& bytes)
{
    std::vector<AccelRecord> records;
    // Integer division drops a partial record at the end: 14 bytes give 2 records.
    const int count = int(bytes.size()) / kAccelRecordBytes;
    records.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const char* p = bytes.constData() + i * kAccelRecordBytes;
        records.push_back({uint8_t(p[0]), ReadU16(p + 2), ReadU16(p + 4)});
    }
    return records;
}

QByteArray PackAccelTable(const std::vector<AccelRecord>& records)
{
    QByteArray bytes;
    for (const AccelRecord& r : records) {
        // The padding byte is written as 0 and low bytes go first, the order ReadU16 expects, so
        // parsing the result gives the same records back.
        const char record[kAccelRecordBytes] = {char(r.flags), 0, char(r.key & 0xFF),
            char(r.key >> 8), char(r.command & 0xFF), char(r.command >> 8)};
        bytes.append(record, kAccelRecordBytes);
    }
    return bytes;
}

std::optional<std::vector<AccelRecord>> ReadStoredAccelTable(const QString& root)
{
    const UniqueHKEY key(OpenAppSubKey(root, QStringLiteral("AccelMap")));
    if (!key)
        return std::nullopt;
    std::array<char, kAccelMaxRecords * kAccelRecordBytes> buffer {};
    // The size goes in as the buffer's capacity and comes back as the length of the value. Parsing
    // the whole buffer instead would turn the zeros behind the value into empty records.
    DWORD size = DWORD(buffer.size());
    if (RegQueryValueEx(key.get(), QStringLiteral("Default"), nullptr, buffer.data(), &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<AccelRecord> records = ParseAccelTable(QByteArray(buffer.data(), int(size)));
    if (records.empty())
        return std::nullopt;
    return records;
}

std::vector<AccelRecord> LoadAccelTable(const QString& root)
{
    // A stored value without a whole record counts as no table, so storing an empty table brings
    // the default back at the next load.
    if (std::optional<std::vector<AccelRecord>> stored = ReadStoredAccelTable(root))
        return std::move(*stored);
    return ParseAccelTable(LoadBinaryResource(kDefaultAccelResource));
}

std::optional<QKeyCombination> AccelKeyCombination(const AccelRecord& record)
{
    Qt::KeyboardModifiers modifiers;
    if (record.flags & FSHIFT)
        modifiers |= Qt::ShiftModifier;
    if (record.flags & FCONTROL)
        modifiers |= Qt::ControlModifier;
    if (record.flags & FALT)
        modifiers |= Qt::AltModifier;
    if (!(record.flags & FVIRTKEY)) {
        if (record.key == 0)
            return std::nullopt;
        // A character: letters by their upper-case key.
        const QChar c = QChar(record.key).toUpper();
        return QKeyCombination(modifiers, Qt::Key(c.unicode()));
    }
    const std::optional<std::pair<Qt::Key, bool>> key = QtKeyOfVirtualKey(record.key);
    if (!key)
        return std::nullopt;
    // The modifier keeps keys apart that share a Qt key: 0x6D gives Key_Minus with KeypadModifier,
    // 0xBD gives Key_Minus without it.
    if (key->second)
        modifiers |= Qt::KeypadModifier;
    return QKeyCombination(modifiers, key->first);
}

} // namespace zk
