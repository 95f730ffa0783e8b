#pragma once
// Strict Base64 decoding of texts from session descriptions (H.264 parameter
// sets) into a caller's buffer. Pure and thread-safe.

#include <QStringView>

#include <cstdint>

// Decodes standard Base64 with "=" padding. Returns 0 when the length is not
// a multiple of 4, when `capacity` is below length / 4 * 3 + 1, or on a
// character outside the alphabet (padding only at the end); otherwise returns
// 1 and sets `capacity` to the bytes written.
int Base64DecodeNarrow(QStringView text, uint8_t* out, int& capacity);

// The position of a character in "A..Za..z0..9+/=", or -1.
int Base64AlphabetIndex(QChar c);
