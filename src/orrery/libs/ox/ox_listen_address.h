#pragma once
// Listen addresses of the network transports: "[host:]port", the port after the last colon.
// An empty host or "*" listens on every interface; other hosts must be numeric (no lookups).

#include <QHostAddress>
#include <QString>

namespace WS {

// False when the port is missing, not a number or above 65535, or the host is not numeric.
bool parse_listen_address(const QString& text, QHostAddress& address, quint16& port);

} // namespace WS
