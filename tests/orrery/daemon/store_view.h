#pragma once
// What the daemon's storing plug-ins kept, as the stop and fault tests and the stop_under_load
// bench look at it: the request history and monitoring on SQLite in the daemon's folder or on a
// database server (straight, not through a relay), by request id.

#include <QDir>
#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <cstdio>

namespace storetest {

// The settings of the shared test server of `engine` ("psql" or "mysql") under the names of their
// environment (ORRERY_TEST_PG_HOST...), empty when it is absent.
inline QHash<QString, QString> shared_server(const QString& engine)
{
    const QString stem = engine == QLatin1String("psql") ? QStringLiteral("ORRERY_TEST_PG_") : QStringLiteral("ORRERY_TEST_MYSQL_");
    QHash<QString, QString> settings;
    for (const char* key : {"HOST", "PORT", "USER", "PASSWORD", "DB"}) {
        const QString name = stem + QLatin1String(key);
        settings.insert(name, qEnvironmentVariable(name.toUtf8().constData()));
    }
    return settings.value(stem + QStringLiteral("HOST")).isEmpty() ? QHash<QString, QString>() : settings;
}

inline QString server_value(const QHash<QString, QString>& settings, const QString& engine, const char* key)
{
    const QString stem = engine == QLatin1String("psql") ? QStringLiteral("ORRERY_TEST_PG_") : QStringLiteral("ORRERY_TEST_MYSQL_");
    return settings.value(stem + QLatin1String(key));
}

class StoreView
{
public:
    // `engine` "sqlite" (files in `folder`), "psql" or "mysql" (the server of `server`, tables under
    // the global `prefix`).
    StoreView(QString engine, QHash<QString, QString> server, QString prefix, QString folder)
        : m_engine(std::move(engine)), m_server(std::move(server)), m_prefix(std::move(prefix)), m_folder(std::move(folder))
    {
    }
    ~StoreView() { close(); }
    StoreView(const StoreView&) = delete;
    StoreView& operator=(const StoreView&) = delete;

    // A plug-in's table ("kite_requests", "monitor_events").
    QString table(const char* name) const
    {
        return m_prefix.isEmpty() ? QString::fromLatin1(name) : m_prefix + QLatin1Char('_') + QLatin1String(name);
    }

    // A connection to a plug-in's database ("k_ite", "monitor"; any on a server), opened.
    QSqlDatabase database(const char* name)
    {
        const QString connection = QStringLiteral("storeview_%1_%2").arg(QLatin1String(name)).arg(quintptr(this));
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        if (!db.isValid()) {
            m_connections << connection;
            if (m_engine == QLatin1String("sqlite")) {
                db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
                db.setDatabaseName(QDir(m_folder).filePath(QStringLiteral("%1.db").arg(QLatin1String(name))));
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            } else {
                db = QSqlDatabase::addDatabase(m_engine == QLatin1String("psql") ? QStringLiteral("QPSQL")
                                                                                 : QStringLiteral("QMYSQL"),
                                               connection);
                db.setHostName(value("HOST"));
                db.setPort(value("PORT").toInt());
                db.setUserName(value("USER"));
                db.setPassword(value("PASSWORD"));
                db.setDatabaseName(value("DB"));
            }
        }
        if (!db.isOpen() && !db.open())
            std::fprintf(stderr, "storeview %s: %s\n", name, qPrintable(db.lastError().text()));
        return db;
    }

    // The first column of every row; a session ended under the view (terminated, a restart) is
    // opened anew once.
    QList<qint64> column(const char* database_name, const QString& sql)
    {
        QList<qint64> values;
        each(database_name, sql, [&](const QSqlQuery& query) { values.append(query.value(0).toLongLong()); });
        return values;
    }

    QSet<qint64> stored_requests()
    {
        const QList<qint64> ids = column("k_ite", QStringLiteral("SELECT request_id FROM %1").arg(table("kite_requests")));
        return QSet<qint64>(ids.cbegin(), ids.cend());
    }

    // Requests of the history with rows of theirs twice (a request row is unique; its function
    // statistics are one row per request that the nodes send).
    qsizetype requests_stored_twice()
    {
        return column("k_ite", QStringLiteral("SELECT request_id FROM %1 GROUP BY request_id HAVING COUNT(*) > 1")
                                   .arg(table("kite_function_stats")))
            .size();
    }

    QHash<qint64, qint64> events_per_request()
    {
        QHash<qint64, qint64> counts;
        each("monitor", QStringLiteral("SELECT request_id, COUNT(*) FROM %1 GROUP BY request_id").arg(table("monitor_events")),
             [&](const QSqlQuery& query) { counts.insert(query.value(0).toLongLong(), query.value(1).toLongLong()); });
        return counts;
    }

    // Issues whose count differs from their events.
    qsizetype miscounted_issues()
    {
        return column("monitor", QStringLiteral("SELECT i.id FROM %1 i LEFT JOIN %2 e ON e.issue_id = i.id GROUP BY i.id, "
                                                "i.count HAVING i.count <> COUNT(e.id)")
                                     .arg(table("monitor_issues"), table("monitor_events")))
            .size();
    }

    // Ends every session of the database but the view's own, as an administrator does (on a server
    // of the caller's own: every other session is the daemon's); how many.
    int terminate_sessions()
    {
        QSqlQuery query(database("admin"));
        if (m_engine == QLatin1String("psql")) {
            query.exec(QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid <> "
                                      "pg_backend_pid() AND datname = current_database() AND backend_type = 'client backend'"));
            return query.next() ? query.value(0).toInt() : 0;
        }
        query.exec(QStringLiteral("SELECT id FROM information_schema.PROCESSLIST WHERE id <> CONNECTION_ID() AND db = "
                                  "DATABASE()"));
        QList<qint64> ids;
        while (query.next())
            ids.append(query.value(0).toLongLong());
        int killed = 0;
        for (const qint64 id : std::as_const(ids))
            killed += query.exec(QStringLiteral("KILL %1").arg(id)) ? 1 : 0;
        return killed;
    }

    // Drops the tables and views of the prefix from a server.
    void drop_tables()
    {
        if (m_prefix.isEmpty())
            return;
        const bool psql = m_engine == QLatin1String("psql");
        QSqlQuery query(database("admin"));
        query.exec(QStringLiteral("SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = %1 "
                                  "AND table_name LIKE '%2\\_%' ORDER BY table_type DESC")
                       .arg(psql ? QStringLiteral("current_schema()") : QStringLiteral("DATABASE()"), m_prefix));
        QStringList drops;
        while (query.next())
            drops << QStringLiteral("DROP %1 IF EXISTS %2%3")
                         .arg(query.value(1).toString() == QLatin1String("VIEW") ? QStringLiteral("VIEW")
                                                                                 : QStringLiteral("TABLE"),
                              query.value(0).toString(), psql ? QStringLiteral(" CASCADE") : QString());
        if (!psql)
            query.exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=0"));
        for (const QString& drop : std::as_const(drops))
            query.exec(drop);
        if (!psql)
            query.exec(QStringLiteral("SET FOREIGN_KEY_CHECKS=1"));
    }

    // Closes the view's connections; they open again at their next use.
    void close()
    {
        for (const QString& connection : std::as_const(m_connections)) {
            {
                QSqlDatabase db = QSqlDatabase::database(connection, false);
                if (db.isValid())
                    db.close();
            }
            QSqlDatabase::removeDatabase(connection);
        }
        m_connections.clear();
    }

private:
    QString value(const char* key) const { return server_value(m_server, m_engine, key); }

    template <typename Row> void each(const char* database_name, const QString& sql, Row row)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            QSqlQuery query(database(database_name));
            if (!query.exec(sql)) {
                close();
                continue;
            }
            while (query.next())
                row(query);
            return;
        }
    }

    QString m_engine;
    QHash<QString, QString> m_server;
    QString m_prefix;
    QString m_folder;
    QStringList m_connections;
};

} // namespace storetest
