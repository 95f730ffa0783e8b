/*
 * Both encoders work on UTF-8 bytes and write them through AppendEscape, but UrlEscape goes by a
 * list of characters to escape and PercentEncode by a list of those to keep.
 */
#include "app/UrlEscape.h"

#include <QByteArrayView>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendEscape(QString& out, unsigned char byte)
{
    out += QLatin1Char('%');
    out += QLatin1Char(kHex[byte >> 4]);
    out += QLatin1Char(kHex[byte & 15]);
}

bool UrlUnsafe(char16_t c, bool formValue)
{
    if (c <= 0x20 || c >= 0x7F)
        return true;
    // The percent sign is in this set, so text that is already escaped is escaped again: "%20"
    // becomes "%2520".
    static constexpr QStringView unsafe = u"\"#%<>[\\]^`{|}";
    static constexpr QStringView form = u"&+;=";
    return unsafe.contains(QChar(c)) || (formValue && form.contains(QChar(c)));
}

bool Unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_' || c == '~';
}

} // namespace

QString UrlEscape(QStringView text, bool formValue, int maxLength)
{
    QString out;
    for (qsizetype i = 0; i < text.size();) {
        const char16_t c = text[i].unicode();
        QString piece;
        qsizetype used = 1;
        if (!UrlUnsafe(c, formValue)) {
            piece = QChar(c);
        } else {
            // Both halves of a surrogate pair are converted together, as neither has a UTF-8 form
            // alone.
            if (QChar::isHighSurrogate(c) && i + 1 < text.size()
                && QChar::isLowSurrogate(text[i + 1].unicode()))
                used = 2;
            for (unsigned char byte : text.mid(i, used).toUtf8())
                AppendEscape(piece, byte);
        }
        // Stopping, not skipping, keeps the result an unbroken start of the text: "a b" with a
        // limit of 3 gives "a", since "%20" would make 4. A negative limit means none.
        if (maxLength >= 0 && out.size() + piece.size() > maxLength)
            break;
        out += piece;
        i += used;
    }
    return out;
}

QString PercentEncode(QStringView text)
{
    QString out;
    for (unsigned char byte : text.toUtf8()) {
        if (Unreserved(byte))
            out += QLatin1Char(char(byte));
        else
            AppendEscape(out, byte);
    }
    return out;
}
