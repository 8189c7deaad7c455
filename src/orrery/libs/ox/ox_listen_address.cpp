/*
 * Parses, explains and formats listen addresses. parse_listen_address splits the host from the
 * port and leaves the digits to parse_port; after a refusal, listen_address_problem looks at the
 * same text again to choose a hint.
 */
#include "ox_listen_address.h"

namespace VornPHPX {

namespace {

// Digits only: toUInt alone would take a sign and surrounding blanks.
bool parse_port(const QString& text, quint16& port)
{
    // Five digits are at most 99999, so the conversion below cannot overflow; it also refuses
    // zero-padded ports such as "007000".
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    const uint value = text.toUInt();
    if (value > 65535)
        return false;
    port = quint16(value);
    return true;
}

} // namespace

bool parse_listen_address(const QString& text, QHostAddress& address, quint16& port)
{
    // Set first, so that a bare port, an empty host or "*" keeps it. The caller's address is
    // therefore changed even when parsing fails, while the port is written only on success.
    address = QHostAddress(QHostAddress::Any);
    if (text.startsWith(QLatin1Char('['))) {
        // In "[::1]:7000" the bracket closes at index 4, the colon must follow at 5, the host is
        // the 3 characters from 1 and the port starts at 6.
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0 || text.mid(close + 1, 1) != QLatin1String(":"))
            return false;
        if (!address.setAddress(text.mid(1, close - 1)) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
        return parse_port(text.mid(close + 2), port);
    }
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        const QString host = text.left(colon);
        if (host.contains(QLatin1Char(':')))
            return false; // an IPv6 address without its brackets
        if (!host.isEmpty() && host != QLatin1String("*") &&
            (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol))
            return false;
    }
    return parse_port(colon >= 0 ? text.mid(colon + 1) : text, port);
}

QString listen_address_problem(const QString& text)
{
    // Two or more colons without a leading bracket suggest an IPv6 address.
    if (!text.startsWith(QLatin1Char('[')) && text.count(QLatin1Char(':')) >= 2) {
        const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
        QHostAddress host;
        quint16 port = 0;
        // "::1:7000" splits into a valid host and port, so the hint is "[::1]:7000". In
        // "fe80::1:abcd" the last part is no port, so the whole text goes into the brackets below.
        if (host.setAddress(text.left(colon)) && parse_port(text.mid(colon + 1), port))
            return QStringLiteral(": an IPv6 address is written in brackets, as '[%1]:%2'")
                .arg(text.left(colon), text.mid(colon + 1));
        return QStringLiteral(": an IPv6 address is written in brackets and followed by the port, as '[%1]:7000'")
            .arg(text);
    }
    return QStringLiteral(": expected [host:]port, the host a numeric address (IPv6 in brackets, as "
                          "'[::1]:7000'), empty or '*', and the port from 0 to 65535");
}

QString listen_address_text(const QHostAddress& address, quint16 port)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

} // namespace VornPHPX
