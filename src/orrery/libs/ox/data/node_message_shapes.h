#pragma once
// The shapes (see WireShape) of the node messages, taken from their descriptors: what the one walk
// over a message's bytes (WireCutter, memoryCost, parseKnownFields) reads them with, so that the
// cut, the charge and the leaving out of unknown fields follow the same definition of the message
// as protobuf's parse. Only where an entry that the bound cuts takes its marker is given here.

#include "data/wire_shape.h"
#include "ox_export.h"

namespace google::protobuf {
class Descriptor;
}

namespace orrery::data::shapes {

// The shape of any message type, built once and kept for the process's life.
OX_EXPORT const WireShape& of(const google::protobuf::Descriptor& type);

// Legacy payloads (vorn::protobuf): KITE_FUNCTIONS, KITE_STORAGE, KITE_SQL_CONNECTIONS,
// KITE_SQL_TRANSACTIONS, KITE_SQL_QUERIES, KITE_ERROR and the MON_* events.
OX_EXPORT const WireShape& legacyFunctions();
OX_EXPORT const WireShape& legacyStorage();
OX_EXPORT const WireShape& legacySqlConnections();
OX_EXPORT const WireShape& legacySqlTransactions();
OX_EXPORT const WireShape& legacySqlQueries();
OX_EXPORT const WireShape& legacyError();
OX_EXPORT const WireShape& legacyMonitorEvent();

// Version-3 requests: the request-inspection notification (functions, storage, SQL), the
// monitoring notification, and the PHP notification as far as its error event goes (its start and
// end data are decoded under the bound apart, and not walked here).
OX_EXPORT const WireShape& kiteNotification();
OX_EXPORT const WireShape& monitorNotification();
OX_EXPORT const WireShape& phpErrorNotification();

// The request data that the bounded decoder decodes. Legacy: RINIT_DATA, RSHUTDOWN_DATA,
// KITE_REQUEST_HEADERS (and KITE_RESPONSE_HEADERS, of the same form), KITE_SUPERGLOBALS,
// MON_SERVER_VARS, KITE_RESPONSE_BODY; version 3: the whole PHP notification.
OX_EXPORT const WireShape& legacyRequestStart();
OX_EXPORT const WireShape& legacyRequestEnd();
OX_EXPORT const WireShape& legacyHeaders();
OX_EXPORT const WireShape& legacySuperglobals();
OX_EXPORT const WireShape& legacyServerVariables();
OX_EXPORT const WireShape& legacyBody();
OX_EXPORT const WireShape& phpNotification();

} // namespace orrery::data::shapes
