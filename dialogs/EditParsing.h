#pragma once
// Pure parsing and formatting of the numbers typed into settings pages.

#include <QString>

#include <optional>

// A whole integer as the integer data exchange takes it: optional blanks, an
// optional sign, decimal digits, optional blanks. Anything else ("12a", "",
// "1.5") or a value outside int is no integer.
std::optional<int> ParseInteger(const QString& text);

// A value kept in tenths ("%d.%01d"): the typed decimal number times 10,
// truncated toward zero, clamped to [minTenths, maxTenths]. An empty text, or
// one that is no decimal number, keeps `currentTenths`. Exact: "2.3" is 23.
int ParseTenths(const QString& text, int currentTenths, int minTenths, int maxTenths);
// "%d.%01d" of the tenths, with the sign in front for negative values
// ("-0.5", not "0.-5").
QString FormatTenths(int tenths);

// The text of a digits-only edit: its number clamped to [minValue, maxValue];
// an empty text (or more digits than an int holds, which clamps to the
// maximum) - empty keeps `currentValue`.
int ParseDigits(const QString& text, int currentValue, int minValue, int maxValue);

// A number read the way the C library's atof reads it in the C locale:
// leading blanks skipped, the longest decimal number at the start taken
// ("1.5e3", "inf", "nan" too), anything after it ignored; no number is 0.
double ReadLeadingDecimal(const QString& text);

// The typed text of a time edit: the number (ReadLeadingDecimal) times
// `scale` (10 for tenths, 1 for whole numbers), cut toward zero and clamped
// to [minValue, maxValue]. The product is clamped in double, so no text
// overflows an int; nan counts as 0. A text of blanks only keeps
// `currentValue`.
int ParseScaledNumber(const QString& text, int currentValue, int scale, int minValue, int maxValue);
