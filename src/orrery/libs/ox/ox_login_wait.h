#pragma once
// The connections of one network transport that have not logged in. Each must log in within a fixed
// time of its start (or of its logout), whatever it sends meanwhile, and one address holds at most a
// share of them: one host can neither keep its places for ever nor take every place, and logins from
// elsewhere still get in.

#include "ox_export.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <ostream>

class QObject;

namespace VornPHPX {

class ConfigFile;

class OX_EXPORT LoginWait
{
public:
    static constexpr qint64 LOGIN_TIMEOUT_MS = 60000;
    // A quarter of the places that one listener keeps for connections that have not logged in.
    static constexpr int PER_ADDRESS = 128;
    static constexpr qint64 WARNING_INTERVAL_MS = 60000;

    // The directives "<section>.login_timeout" (at most the default: a login that the session manager
    // still waits for fails then anyway) and "<section>.max_anonymous_per_address".
    struct Settings {
        qint64 timeout_ms = LOGIN_TIMEOUT_MS;
        int per_address = PER_ADDRESS;

        // Throws VException on a value out of range.
        void read(const ConfigFile& config, const QString& section);
        void print(std::ostream& out, const QString& application, const QString& section) const;
    };

    explicit LoginWait(const Settings& settings);

    // What is counted as one address: an IPv4 address (also one mapped into IPv6) as it is, an IPv6
    // address by its /64 network, in which one host may choose any address; as log lines show it.
    static QString network(const QHostAddress& address);

    struct Refusal {
        bool warn = false;  // the first refusal of an interval is warned about, the others counted
        qint64 unwarned = 0; // refusals since the last warning, this one not included
        int held = 0;        // connections of the address that have not logged in
        QString network;
    };
    // Counts a new connection of the peer and starts its clock; a refusal when the peer's address
    // holds its share already (nothing is counted then).
    std::optional<Refusal> admit(QObject* connection, const QHostAddress& peer);
    // From now on the connection is known by another object (the same connection, set up further).
    void rename(QObject* from, QObject* to);
    void forget(QObject* connection);

    // The session manager's word on the connection: a login stops its clock and its count, a logout
    // (a session ended on a connection that stays) counts it again from that moment.
    void set_logged_in(QObject* connection, bool logged_in);
    // Known and logged in.
    bool logged_in(QObject* connection) const;
    // A login may have completed without a message of its connection (an answer of a user manager
    // that came later): the next call of `overdue` asks again for every waiting connection.
    void note_login() { m_stale = true; }

    // After note_login(): asks `ask` about every waiting connection, so that a login answered later
    // frees its place before a new connection is judged.
    void refresh(const std::function<bool(QObject*)>& ask);
    // The connections whose time ran out without a login, as `ask` tells it now; the caller closes them.
    QList<QObject*> overdue(const std::function<bool(QObject*)>& ask);

    int held(const QHostAddress& peer) const { return m_held.value(network(peer)); }
    qint64 timeout_ms() const { return m_timeout_ms; }

private:
    struct Entry {
        QString network;
        qint64 since_ms = 0;
        bool logged_in = false;
    };

    void count(const QString& network, int delta);

    int m_per_address;
    qint64 m_timeout_ms;
    QElapsedTimer m_clock;
    QHash<QObject*, Entry> m_entries;
    QHash<QString, int> m_held; // per network, of the connections that have not logged in
    qint64 m_warned_ms = -1;
    qint64 m_unwarned = 0;
    bool m_stale = false;
};

} // namespace VornPHPX
