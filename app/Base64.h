#pragma once
// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of the texts the
// program keeps or sends: HTTP Basic credentials and the stored passwords of
// web users, mail and FTP server profiles and the "Options" value "password".
//
// Texts go through UTF-8: the encoder encodes the UTF-8 bytes of the text, the
// decoder reads the decoded bytes as UTF-8 and takes every byte that is not
// part of a valid UTF-8 sequence as Latin-1, so values written by older
// releases (one byte per character) still decode to the same text. ASCII texts
// give the same results either way. All functions are pure and thread-safe.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The Base64 text of the bytes.
QByteArray Base64EncodeBytes(QByteArrayView bytes);

// The Base64 text of the UTF-8 bytes of `text` ("é" gives "w6k=").
QString Base64Encode(QStringView text);

// Decodes `text` in place. Returns 1 and replaces the text with the decoded
// bytes, or returns 0 and leaves it unchanged when a character outside the
// alphabet is met.
//
// Groups of four characters are decoded while a group starts before the last
// character: a text of fewer than two characters decodes to the empty text and
// a lone last character is ignored. In a short last group a missing third or
// fourth character counts as "=" ("QQ" gives "A"); nothing past the text is
// read. A third character "=" makes a group yield one byte, a fourth "=" two.
// A decoded zero byte ends its group's output: it and the bytes after it in
// the same group are dropped.
int Base64DecodeBytes(QByteArray& text);

// Base64DecodeBytes on text: a character above 255 is outside the alphabet;
// the decoded bytes are read as UTF-8 with Latin-1 for invalid sequences.
int Base64Decode(QString& text);

// Reads bytes as UTF-8, taking each byte that does not start a valid,
// complete, shortest-form UTF-8 sequence as the Latin-1 character of its
// value.
QString Utf8OrLatin1ToString(QByteArrayView bytes);
