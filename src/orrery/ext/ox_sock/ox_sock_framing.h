#pragma once
// The framing shared by the local socket and TCP: every reply and notification ends with an
// empty line.

#include <QObject>
#include <QString>

namespace Socket {

// The session manager's send function for a QLocalSocket or QTcpSocket client.
bool send_framed(QObject& client, const QString& text);

} // namespace Socket
