#pragma once
// Code tracing's end-to-end frame on a database server: the daemon's tables under a prefix of the
// test's own on the shared PostgreSQL (or MariaDB), read by a connection of the test, and dropped
// at the end.

#include "ct_daemon.h"

#include <QHash>
#include <QSqlError>

#include <unistd.h>

namespace cttest {

class CtServerDaemon : public CtDaemon
{
protected:
    // Tables and connections of this test alone on a shared server.
    const QString prefix = QStringLiteral("ctsrv_%1_%2").arg(::getpid()).arg(++s_count);
    QHash<QString, QString> server;
    // The server's engine: PostgreSQL unless a test takes MariaDB.
    bool maria = false;

    QString envPrefix() const { return maria ? QStringLiteral("ORRERY_TEST_MYSQL_") : QStringLiteral("ORRERY_TEST_PG_"); }

    static QHash<QString, QString> environment()
    {
        QHash<QString, QString> settings;
        for (const char* name : {"HOST", "PORT", "USER", "PASSWORD", "DB"}) {
            const QString key = QStringLiteral("ORRERY_TEST_PG_") + QLatin1String(name);
            settings.insert(key, qEnvironmentVariable(key.toLatin1().constData()));
        }
        return settings;
    }

    // The daemon's databases on the server; false without one.
    bool useServer(const QHash<QString, QString>& settings)
    {
        server = settings;
        auto value = [&](const char* name) { return server.value(envPrefix() + QLatin1String(name)); };
        if (value("HOST").isEmpty() || value("PORT").isEmpty())
            return false;
        daemon.directives << (maria ? QStringLiteral("database.type=mysql") : QStringLiteral("database.type=psql"))
                          << QStringLiteral("database.hostname=") + value("HOST")
                          << QStringLiteral("database.port=") + value("PORT")
                          << QStringLiteral("database.username=") + value("USER")
                          << QStringLiteral("database.password=") + value("PASSWORD")
                          << QStringLiteral("database.dbname=") + value("DB")
                          << QStringLiteral("database_prefix=") + prefix
                          ;
        if (!maria)
            daemon.directives << QStringLiteral("database.sslmode=disable")
                              // Names the daemon's sessions, so that only they are terminated.
                              << QStringLiteral("database.connect_options=application_name=") + prefix;
        return true;
    }
    bool useMaria(const QHash<QString, QString>& settings)
    {
        maria = true;
        return useServer(settings);
    }

    // A connection of the calling thread to the server.
    QSqlDatabase pg(const QString& name)
    {
        QSqlDatabase db = QSqlDatabase::contains(name)
                              ? QSqlDatabase::database(name)
                              : QSqlDatabase::addDatabase(maria ? QStringLiteral("QMYSQL") : QStringLiteral("QPSQL"), name);
        auto value = [&](const char* key) { return server.value(envPrefix() + QLatin1String(key)); };
        db.setHostName(value("HOST"));
        db.setPort(value("PORT").toInt());
        db.setUserName(value("USER"));
        db.setPassword(value("PASSWORD"));
        db.setDatabaseName(value("DB"));
        if (!db.isOpen())
            db.open();
        return db;
    }
    QString sqlName() const { return prefix + QStringLiteral("-check"); }
    QVariant pgScalar(const QString& sql)
    {
        QSqlQuery q(pg(sqlName()));
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }
    QString traces_table() const { return prefix + QStringLiteral("_codetracing_traces"); }

    void TearDown() override
    {
        daemon.stop();
        if (!server.isEmpty()) {
            {
                QSqlDatabase db = pg(sqlName());
                QSqlQuery q(db);
                QStringList tables;
                const QString list = maria ? QStringLiteral("SELECT table_name FROM information_schema.tables WHERE "
                                                            "table_schema = DATABASE() AND table_name LIKE '%1\\_%'")
                                           : QStringLiteral("SELECT tablename FROM pg_tables WHERE schemaname = "
                                                            "current_schema() AND tablename LIKE '%1\\_%'");
                if (q.exec(list.arg(prefix)))
                    while (q.next())
                        tables << q.value(0).toString();
                for (const QString& table : std::as_const(tables))
                    QSqlQuery(db).exec(QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(table));
                db.close();
            }
            QSqlDatabase::removeDatabase(sqlName());
        }
        CtDaemon::TearDown();
    }

private:
    static inline int s_count = 0;
};

} // namespace cttest
