#pragma once
// The shapes (see WireShape) of the node messages whose entries a node can multiply: function
// statistics, user storage, SQL connections, transactions and queries, errors with their stack
// frames and arguments, and monitoring events, in both protocols. Held to the data bound by
// WireCutter before protobuf parses them.

#include "data/wire_shape.h"
#include "ox_export.h"

namespace orrery::data::shapes {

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
// end data are decoded under the bound apart).
OX_EXPORT const WireShape& kiteNotification();
OX_EXPORT const WireShape& monitorNotification();
OX_EXPORT const WireShape& phpErrorNotification();

// The request data that the bounded decoder decodes, as far as memoryCost needs to know it: what it
// holds as entries and texts. Legacy: RINIT_DATA, RSHUTDOWN_DATA, KITE_REQUEST_HEADERS and
// KITE_RESPONSE_HEADERS, KITE_SUPERGLOBALS, MON_SERVER_VARS, KITE_RAW_POST_DATA and
// KITE_RESPONSE_BODY; version 3: the whole PHP notification.
OX_EXPORT const WireShape& legacyRequestStart();
OX_EXPORT const WireShape& legacyRequestEnd();
OX_EXPORT const WireShape& legacyHeaders();
OX_EXPORT const WireShape& legacySuperglobals();
OX_EXPORT const WireShape& legacyServerVariables();
OX_EXPORT const WireShape& legacyBody();
OX_EXPORT const WireShape& phpNotification();

} // namespace orrery::data::shapes
