#pragma once
// A request history far past its limit, made by the engine itself in a few statements per table,
// so that tens of thousands of requests take seconds: each request with headers, user data,
// superglobals, function statistics, a job id, an error with a stack trace, and three SQL queries
// on a connection of its own inside a nested transaction, one of them with a stack trace. Ids are
// given with room between them, where rows that no request owns can be put.

#include <vdb.h>

#include <QString>
#include <QStringList>

namespace kitetest {

struct Backlog {
    // Requests first..last (request ids and row ids alike), `time_base` + g microseconds old.
    qint64 first = 1;
    qint64 last = 0;
    qint64 time_base = 1700000000000000;

    // Ids of the rows of request g: its stack traces, SQL connection and SQL transactions.
    static qint64 error_trace(qint64 g) { return 4 * g; }
    static qint64 query_trace(qint64 g) { return 4 * g + 2; }
    static qint64 connection(qint64 g) { return 2 * g; }
    static qint64 outer_transaction(qint64 g) { return 4 * g; }
    static qint64 inner_transaction(qint64 g) { return 4 * g + 1; }

    // The rows that no request owns which a writer failing half-way beside request g leaves, in
    // the room between the ids of g's rows: a stack trace with a frame and an argument, a
    // connection, a transaction with a nested one.
    static qint64 stray_trace(qint64 g) { return 4 * g + 1; }
    static qint64 stray_connection(qint64 g) { return 2 * g + 1; }
    static qint64 stray_outer_transaction(qint64 g) { return 4 * g + 2; }
    static qint64 stray_inner_transaction(qint64 g) { return 4 * g + 3; }

    // The rows of requests first..last, each statement over the whole range.
    void fill(VDb::Connection& c) const
    {
        const QString from = series(c, first, last);
        const QString value_key = c.type() == VDb::Type::Sqlite ? QStringLiteral("key") : QStringLiteral("value_key");
        const QString rows = c.type() == VDb::Type::Sqlite ? QStringLiteral("rows") : QStringLiteral("row_count");
        const QStringList statements = {
            "INSERT INTO {prefix}_requests (id, request_id, time_usec, method, target_id, node_id, pid, raw_post_data,"
            " http_response_code, content_type, response_body, total_time, memory_usage, memory_peak_usage,"
            " memory_limit) SELECT g, g, " + QString::number(time_base) + " + g, 'POST', 1 + g % 10, 1 + g % 3, 4242,"
            " 'a=1&b=x', 200, 'text/html', '<html><body>Order</body></html>', 125.5, 2097152, 4194304, 134217728 %1",
            "INSERT INTO {prefix}_request_headers (request_id, header) SELECT g, 'Host: shop.test' %1",
            "INSERT INTO {prefix}_request_headers (request_id, header) SELECT g, 'Accept: text/html' %1",
            "INSERT INTO {prefix}_response_headers (request_id, header) SELECT g, 'Content-Type: text/html' %1",
            "INSERT INTO {prefix}_user_data (request_id, name_space, " + value_key + ", data)"
            " SELECT g, 'shop', 'cart', '{\"items\":3}' %1",
            "INSERT INTO {prefix}_jobqueue_jobs (request_id, job_id) SELECT g, g %1",
            "INSERT INTO {prefix}_superglobals (id, request_id, name) SELECT g, g, '_GET' %1",
            "INSERT INTO {prefix}_superglobal_values (superglobal_id, " + value_key + ", string_value)"
            " SELECT g, 'q', 'shoes' %1",
            "INSERT INTO {prefix}_superglobal_values (superglobal_id, " + value_key + ", int_value) SELECT g, 'page', 2 %1",
            "INSERT INTO {prefix}_function_stats (request_id, function_type, function_name, times_called,"
            " duration_inclusive, duration_exclusive, file_name, line_start, line_end)"
            " SELECT g, 1, 'render', 3, 2.5, 1.5, '/srv/app.php', 10, 40 %1",
            "INSERT INTO {prefix}_function_stats (request_id, function_type, function_name, times_called,"
            " duration_inclusive, duration_exclusive, file_name, line_start, line_end)"
            " SELECT g, 1, 'query', 9, 1.25, 1.0, '/srv/db.php', 5, 25 %1",
            "INSERT INTO {prefix}_stacktraces (id) SELECT 4 * g %1",
            "INSERT INTO {prefix}_stacktraces (id) SELECT 4 * g + 2 %1",
            "INSERT INTO {prefix}_errors (request_id, strace_id, time_usec, severity, error_type, error_type_str,"
            " file_name, line_no, message) SELECT g, 4 * g, " + QString::number(time_base) +
                " + g, 1, 2, 'E_WARNING', '/srv/app.php', 17, 'Undefined index' %1",
            "INSERT INTO {prefix}_sql_connections (id, type, dsn) SELECT 2 * g, 1, 'mysql:host=db' %1",
            "INSERT INTO {prefix}_sql_transactions (id, parent_id, " + rows + ", duration) SELECT 4 * g, NULL, 2, 3.5 %1",
            "INSERT INTO {prefix}_sql_transactions (id, parent_id, " + rows + ", duration)"
            " SELECT 4 * g + 1, 4 * g, 1, 1.5 %1",
            "INSERT INTO {prefix}_sql_queries (request_id, connection_id, transaction_id, strace_id, type, status,"
            " sql_query, " + rows + ", duration) SELECT g, 2 * g, 4 * g + 1, 4 * g + 2, 1, 0,"
            " 'UPDATE cart SET n=n+1', 1, 0.5 %1",
            "INSERT INTO {prefix}_sql_queries (request_id, connection_id, transaction_id, type, status, sql_query, "
                + rows + ", duration) SELECT g, 2 * g, 4 * g, 1, 0, 'SELECT * FROM cart', 3, 0.25 %1",
            "INSERT INTO {prefix}_sql_queries (request_id, connection_id, type, status, sql_query, error)"
            " SELECT g, 2 * g, 1, 1, 'SELEC 1', 'syntax error' %1",
        };
        VDb::Query q(c);
        for (const QString& s : statements)
            q.exec(s.arg(from), c.handler()->vars());
        // Two frames per trace, an argument per frame.
        for (const int trace : {0, 2})
            for (const int frame : {0, 1}) {
                q.exec(QStringLiteral("INSERT INTO {prefix}_stacktrace_frames (id, strace_id, frame_id, function_name,"
                                      " file_name, line_no) SELECT 8 * g + %1, 4 * g + %2, %3, 'f', '/srv/app.php', 10 %4")
                           .arg(2 * trace + frame)
                           .arg(trace)
                           .arg(frame)
                           .arg(from),
                       c.handler()->vars());
                q.exec(QStringLiteral("INSERT INTO {prefix}_stacktrace_args (frame_id, %1, int_value) SELECT 8 * g + %2,"
                                      " 'n', 7 %3")
                           .arg(value_key)
                           .arg(2 * trace + frame)
                           .arg(from),
                       c.handler()->vars());
            }
    }

    // Ten targets and three nodes that the requests use.
    static void fill_targets_and_nodes(VDb::Connection& c)
    {
        VDb::Query q(c);
        for (int i = 1; i <= 10; ++i)
            q.exec(QStringLiteral("INSERT INTO {prefix}_targets (id, url_hash, url) VALUES (%1, 'h%1', '/page%1.php')")
                       .arg(i),
                   c.handler()->vars());
        for (int i = 1; i <= 3; ++i)
            q.exec(QStringLiteral("INSERT INTO {prefix}_nodes (id, name) VALUES (%1, 'web%1')").arg(i), c.handler()->vars());
    }

    // The stray rows beside request g.
    static void fill_strays(VDb::Connection& c, qint64 g)
    {
        VDb::Query q(c);
        const QString rows = c.type() == VDb::Type::Sqlite ? QStringLiteral("rows") : QStringLiteral("row_count");
        const QString value_key = c.type() == VDb::Type::Sqlite ? QStringLiteral("key") : QStringLiteral("value_key");
        const QStringList statements = {
            QStringLiteral("INSERT INTO {prefix}_stacktraces (id) VALUES (%1)").arg(stray_trace(g)),
            QStringLiteral("INSERT INTO {prefix}_stacktrace_frames (id, strace_id, frame_id) VALUES (%1, %2, 0)")
                .arg(8 * g + 2)
                .arg(stray_trace(g)),
            QStringLiteral("INSERT INTO {prefix}_stacktrace_args (frame_id, %1, int_value) VALUES (%2, 'n', 1)")
                .arg(value_key)
                .arg(8 * g + 2),
            QStringLiteral("INSERT INTO {prefix}_sql_connections (id, type, dsn) VALUES (%1, 1, 'x')").arg(stray_connection(g)),
            QStringLiteral("INSERT INTO {prefix}_sql_transactions (id, parent_id, %1, duration) VALUES (%2, NULL, 0, 1)")
                .arg(rows)
                .arg(stray_outer_transaction(g)),
            QStringLiteral("INSERT INTO {prefix}_sql_transactions (id, parent_id, %1, duration) VALUES (%2, %3, 0, 1)")
                .arg(rows)
                .arg(stray_inner_transaction(g))
                .arg(stray_outer_transaction(g)),
        };
        for (const QString& s : statements)
            q.exec(s, c.handler()->vars());
    }

    // After rows were written with their ids given: the sequences of PostgreSQL's tables move past
    // them, so that the writer's own rows find free ids.
    static void advance_sequences(VDb::Connection& c)
    {
        if (c.type() != VDb::Type::Psql)
            return;
        VDb::Query q(c);
        for (const char* table : {"requests", "superglobals", "stacktraces", "stacktrace_frames", "sql_connections",
                                  "sql_transactions", "targets", "nodes"})
            q.exec(QStringLiteral("SELECT setval(pg_get_serial_sequence('{prefix}_%1', 'id'),"
                                  " (SELECT COALESCE(MAX(id), 0) + 1 FROM {prefix}_%1))")
                       .arg(QLatin1String(table)),
                   c.handler()->vars());
    }

    // "FROM ..." over g = from..to, in the engine's own form.
    static QString series(const VDb::Connection& c, qint64 from, qint64 to)
    {
        switch (c.type()) {
        case VDb::Type::Psql:
            return QStringLiteral("FROM generate_series(%1, %2) AS g").arg(from).arg(to);
        case VDb::Type::Mysql:
            return QStringLiteral("FROM (SELECT seq AS g FROM seq_%1_to_%2) AS s").arg(from).arg(to);
        default:
            return QStringLiteral("FROM (WITH RECURSIVE s(g) AS (SELECT %1 UNION ALL SELECT g + 1 FROM s WHERE g < %2)"
                                  " SELECT g FROM s)")
                .arg(from)
                .arg(to);
        }
    }
};

} // namespace kitetest
