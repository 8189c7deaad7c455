#pragma once
// Listen addresses of the network transports: "[host:]port", the port after the last colon.
// An empty host or "*" listens on every interface; other hosts must be numeric (no lookups). An
// IPv6 host is written in brackets ("[::1]:7000"), as in URLs, the websocket's allowed hosts and
// the node link's endpoints: without them "::1:7000" could be read more than one way.

#include "ox_export.h"

#include <QHostAddress>
#include <QString>

namespace VornPHPX {

// False when the port is missing, not a number or above 65535, or the host is not numeric (or an
// IPv6 one without its brackets).
OX_EXPORT bool parse_listen_address(const QString& text, QHostAddress& address, quint16& port);
// Why parse_listen_address refused the text, to follow "Invalid ... address '<text>'".
OX_EXPORT QString listen_address_problem(const QString& text);
// "host:port" as it is written back: an IPv6 host in brackets.
OX_EXPORT QString listen_address_text(const QHostAddress& address, quint16 port);

} // namespace VornPHPX
