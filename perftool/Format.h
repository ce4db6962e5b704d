// Reading the form's numbers and writing the status lines' numbers.
#pragma once

#include <QString>

#include <cstdint>

// "0x" (lower-case x) and hexadecimal digits, or decimal digits.
uint32_t parseNumber(const QString& text, bool* ok);

// The value in steps of 1024 with the prefixes k, M, G, T, P, E, in the default locale, followed
// by a blank and the prefix (a blank when there is none), ready for a unit to be appended.
QString formatPrefixed(double value, int32_t decimals);
QString formatPrefixed(uint64_t value, int32_t decimals);

// hh:mm:ss; the hours do not wrap at a day.
QString formatElapsed(int64_t seconds);
