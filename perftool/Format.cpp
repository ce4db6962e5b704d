/*
 * Turns form text into numbers and throughput figures into status text: hex or decimal parsing,
 * 1024-step prefixes and hours:minutes:seconds.
 */
#include "Format.h"

#include <QLocale>

uint32_t parseNumber(const QString& text, bool* ok)
{
    if (text.startsWith(QLatin1String("0x")))
        return text.mid(2).toUInt(ok, 16);
    return text.toUInt(ok, 10);
}

QString formatPrefixed(double value, int32_t decimals)
{
    static const char prefixes[] = " kMGTPE";
    std::size_t prefix = 0;
    // Divides by 1024 while the value is above it, stopping at E; exactly 1024 stays unprefixed,
    // and 3145728 becomes 3 with prefix M after two steps.
    while (value > 1024.0 && prefix + 1 < sizeof prefixes - 1) {
        value *= 0.0009765625;
        ++prefix;
    }
    return QStringLiteral("%1 %2")
        .arg(QLocale().toString(value, 'f', decimals))
        .arg(QLatin1Char(prefixes[prefix]));
}

QString formatPrefixed(uint64_t value, int32_t decimals)
{
    return formatPrefixed(static_cast<double>(value), decimals);
}

QString formatElapsed(int64_t seconds)
{
    const QChar zero('0');
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, zero)
        .arg(seconds / 60 % 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}
