#pragma once
// Listen addresses of the network transports: "[host:]port", the port after the last colon.
// An empty host or "*" listens on every interface; other hosts must be numeric (no lookups).

#include "ox_export.h"

#include <QHostAddress>
#include <QString>

namespace VornPHPX {

// False when the port is missing, not a number or above 65535, or the host is not numeric.
OX_EXPORT bool parse_listen_address(const QString& text, QHostAddress& address, quint16& port);

} // namespace VornPHPX
