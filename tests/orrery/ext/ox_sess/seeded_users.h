#pragma once
// Local users seeded into a running daemon's user database (SQLite, "user.db" in its database
// folder) for end-to-end tests of a namespace: each user in a group of its own that holds bits on
// the namespace's service; the password is the user's name plus "-Secret-1".

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

namespace SessTest {

class SeededUsers
{
public:
    ~SeededUsers() { close(); }

    static QString password(const QString& name) { return name + QStringLiteral("-Secret-1"); }

    // Opens the database and waits until the service is registered there; false when it is not.
    bool open(const QString& path, const QString& service)
    {
        m_service = service;
        m_connection = QStringLiteral("seeded-users-%1").arg(quintptr(this));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open())
            return false;
        for (int i = 0; i < 1000; ++i) {
            if (value(QStringLiteral("SELECT id FROM user_services WHERE name=?"), {service}).isValid())
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    void close()
    {
        if (m_connection.isEmpty())
            return;
        QSqlDatabase::database(m_connection).close();
        QSqlDatabase::removeDatabase(m_connection);
        m_connection.clear();
    }

    // A user with its password, in a group of its own with the bits on the service.
    void seed(const QString& name, unsigned bits)
    {
        const QString hash =
            QString::fromLatin1(QCryptographicHash::hash(password(name).toUtf8(), QCryptographicHash::Sha256).toHex());
        value(QStringLiteral("INSERT INTO user_users (name, hash) VALUES (?, ?)"), {name, hash});
        value(QStringLiteral("INSERT INTO user_groups (name) VALUES (?)"), {name + QStringLiteral("-group")});
        value(QStringLiteral("INSERT INTO user_user_groups (user_id, group_id) SELECT u.id, g.id FROM user_users u, "
                             "user_groups g WHERE u.name=? AND g.name=?"),
              {name, name + QStringLiteral("-group")});
        setBits(name, bits);
    }

    // The user's bits on the service from now on (a session sees them from its user's next login).
    void setBits(const QString& name, unsigned bits)
    {
        const QString group = name + QStringLiteral("-group");
        value(QStringLiteral("DELETE FROM user_permissions WHERE group_id=(SELECT id FROM user_groups WHERE name=?) AND "
                             "service_id=(SELECT id FROM user_services WHERE name=?)"),
              {group, m_service});
        value(QStringLiteral("INSERT INTO user_permissions (group_id, service_id, permissions) SELECT g.id, s.id, ? "
                             "FROM user_groups g, user_services s WHERE g.name=? AND s.name=?"),
              {bits, group, m_service});
    }

    // Runs a statement with positional values; its first value, when it gives one.
    QVariant value(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(QSqlDatabase::database(m_connection));
        if (!q.prepare(sql)) {
            ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return {};
        }
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec()) {
            ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return {};
        }
        return q.next() ? q.value(0) : QVariant();
    }

private:
    QString m_service;
    QString m_connection;
};

} // namespace SessTest
