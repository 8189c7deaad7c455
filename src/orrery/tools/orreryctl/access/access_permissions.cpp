/*
 * Turns a permission text into a three-bit mask and a mask back into letters. The first character
 * after the operator picks the octal or the letter form, and the two cannot be mixed.
 */
#include "access_permissions.h"

namespace OrreryCtl {

std::optional<quint32> parse_permissions(const QString& permission_text)
{
    QStringView rest(permission_text);
    if (rest.startsWith(QLatin1Char('+')) || rest.startsWith(QLatin1Char('-')))
        rest = rest.mid(1);
    // An empty text or a bare "+" is valid and names no bits.
    if (rest.isEmpty())
        return 0u;
    if (rest.front().isDigit()) {
        // One octal number: every character a digit 0-7, the value at most 7 (so "10" is not 1 0).
        quint32 value = 0;
        for (const QChar c : rest) {
            if (c < QLatin1Char('0') || c > QLatin1Char('7'))
                return std::nullopt;
            value = value * 8 + quint32(c.unicode() - '0');
            // Tested on each step, so a long number cannot overflow: "07" gives 7, "10" reaches 8
            // and fails.
            if (value > 7)
                return std::nullopt;
        }
        return value;
    }
    quint32 mask = 0;
    // Order and repeats do not matter: "xrx" gives 1 | 4 | 1 = 5.
    for (const QChar c : rest) {
        if (c == QLatin1Char('r'))
            mask |= PERMISSION_READ;
        else if (c == QLatin1Char('w'))
            mask |= PERMISSION_WRITE;
        else if (c == QLatin1Char('x'))
            mask |= PERMISSION_EXECUTE;
        else
            return std::nullopt;
    }
    return mask;
}

QString permissions_text(quint32 mask)
{
    QString text;
    if (mask & PERMISSION_READ)
        text += QLatin1Char('r');
    if (mask & PERMISSION_WRITE)
        text += QLatin1Char('w');
    if (mask & PERMISSION_EXECUTE)
        text += QLatin1Char('x');
    return text;
}

} // namespace OrreryCtl
