/*
 * Estimates what a node message will occupy once decoded, before it is decoded. The frame overload
 * picks a shape by message type and passes the payload to the overload that walks the bytes and
 * adds up the cost.
 */
#include "data/memory_cost.h"

#include "data/node_message_shapes.h"
#include "data/wire_walk.h"
#include "ox_legacy_message.h"

#include "vorn/kite.pb.h"

namespace orrery::data {

// The shapes are returned by address and not owned by the caller. A type added here is charged by
// its records from then on, no longer by its frame size.
const WireShape* legacyShape(int type)
{
    namespace s = shapes;
    using T = Orrery::MessageType;
    switch (T(type)) {
    case T::RINIT_DATA:
        return &s::legacyRequestStart();
    case T::RSHUTDOWN_DATA:
        return &s::legacyRequestEnd();
    case T::KITE_FUNCTIONS:
        return &s::legacyFunctions();
    case T::KITE_ERROR:
        return &s::legacyError();
    case T::KITE_STORAGE:
        return &s::legacyStorage();
    case T::KITE_SUPERGLOBALS:
        return &s::legacySuperglobals();
    case T::KITE_RESPONSE_HEADERS:
        return &s::of(*vorn::protobuf::Kite::ResponseHeaders::descriptor());
    case T::KITE_REQUEST_HEADERS:
        return &s::legacyHeaders();
    case T::KITE_RAW_POST_DATA:
        return &s::of(*vorn::protobuf::Kite::RawPostData::descriptor());
    case T::KITE_RESPONSE_BODY:
        return &s::legacyBody();
    case T::KITE_SQL_CONNECTIONS:
        return &s::legacySqlConnections();
    case T::KITE_SQL_TRANSACTIONS:
        return &s::legacySqlTransactions();
    case T::KITE_SQL_QUERIES:
        return &s::legacySqlQueries();
    case T::MON_SERVER_VARS:
        return &s::legacyServerVariables();
    // These monitoring types share one payload message, so one shape serves them all.
    case T::MON_FUNCTION_ERROR:
    case T::MON_FUNCTION_SLOW_EXEC:
    case T::MON_PHP_ERROR:
    case T::MON_REQUEST_SLOW_EXEC:
    case T::MON_REQUEST_HIGH_MEM_USAGE:
    case T::MON_CUSTOM:
        return &s::legacyMonitorEvent();
    default:
        return nullptr;
    }
}

qint64 memoryCost(std::string_view bytes, const WireShape& shape, qsizetype max_chars)
{
    WireWalk walk(max_chars, false);
    WireWalk::Tally tally;
    // The result is not tested: cost() is read even when the walk reports failure.
    walk.walk(bytes, shape, tally);
    return walk.cost();
}

qint64 memoryCost(const Orrery::Message& frame, qsizetype max_chars)
{
    const WireShape* shape = legacyShape(int(frame.type()));
    // With no shape there is nothing to walk, so the whole frame size is charged, not just the
    // payload.
    if (!shape)
        return qint64(frame.size());
    const QByteArrayView payload = frame.payload();
    return memoryCost({payload.data(), std::size_t(payload.size())}, *shape, max_chars);
}

} // namespace orrery::data
