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
