/*
 * Translates keyboard shortcuts between Qt key codes, table records and display text. A pressed
 * key becomes a virtual-key code in VirtualKeyOfQtKey, can be screened by IsCapturableVirtualKey
 * and gets its modifier bits from CapturedKeyFlags, which together supply an AccelRecord's flags
 * and key. In the other direction FormatAccelKey writes a record as text, with KeyNameText naming
 * most virtual keys. The tables are constant and the functions keep no state, so calls need no
 * order.
 */
#include "ui/accel/AccelKeys.h"

#include "res/strings/StringTable.h"

namespace zk {

// The array size comes from kAssignableCommandCount, so that count must change with the list: an
// entry too many does not compile, and one too few leaves a 0 at the end, the value
// RemoveAccelRecords treats as deleted.
const std::array<uint16_t, kAssignableCommandCount> kAssignableCommands {
    32794, // camera titles
    32868, 32869, 32870, 32871, 32872, 32873, 32874, 32875, // fit, 1 camera 2x .. 8x
    32819, 32821, 32822, 32793, // full screen, digital zoom
    32782, 58678, 32799, 32800, // storage folders, sort order, clips
    32773, 58498, 58494, 58474, // add camera, properties, macros, options
    58488, 58489, 58473, 58500, // browser, stats, snapshot, record
    58487, 58475, 58593, // traffic signal, help, select all clips
    58686, 58687, 58688, 58689, 58691, 58692, // pan, tilt, zoom
    58725, 58726, 58727, 58728, 58729, 58730, 58731, 58732, // PTZ presets 1 .. 8
    58932, 58933, // all schedules on / off
    58470, 58472, 58471, 58902, 58903, // play/pause, steps, beginning, end
    58694, 58695, 58696, // 50 Hz, 60 Hz, outdoor
    58697, 58698, 58699, 58700, 58701, 58702, 58703, 58704, // brightness 0 .. 7
    58705, 58706, 58707, 58708, 58709, 58710, 58711, 58712, // brightness 8 .. 15
    58713, 58714, 58715, 58716, 58717, 58718, 58719, // contrast 0 .. 6
    58720, 58721, // IR LEDs on / off
};

QString GetCommandShortName(unsigned command)
{
    const QString text = LoadString(command);
    const qsizetype lineBreak = text.indexOf(QLatin1Char('\n'));
    return lineBreak < 0 ? QString() : text.mid(lineBreak + 1);
}

namespace {

struct NamedKey {
    uint16_t vk;
    const char* name;
};
constexpr NamedKey kKeyNames[] = {
    {0x03, "Break"},
    {0x08, "Backspace"},
    {0x09, "Tab"},
    {0x0D, "Enter"},
    {0x10, "Shift"},
    {0x11, "Ctrl"},
    {0x12, "Alt"},
    {0x13, "Pause"},
    {0x14, "Caps Lock"},
    {0x1B, "Esc"},
    {0x20, "Space"},
    {0x21, "Page Up"},
    {0x22, "Page Down"},
    {0x23, "End"},
    {0x24, "Home"},
    {0x25, "Left"},
    {0x26, "Up"},
    {0x27, "Right"},
    {0x28, "Down"},
    {0x2C, "Prnt Scrn"},
    {0x2D, "Insert"},
    {0x2E, "Delete"},
    {0x2F, "Help"},
    {0x6A, "Num *"},
    {0x6B, "Num +"},
    {0x6D, "Num -"},
    {0x6E, "Num Del"},
    {0x6F, "Num /"},
    {0x90, "Num Lock"},
    {0x91, "Scroll Lock"},
    {0xBA, ";"},
    {0xBB, "="},
    {0xBC, ","},
    {0xBD, "-"},
    {0xBE, "."},
    {0xBF, "/"},
    {0xC0, "`"},
    {0xDB, "["},
    {0xDC, "\\"},
    {0xDD, "]"},
    {0xDE, "'"},
};

// Qt keys of a US keyboard that are not a virtual-key code themselves.
struct QtVirtualKey {
    int qtKey;
    uint16_t vk;
};
// Several Qt keys may share one code, because Qt reports a shifted symbol as a key of its own:
// Shift with the semicolon key arrives as Key_Colon and must still give 0xBA. Shift+Tab likewise
// arrives as Key_Backtab.
constexpr QtVirtualKey kQtKeys[] = {
    {Qt::Key_Backspace, 0x08},
    {Qt::Key_Tab, 0x09},
    {Qt::Key_Backtab, 0x09},
    {Qt::Key_Return, 0x0D},
    {Qt::Key_Enter, 0x0D},
    {Qt::Key_Shift, 0x10},
    {Qt::Key_Control, 0x11},
    {Qt::Key_Alt, 0x12},
    {Qt::Key_Pause, 0x13},
    {Qt::Key_CapsLock, 0x14},
    {Qt::Key_Escape, 0x1B},
    {Qt::Key_Space, 0x20},
    {Qt::Key_PageUp, 0x21},
    {Qt::Key_PageDown, 0x22},
    {Qt::Key_End, 0x23},
    {Qt::Key_Home, 0x24},
    {Qt::Key_Left, 0x25},
    {Qt::Key_Up, 0x26},
    {Qt::Key_Right, 0x27},
    {Qt::Key_Down, 0x28},
    {Qt::Key_Print, 0x2C},
    {Qt::Key_Insert, 0x2D},
    {Qt::Key_Delete, 0x2E},
    {Qt::Key_Help, 0x2F},
    {Qt::Key_NumLock, 0x90},
    {Qt::Key_ScrollLock, 0x91},
    // The OEM keys by their US positions, shifted or not.
    {Qt::Key_Semicolon, 0xBA},
    {Qt::Key_Colon, 0xBA},
    {Qt::Key_Equal, 0xBB},
    {Qt::Key_Plus, 0xBB},
    {Qt::Key_Comma, 0xBC},
    {Qt::Key_Less, 0xBC},
    {Qt::Key_Minus, 0xBD},
    {Qt::Key_Underscore, 0xBD},
    {Qt::Key_Period, 0xBE},
    {Qt::Key_Greater, 0xBE},
    {Qt::Key_Slash, 0xBF},
    {Qt::Key_Question, 0xBF},
    {Qt::Key_QuoteLeft, 0xC0},
    {Qt::Key_AsciiTilde, 0xC0},
    {Qt::Key_BracketLeft, 0xDB},
    {Qt::Key_BraceLeft, 0xDB},
    {Qt::Key_Backslash, 0xDC},
    {Qt::Key_Bar, 0xDC},
    {Qt::Key_BracketRight, 0xDD},
    {Qt::Key_BraceRight, 0xDD},
    {Qt::Key_Apostrophe, 0xDE},
    {Qt::Key_QuoteDbl, 0xDE},
    // Shifted digits.
    {Qt::Key_ParenRight, '0'},
    {Qt::Key_Exclam, '1'},
    {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},
    {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'},
    {Qt::Key_Ampersand, '7'},
    {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},
};

// Keypad keys that have codes of their own (the rest map as the main keys).
constexpr QtVirtualKey kKeypadKeys[] = {
    {Qt::Key_Asterisk, 0x6A},
    {Qt::Key_Plus, 0x6B},
    {Qt::Key_Minus, 0x6D},
    {Qt::Key_Period, 0x6E},
    {Qt::Key_Comma, 0x6E},
    {Qt::Key_Slash, 0x6F},
};

} // namespace

QString KeyNameText(uint16_t vk)
{
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z'))
        return QString(QChar(vk));
    if (vk >= 0x60 && vk <= 0x69)
        return QStringLiteral("Num ") + QChar('0' + (vk - 0x60));
    // Function keys are numbered from 1: 0x74 gives 0x74 - 0x70 + 1 = 5, hence "F5", and 0x87
    // gives "F24".
    if (vk >= 0x70 && vk <= 0x87)
        return QStringLiteral("F") + QString::number(vk - 0x70 + 1);
    for (const NamedKey& key : kKeyNames) {
        if (key.vk == vk)
            return QString::fromLatin1(key.name);
    }
    return {};
}

void FormatAccelKey(QString& text, const AccelRecord& record)
{
    if (record.flags & FALT)
        text += QStringLiteral("Alt+");
    if (record.flags & FCONTROL)
        text += QStringLiteral("Ctrl+");
    if (record.flags & FSHIFT)
        text += QStringLiteral("Shift+");
    if (record.flags & FVIRTKEY) {
        // Paging and arrow keys are labelled here, so a shortcut reads "Ctrl+PgUp" while
        // KeyNameText calls the same key "Page Up". The order must follow the codes 0x21 to 0x28,
        // which index the array.
        static const char* const kPaging[]
            = {"PgUp", "PgDn", "End", "Home", "Left", "Up", "Right", "Down"};
        if (record.key >= 0x21 && record.key <= 0x28)
            text += QString::fromLatin1(kPaging[record.key - 0x21]);
        else
            text += KeyNameText(record.key);
        return;
    }
    if (record.key >= 32) {
        text += QChar(record.key);
    } else {
        // Codes below 32 are control characters, shown by the character 64 places higher: 1 reads
        // as "Ctrl+A", 26 as "Ctrl+Z".
        text += QStringLiteral("Ctrl+");
        text += QChar(record.key + 64);
    }
}

QString FormatAccelKey(const AccelRecord& record)
{
    QString text;
    FormatAccelKey(text, record);
    return text;
}

std::optional<uint16_t> VirtualKeyOfQtKey(int qtKey, Qt::KeyboardModifiers modifiers)
{
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    // Qt numbers digits and letters by their ASCII codes, which are also their virtual-key codes,
    // so they pass through unchanged; a keypad 5 becomes 0x60 + 5 = 0x65.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return uint16_t(keypad ? 0x60 + (qtKey - Qt::Key_0) : qtKey);
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return uint16_t(qtKey);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return uint16_t(0x70 + (qtKey - Qt::Key_F1));
    // The keypad table must be searched before the general one, where Key_Asterisk means a shifted
    // 8: the keypad's asterisk gives 0x6A, the main one '8'. A keypad key without an entry here,
    // such as Enter, falls through to the general table.
    if (keypad) {
        for (const QtVirtualKey& key : kKeypadKeys) {
            if (key.qtKey == qtKey)
                return key.vk;
        }
    }
    for (const QtVirtualKey& key : kQtKeys) {
        if (key.qtKey == qtKey)
            return key.vk;
    }
    return std::nullopt;
}

bool IsCapturableVirtualKey(uint16_t vk)
{
    // Tab (9) and Enter (13) lie below the gap, Esc (27) and Space (32) above it, so all four can
    // be shortcut keys.
    return vk < 16 || vk > 25;
}

uint8_t CapturedKeyFlags(Qt::KeyboardModifiers modifiers)
{
    // The key is a virtual-key code and not a character, so this bit is set even without
    // modifiers; Ctrl+Shift gives 0x01 | 0x04 | 0x08 = 0x0D.
    uint8_t flags = FVIRTKEY;
    if (modifiers & Qt::AltModifier)
        flags |= FALT;
    if (modifiers & Qt::ShiftModifier)
        flags |= FSHIFT;
    if (modifiers & Qt::ControlModifier)
        flags |= FCONTROL;
    return flags;
}

void RemoveAccelRecords(std::vector<AccelRecord>& table, const std::vector<int>& indexes)
{
    // Marking first and erasing later keeps the indexes valid, as nothing moves while the list is
    // read; an index given twice does no harm.
    for (int index : indexes) {
        if (index >= 0 && size_t(index) < table.size())
            table[size_t(index)].command = 0;
    }
    // Going backwards, an erase shifts just the records already checked. The comparison uses the
    // value before the decrement, so index 0 is still visited and an empty table is skipped.
    for (size_t i = table.size(); i-- > 0;) {
        if (table[i].command == 0)
            table.erase(table.begin() + std::ptrdiff_t(i));
    }
}

} // namespace zk
