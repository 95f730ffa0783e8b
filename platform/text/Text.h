#pragma once
// Text in fixed-size fields and in the "ANSI" code page.
//
// Packed records keep UTF-16 text in fixed char16_t arrays: zero-terminated
// when shorter than the field, unterminated when they fill it. The Windows
// ANSI code page is UTF-8 here; lengths are byte lengths of the encoded text,
// never character counts. Unpaired surrogates encode as U+FFFD, and invalid
// UTF-8 decodes to one U+FFFD per maximal invalid subpart (the Unicode
// recommendation), so every length reported here matches the bytes or units
// the conversions produce. All functions are pure and thread-safe.

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstddef>

namespace zk {

namespace detail {
void SetFixedText(char16_t* field, std::size_t units, QStringView text);
QString FixedText(const char16_t* field, std::size_t units);
} // namespace detail

// Stores `text` in the field: at most N-1 code units, so a terminator always
// fits, cut before a surrogate pair that would not fit whole, and the rest of
// the field zero-filled (no stale bytes reach a file or the wire).
template <std::size_t N> void SetFixedText(char16_t (&field)[N], QStringView text)
{
    static_assert(N > 0, "a text field needs room for its terminator");
    detail::SetFixedText(field, N, text);
}

// The text of a field: up to the first zero unit, or all N units when there
// is none. Never reads past the field.
template <std::size_t N> QString FixedText(const char16_t (&field)[N])
{
    return detail::FixedText(field, N);
}

// `count` UTF-16 code units as a text, every unit kept as it is (a negative
// count: up to the first zero unit). Stored and received texts convert
// through this, never QString::fromUtf16, which takes a leading U+FEFF for a
// byte-order mark and drops it, or a leading U+FFFE for one of the other byte
// order and swaps the bytes of every unit after it.
inline QString Utf16Text(const char16_t* units, qsizetype count)
{
    return QString(reinterpret_cast<const QChar*>(units), count);
}

// The text in the ANSI code page (UTF-8), without a terminator.
QByteArray ToAnsi(QStringView text);

// Decodes `bytes` bytes of ANSI (UTF-8) text; a negative `bytes` means the
// text ends at its first NUL. Reads nothing beyond `bytes`; a sequence cut by
// the end becomes U+FFFD. Null data gives an empty text.
QString FromAnsi(const char* data, qsizetype bytes);
inline QString FromAnsi(const QByteArray& bytes)
{
    return FromAnsi(bytes.constData(), bytes.size());
}

// The byte length of ToAnsi(text) (WideCharToMultiByte with no buffer), or 0
// when it does not fit an int.
int AnsiByteLength(QStringView text);

// The UTF-16 length of FromAnsi(data, bytes) (MultiByteToWideChar with no
// buffer), or 0 when it does not fit an int.
int AnsiUtf16Length(const char* data, qsizetype bytes);

// WideCharToMultiByte: with dstBytes 0 returns the bytes needed; otherwise
// writes the whole encoded text (no terminator) and returns its byte length,
// or writes nothing and returns 0 when it does not fit.
int WideToAnsi(QStringView text, char* dst, int dstBytes);

// MultiByteToWideChar: with dstUnits 0 returns the UTF-16 units needed;
// otherwise writes the whole decoded text (no terminator) and returns its
// length, or writes nothing and returns 0 when it does not fit. A negative
// `bytes` means the text ends at its first NUL.
int AnsiToWide(const char* data, qsizetype bytes, char16_t* dst, int dstUnits);

// Copies the encoded text into a caller's buffer of dstBytes bytes: as many
// whole UTF-8 sequences as fit before a terminator (a sequence is never cut),
// then the terminator, then zeros to the end of the buffer. Returns the bytes
// copied without the terminator; with dstBytes 0 nothing is written.
std::size_t CopyAnsi(char* dst, std::size_t dstBytes, QStringView text);

} // namespace zk
