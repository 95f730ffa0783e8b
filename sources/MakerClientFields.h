#pragma once
// What the small makers' clients share: text fields of fixed size on the
// wire, ASCII numbers, big-endian numbers and the login values of the camera.

#include "platform/text/Text.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// `text` in the ANSI code page in a field of `bytes` bytes, zero-padded. A
// terminated field keeps room for its zero (at most bytes - 1 bytes of text);
// an unterminated one may be filled. The text is cut before a character that
// would not fit whole.
inline QByteArray AnsiField(const QString& text, int bytes, bool terminated)
{
    QByteArray field(bytes + (terminated ? 0 : 1), '\0');
    zk::CopyAnsi(field.data(), size_t(field.size()), text);
    field.resize(bytes);
    return field;
}

// The decimal number that ASCII bytes start with (leading blanks and a sign
// allowed, as atoi reads them); 0 when there is none.
int AsciiNumber(QByteArrayView bytes);

inline void PutBe16(char* at, uint16_t value)
{
    at[0] = char(value >> 8);
    at[1] = char(value);
}
inline void PutBe32(char* at, uint32_t value)
{
    at[0] = char(value >> 24);
    at[1] = char(value >> 16);
    at[2] = char(value >> 8);
    at[3] = char(value);
}

// The camera's login ("ipid", default "admin"; "ippw", no default).
struct MakerLogin {
    QString user;
    QString password;
};
MakerLogin ReadMakerLogin(const QString& root, const QString& key);
