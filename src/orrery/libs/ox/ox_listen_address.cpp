#include "ox_listen_address.h"

namespace VornPHPX {

bool parse_listen_address(const QString& text, QHostAddress& address, quint16& port)
{
    QString port_text = text;
    address = QHostAddress(QHostAddress::Any);
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon >= 0) {
        port_text = text.mid(colon + 1);
        const QString host = text.left(colon);
        if (!host.isEmpty() && host != QLatin1String("*"))
            address = QHostAddress(host);
    }
    // Digits only: toUInt alone would take a sign and surrounding blanks.
    if (port_text.isEmpty())
        return false;
    for (const QChar c : port_text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    const uint value = port_text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    port = quint16(value);
    return !address.isNull();
}

} // namespace VornPHPX
