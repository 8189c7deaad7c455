/*
 * Builds filled-in request records out of fixed values, so that a test passes just the fields it
 * cares about. Each record function allocates a detail object, sets its fields and returns it
 * wrapped in the matching handle type. The SQL pieces nest: connections and transactions go into
 * queries, and those into one list that carries the request id. Records belong to the same request
 * only through the id the caller passes, so it has to be the same in each call.
 */
#pragma once
// Records as the node link builds them, for one request, with the parts the tests vary.

#include "kite_db_test_support.h"

#include <kite_db_queue.h>

namespace kitetest {

using namespace orrery::data;

inline php::RInit rinit(qint64 id, VTime::Timestamp time = {1700000000, 0}, const QString& url = "/index.php",
                        const QString& node = "web1", bool token = true)
{
    auto* d = new php::detail::RInit;
    d->request_id = id;
    d->time = time;
    d->method = "GET";
    d->target = url;
    d->node_name = node;
    d->pid = 4242;
    // With token false the field keeps its default, which gives a request without a session token.
    if (token)
        d->kite_token = QByteArray("session-token");
    return php::RInit(d);
}

inline php::RShutdown rshutdown(qint64 id)
{
    auto* d = new php::detail::RShutdown;
    d->request_id = id;
    d->total_time = {1, 250000000};
    d->http_response_code = 200;
    d->memory_usage = 2 << 20;
    d->memory_peak_usage = 3 << 20;
    d->memory_limit = 128 << 20;
    return php::RShutdown(d);
}

inline php::RequestHeaders request_headers(qint64 id, php::VornArray headers)
{
    auto* d = new php::detail::RequestHeaders;
    d->request_id = id;
    d->headers = std::move(headers);
    return php::RequestHeaders(d);
}

inline php::Superglobals superglobals(qint64 id, php::VornArray variables)
{
    auto* d = new php::detail::Superglobals;
    d->request_id = id;
    d->variables = std::move(variables);
    return php::Superglobals(d);
}

inline kite::SqlConnection sql_connection(uint32_t id, const QString& dsn = "mysql:host=db")
{
    auto* c = new kite::detail::SqlConnection;
    c->id = id;
    c->dsn = dsn;
    return kite::SqlConnection(c);
}

// An omitted parent is an empty handle, and omitted rows stay nullopt, which is distinct from a
// count of 0.
inline kite::SqlTransaction sql_transaction(uint32_t id, kite::SqlTransaction parent = {}, std::optional<int32_t> rows = {})
{
    auto* t = new kite::detail::SqlTransaction;
    t->id = id;
    t->parent = std::move(parent);
    t->rows = rows;
    t->duration = {0, 3000000};
    return kite::SqlTransaction(t);
}

inline kite::SqlQuery sql_query(const QString& text, kite::SqlConnection c = {}, kite::SqlTransaction t = {},
                                std::optional<int32_t> rows = {})
{
    auto* q = new kite::detail::SqlQuery;
    q->sql_query = text;
    q->connection = std::move(c);
    q->transaction = std::move(t);
    q->rows = rows;
    q->duration = {0, 800000};
    return kite::SqlQuery(q);
}

inline kite::SqlQueries sql_queries(qint64 id, QList<kite::SqlQuery> queries)
{
    auto* d = new kite::detail::SqlQueries;
    d->request_id = id;
    d->queries = std::move(queries);
    return kite::SqlQueries(d);
}

inline php::StackTrace stack_trace(int frames)
{
    php::StackTrace trace;
    for (int i = 0; i < frames; ++i) {
        php::Function f;
        f.function_name = i == 0 ? QString() : QStringLiteral("f%1").arg(i);
        f.frame_id = i;
        if (i > 0)
            f.location = php::SourceLocation("/srv/app.php", 10 + i);
        // The keys are mixed on purpose of coverage: a string key "a" holding the frame's index,
        // and an integer key 7 holding a string.
        f.function_args = val::arr({{val::s("a"), val::v(int64_t(i))}, {val::v(int64_t(7)), val::s("positional")}});
        trace.append(f);
    }
    return trace;
}

// Without a trace the field stays nullopt, which differs from passing stack_trace(0), a trace that
// is present but empty.
inline php::ErrorData error(qint64 id, const QString& message, std::optional<php::StackTrace> trace = {})
{
    auto* d = new php::detail::ErrorData;
    d->request_id = id;
    d->time = {1700000000, 1500};
    d->message = message;
    php::Error e;
    e.severity = 1;
    // The number and the name below belong together: 2 is PHP's value of E_WARNING.
    e.error_type = 2;
    e.error_type_str = "E_WARNING";
    d->error = e;
    d->location = php::SourceLocation("/srv/app.php", 17);
    d->stack_trace = std::move(trace);
    return php::ErrorData(d);
}

// Puts one id into the message set and into both its start and end records, so the three agree.
// The other members keep their defaults until a test sets them.
inline KiteDB::Queue::Messages messages(qint64 id, VTime::Timestamp time = {1700000000, 0},
                                        const QString& url = "/index.php")
{
    KiteDB::Queue::Messages m;
    m.request_id = id;
    m.rinit = rinit(id, time, url);
    m.rshutdown = rshutdown(id);
    return m;
}

} // namespace kitetest
