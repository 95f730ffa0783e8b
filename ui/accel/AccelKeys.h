#pragma once
// What the keyboard page shows and edits of the keyboard table: the functions
// a key may be given, their short names, the text of a key combination (with
// a US-layout name table), the virtual-key code of a Qt key event, and the
// edits of the working table.
//
// Threading: any thread (LoadString is thread-safe).

#include "ui/accel/AccelMap.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zk {

// The commands a key may be given, in the order the entry dialog lists them.
inline constexpr int kAssignableCommandCount = 77;
extern const std::array<uint16_t, kAssignableCommandCount> kAssignableCommands;

// The command's short name: the text after the first line break of its
// string, empty when it has none.
QString GetCommandShortName(unsigned command);

// The US-layout name of a virtual key ("Space", "A", "F5", "Num 0", "Enter",
// ...); empty for a code without a name.
QString KeyNameText(uint16_t vk);

// Appends the text of a record's key combination ("Alt+Ctrl+Shift+" and the
// key) to `text`.
void FormatAccelKey(QString& text, const AccelRecord& record);
QString FormatAccelKey(const AccelRecord& record);

// The virtual-key code of a pressed Qt key (`Qt::KeypadModifier` picks the
// keypad codes; other modifiers are ignored). Modifier keys alone give their
// own codes (Shift 16, Ctrl 17, Alt 18, Caps Lock 20); keys without a code
// give none.
std::optional<uint16_t> VirtualKeyOfQtKey(int qtKey, Qt::KeyboardModifiers modifiers);

// Whether a key-down with this code is taken as the key of a shortcut: not
// Shift, Ctrl, Alt, Pause, Caps Lock or the input-method keys (16..25).
bool IsCapturableVirtualKey(uint16_t vk);

// The flags of a captured key with the modifiers held: FVIRTKEY plus FALT,
// FSHIFT, FCONTROL.
uint8_t CapturedKeyFlags(Qt::KeyboardModifiers modifiers);

// Working-table edits of the keyboard page.
// Removes the records at `indexes` (out-of-range ones ignored): their
// commands are set to 0, then every record with command 0 is deleted,
// walking from the end.
void RemoveAccelRecords(std::vector<AccelRecord>& table, const std::vector<int>& indexes);

} // namespace zk
