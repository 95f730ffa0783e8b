/*
 * Turns registry values into lines of text and reads such lines back. Writing runs from
 * FormatValueLine through FormatName and FormatData, which builds the bytes again from a text it
 * is about to print and falls back to hexadecimal when they differ. Reading runs from ParseImport,
 * which keeps track of the current key, through ReadQuoted for names and ParseData for typed data.
 * Both directions share SzBytes and MultiSzBytes, so the layout of stored texts is decided in one
 * place. A failed parse gives an empty optional or a filled error text, and no state outlives a
 * call.
 */
#include "tools/zkconfig/ValueText.h"

#include "platform/registry/Registry.h"

#include <QStringDecoder>

namespace zk::config {
namespace {

QString Escape(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\' || u == u'"') {
            out += u'\\';
            out += c;
        } else if (u == u'\n') {
            out += QStringLiteral("\\n");
        } else if (u == u'\r') {
            out += QStringLiteral("\\r");
        } else if (u == u'\t') {
            out += QStringLiteral("\\t");
        } else if (u < 0x20 || u == 0x7F || c.isSurrogate()) {
            // Lone halves of a pair would not survive UTF-8: every half is
            // written as its unit.
            out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += u'"';
    return out;
}

// A string of UTF-16 units from bytes, none when the count is odd.
std::optional<QString> Units(const QByteArray& data)
{
    if (data.size() % 2 != 0)
        return std::nullopt;
    QString text;
    text.reserve(data.size() / 2);
    // Low byte first: 41 00 gives the unit 0x0041. The casts to uint8_t keep a byte of 80 or more
    // from being sign-extended into the other half of the unit.
    for (qsizetype i = 0; i + 1 < data.size(); i += 2)
        text += QChar(char16_t(uint8_t(data[i]) | (uint8_t(data[i + 1]) << 8)));
    return text;
}

// Lower-case digits without separators, which ParseHex takes as they are.
QString Hex(const QByteArray& data)
{
    return QString::fromLatin1(data.toHex());
}

// Reads one quoted text at `pos`, leaving `pos` after its closing quote.
std::optional<QString> ReadQuoted(const QString& line, qsizetype& pos, QString& error)
{
    if (pos >= line.size() || line[pos] != u'"') {
        error = QStringLiteral("a quoted text was expected");
        return std::nullopt;
    }
    QString out;
    // The loop counts with the caller's `pos`, so an escape moves it past the characters it uses.
    // It starts behind the opening quote.
    for (++pos; pos < line.size(); ++pos) {
        const QChar c = line[pos];
        if (c == u'"') {
            ++pos;
            return out;
        }
        if (c != u'\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves nothing to escape and ends in the "not closed"
        // error below.
        if (++pos >= line.size())
            break;
        const QChar e = line[pos];
        if (e == u'\\' || e == u'"')
            out += e;
        else if (e == u'n')
            out += u'\n';
        else if (e == u'r')
            out += u'\r';
        else if (e == u't')
            out += u'\t';
        else if (e == u'u') {
            bool ok = false;
            const uint code = line.mid(pos + 1, 4).toUInt(&ok, 16);
            if (!ok || line.mid(pos + 1, 4).size() != 4) {
                error = QStringLiteral("\\u needs four hexadecimal digits");
                return std::nullopt;
            }
            // One unit at a time: a character written as two halves comes as two escapes, and the
            // halves end up side by side again.
            out += QChar(char16_t(code));
            // Stops on the last digit; the loop's own step moves past it.
            pos += 4;
        } else {
            error = QStringLiteral("unknown escape \\%1").arg(e);
            return std::nullopt;
        }
    }
    error = QStringLiteral("a quoted text is not closed");
    return std::nullopt;
}

struct TypeName {
    const char* name;
    uint32_t type;
};
// The words for types that have a readable form; other types are reachable only through
// hex(<type>). FormatData spells the same words itself, so a change here needs the same change
// there.
constexpr TypeName kTypeNames[] = {
    {"sz", REG_SZ},
    {"expand-sz", REG_EXPAND_SZ},
    {"multi-sz", REG_MULTI_SZ},
    {"dword", REG_DWORD},
    {"binary", REG_BINARY},
};

// The data after "<type>:".
std::optional<StoredValue> ParseData(const QString& line, qsizetype pos, QString& error)
{
    // The first colon ends the type, so later ones, as in a quoted URL, stay in the data.
    const qsizetype colon = line.indexOf(u':', pos);
    if (colon < 0) {
        error = QStringLiteral("\"<type>:<data>\" was expected");
        return std::nullopt;
    }
    const QString type = line.mid(pos, colon - pos).trimmed();
    QString data = line.mid(colon + 1);
    StoredValue value;
    // The number is cut out from between the brackets: "hex(7)" has 6 characters, and mid(4, 1)
    // leaves "7". It is not looked up in the table and the bytes are not checked against it, so a
    // type without a name and a malformed text can both be stored.
    if (type.startsWith(QStringLiteral("hex(")) && type.endsWith(u')')) {
        const std::optional<uint32_t> number = ParseDword(type.mid(4, type.size() - 5));
        const std::optional<QByteArray> bytes = ParseHex(data);
        if (!number || !bytes) {
            error = QStringLiteral("bad hex(<type>) value");
            return std::nullopt;
        }
        value.type = *number;
        value.data = *bytes;
        return value;
    }
    const TypeName* known = nullptr;
    // The comparison minds case: "SZ" is an unknown type.
    for (const TypeName& t : kTypeNames) {
        if (type == QLatin1String(t.name))
            known = &t;
    }
    if (!known) {
        error = QStringLiteral("unknown type \"%1\"").arg(type);
        return std::nullopt;
    }
    value.type = known->type;
    if (value.type == REG_DWORD) {
        const std::optional<uint32_t> number = ParseDword(data.trimmed());
        if (!number) {
            error = QStringLiteral("a DWORD is a number from 0 to 4294967295");
            return std::nullopt;
        }
        value.data = DwordBytes(*number);
    } else if (value.type == REG_BINARY) {
        // No digits at all are valid and give an empty value.
        const std::optional<QByteArray> bytes = ParseHex(data);
        if (!bytes) {
            error = QStringLiteral("binary data is pairs of hexadecimal digits");
            return std::nullopt;
        }
        value.data = *bytes;
    } else {
        QStringList strings;
        qsizetype at = 0;
        data = data.trimmed();
        // Reads quoted texts up to the end of the data. After a text only the comma of a multi-sz
        // leads on to the next; other leftovers are refused, so `sz:"a","b"` fails at its comma.
        while (at < data.size()) {
            std::optional<QString> text = ReadQuoted(data, at, error);
            if (!text)
                return std::nullopt;
            strings << *text;
            while (at < data.size() && data[at].isSpace())
                ++at;
            if (at < data.size() && value.type == REG_MULTI_SZ && data[at] == u',') {
                ++at;
                while (at < data.size() && data[at].isSpace())
                    ++at;
                continue;
            }
            if (at < data.size()) {
                error = QStringLiteral("unexpected text after the value");
                return std::nullopt;
            }
        }
        // A multi-sz may hold no text at all, which gives the empty list. The single-text types
        // need exactly one, so `sz:` with nothing behind it is refused, while `sz:""` is the empty
        // text.
        if (value.type == REG_MULTI_SZ) {
            value.data = MultiSzBytes(strings);
        } else if (strings.size() == 1) {
            value.data = SzBytes(strings[0]);
        } else {
            error = QStringLiteral("a text value is one quoted text");
            return std::nullopt;
        }
    }
    return value;
}

} // namespace

std::optional<QStringList> SplitKeyPath(const QString& path)
{
    // Answered before the split, because splitting an empty string gives one empty part, which the
    // loop would refuse.
    if (path.isEmpty())
        return QStringList();
    const QStringList parts = path.split(u'\\');
    for (const QString& part : parts) {
        if (part.isEmpty())
            return std::nullopt;
    }
    return parts;
}

// UTF-16 units, low byte first, and a zero unit at the end: "a" becomes 61 00 00 00.
QByteArray SzBytes(const QString& text)
{
    QByteArray bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    // The length is passed because the bytes are zeros, at which an append of a C string would
    // stop.
    bytes.append("\0\0", 2);
    return bytes;
}

// Each text keeps its own terminator and one more zero unit closes the list: a and b give 61 00 00
// 00 62 00 00 00 00 00, and the empty list gives 00 00.
QByteArray MultiSzBytes(const QStringList& strings)
{
    QByteArray bytes;
    for (const QString& s : strings)
        bytes += SzBytes(s);
    bytes.append("\0\0", 2);
    return bytes;
}

// Shifts the bytes out lowest first, so the result does not depend on the machine: 2000000
// (0x1E8480) becomes 80 84 1E 00.
QByteArray DwordBytes(uint32_t value)
{
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A readable branch returns only when its form fits the bytes; otherwise control falls through to
// the hexadecimal form on the last line. A new readable type has to keep to that.
QString FormatData(uint32_t type, const QByteArray& data)
{
    if (type == REG_DWORD && data.size() == 4) {
        uint32_t v = 0;
        // From the highest byte down, the reverse of DwordBytes: 80 84 1E 00 gives 2000000.
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | uint8_t(data[i]);
        return QStringLiteral("dword:%1").arg(v);
    }
    if (type == REG_BINARY)
        return QStringLiteral("binary:") + Hex(data);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        const std::optional<QString> units = Units(data);
        // Exactly one terminator is taken off. A zero unit still left inside the text, or an odd
        // number of bytes, sends the value to the hexadecimal form.
        if (units && units->endsWith(QChar(0))) {
            const QString text = units->chopped(1);
            if (!text.contains(QChar(0)) && SzBytes(text) == data)
                return QLatin1String(type == REG_SZ ? "sz:" : "expand-sz:") + Escape(text);
        }
    }
    if (type == REG_MULTI_SZ) {
        const std::optional<QString> units = Units(data);
        if (units && units->endsWith(QChar(0))) {
            QStringList strings = units->chopped(1).split(QChar(0));
            // "a\0b\0" + "\0" splits into a, b and one empty tail.
            if (!strings.isEmpty() && strings.last().isEmpty())
                strings.removeLast();
            // An empty text inside the list is a bare zero unit, which reads as the list's end, so
            // such a list is not written readably. The byte comparison catches the rest: 61 00 00
            // 00 splits into a alone, but that list would be built as 61 00 00 00 00 00.
            const bool noEmpty = std::none_of(
                strings.begin(), strings.end(), [](const QString& s) { return s.isEmpty(); });
            if (noEmpty && MultiSzBytes(strings) == data) {
                QStringList quoted;
                for (const QString& s : strings)
                    quoted << Escape(s);
                return QStringLiteral("multi-sz:") + quoted.join(QStringLiteral(","));
            }
        }
    }
    return QStringLiteral("hex(%1):").arg(type) + Hex(data);
}

QString FormatName(const QString& name)
{
    return name.isEmpty() ? QStringLiteral("@") : Escape(name);
}

QString FormatValueLine(const StoredValue& value)
{
    return FormatName(value.name) + u'=' + FormatData(value.type, value.data);
}

std::optional<uint32_t> ParseDword(const QString& text)
{
    bool ok = false;
    qulonglong v = 0;
    // The bases are fixed, so 010 is ten. A decimal has to begin with a digit, which refuses a
    // sign or a leading blank before the conversion sees it.
    if (text.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive))
        v = text.mid(2).toULongLong(&ok, 16);
    else if (!text.isEmpty() && text[0].isDigit())
        v = text.toULongLong(&ok, 10);
    // Converted in 64 bits, so that 4294967296 is recognized as too large instead of wrapping to
    // 0.
    if (!ok || v > 0xFFFFFFFFull)
        return std::nullopt;
    return uint32_t(v);
}

// Separators are dropped wherever they stand, even inside a pair, and the pairs are counted over
// what is left: "00 f,f 10" gives three bytes. An empty text gives an empty array, which is not a
// failure.
std::optional<QByteArray> ParseHex(const QString& text)
{
    QString digits;
    for (QChar c : text) {
        if (c == u',' || c.isSpace())
            continue;
        if (!isxdigit(c.unicode()) || c.unicode() > 0x7F)
            return std::nullopt;
        digits += c;
    }
    // Checked here because fromHex does not report an odd number of digits.
    if (digits.size() % 2 != 0)
        return std::nullopt;
    return QByteArray::fromHex(digits.toLatin1());
}

std::optional<QString> DecodeUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error; otherwise the decoder would hold it
    // back for a next call that does not come.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The assignment to a QString is what runs the decoder, since decode() returns only a deferred
    // result. Held in an `auto`, it would let hasError() be asked before anything was decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A key line opens a new entry at the back of `keys`, and the value lines after it go into that
// entry; a key named twice gives two entries. The first fault stops the reading and empties
// `keys`, so a caller does not get half a file.
ImportResult ParseImport(const QByteArray& bytes)
{
    ImportResult result;
    const std::optional<QString> text = DecodeUtf8(bytes);
    if (!text) {
        result.error = QStringLiteral("the input is not valid UTF-8");
        return result;
    }
    const QStringList lines = text->split(u'\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        // Empty at the start of each line. A step that fails fills it, and the later steps for
        // that line run only while it is empty.
        QString why;
        if (trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            if (!trimmed.endsWith(u']')) {
                why = QStringLiteral("a key line ends with \"]\"");
            } else {
                // Only the outer brackets go, so a "]" within a key's name stays. "[]" leaves the
                // empty path, which SplitKeyPath accepts.
                const QString path = trimmed.mid(1, trimmed.size() - 2);
                if (!SplitKeyPath(path))
                    why = QStringLiteral("the key path \"%1\" has an empty part").arg(path);
                else
                    result.keys.push_back({path, {}});
            }
        } else if (result.keys.empty()) {
            why = QStringLiteral("a value before the first key line");
        } else {
            // Ends up behind the name: at 1 after "@", or past the closing quote. The "=" has to
            // stand right there, without a blank before it.
            qsizetype pos = 0;
            QString name;
            if (trimmed.startsWith(u'@')) {
                pos = 1;
            } else if (std::optional<QString> quoted = ReadQuoted(trimmed, pos, why)) {
                name = *quoted;
            }
            if (why.isEmpty() && (pos >= trimmed.size() || trimmed[pos] != u'='))
                why = QStringLiteral("\"=\" was expected after the value name");
            if (why.isEmpty()) {
                if (std::optional<StoredValue> value = ParseData(trimmed, pos + 1, why)) {
                    value->name = name;
                    result.keys.back().values.push_back(std::move(*value));
                }
            }
        }
        if (!why.isEmpty()) {
            // The reason is filled in last, because it can quote text from the file, and a "%1" in
            // that text would otherwise be taken for a place to fill.
            result.error = QStringLiteral("line %1: %2").arg(n + 1).arg(why);
            result.keys.clear();
            return result;
        }
    }
    return result;
}

} // namespace zk::config
