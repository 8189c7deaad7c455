#pragma once
// The connections of one network transport that have not logged in. Each must log in within a fixed
// time of its start (or of its logout), whatever it sends meanwhile. A listener keeps a bounded
// number of places for them, and one address holds at most a share of a listener's places. A
// newcomer is not refused for a full share or a full listener: the oldest connection of the share
// (of the address that holds the most places, when the listener is full) makes room, so that one
// host can neither keep its places for ever nor keep anyone else out, its own other users included.
// A connection whose login is being checked never makes room: a newcomer that finds only such
// connections is closed instead.

#include "ox_export.h"
#include "ox_session.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <functional>
#include <map>
#include <optional>
#include <ostream>

class QObject;

namespace VornPHPX {

class ConfigFile;

class OX_EXPORT LoginWait
{
public:
    static constexpr qint64 LOGIN_TIMEOUT_MS = 60000;
    // The places that one listener keeps for connections that have not logged in: each holds a
    // descriptor, and unbounded they would starve the stores and the node link.
    static constexpr int LISTENER_PLACES = 512;
    // The default share of one address: a quarter of a listener's places.
    static constexpr int PER_ADDRESS = LISTENER_PLACES / 4;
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

    explicit LoginWait(const Settings& settings, int listener_places = LISTENER_PLACES);

    // What is counted as one address: an IPv4 address (also one mapped into IPv6) as it is, an IPv6
    // address by its /64 network, in which one host may choose any address; as log lines show it.
    static QString network(const QHostAddress& address);
    // The share of a pool that a login counts against: its peer's address (by network()), or, for a
    // connection without one (the local socket), a share of its own.
    static QString share_of(const Session& session);

    // Whether a method is a login method: session.create or session.restore.
    static bool is_login_method(QStringView method);
    // Whether a message calls a login method, itself or as one of a batch; a login method named
    // anywhere else (in a parameter) does not count. A method name written with escapes is missed:
    // that costs only its own sender, whose connection then ranks as not asking until its login is
    // taken up (and from then on never makes room). A message of more than LOGIN_SCAN_BYTES is not
    // parsed for it (a login is a few hundred bytes): a parse on the main thread is no price of
    // asking, and such a message ranks as not asking.
    static bool asks_to_log_in(QByteArrayView utf8);
    static bool asks_to_log_in(QStringView message);
    static constexpr qsizetype LOGIN_SCAN_BYTES = 64 * 1024;

    // A connection that was closed to make room for a newcomer; it is forgotten here already.
    struct Eviction {
        enum class Full { Address, Listener };
        QObject* connection = nullptr;
        Full full = Full::Address;
        QString network; // of the closed connection
        int held = 0;    // places held before: by that address on the listener, or on the whole listener
        bool warn = false;   // the first eviction of an interval (per kind) is warned about, the others counted
        qint64 unwarned = 0; // evictions of that kind since the last warning, this one not included
    };
    // Tells whether a connection's login was taken up and waits for its answer: such a connection
    // never makes room.
    using LoggingIn = std::function<bool(QObject*)>;
    // Counts a new connection of the peer on the listener (any key the caller chooses) and starts its
    // clock. When the peer's share or the listener is full, the connection that makes room comes
    // back: the caller closes it. When every connection that could make room is logging in, that
    // is the newcomer itself, which is then not counted.
    std::optional<Eviction> admit(QObject* connection, const QHostAddress& peer, const void* listener = nullptr,
                                  const LoggingIn& logging_in = {});
    // From now on the connection is known by another object (the same connection, set up further).
    void rename(QObject* from, QObject* to);
    void forget(QObject* connection);

    // The connection sent a login request: until it logs in (or goes), connections of its share that
    // have not asked make room before it.
    void set_asking(QObject* connection);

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

    // Whether a connection closed at its login deadline is warned about: the first of an interval
    // is, with the count of those closed since the last warning; the others are only counted.
    struct Notice {
        bool warn = false;
        qint64 unwarned = 0;
    };
    Notice notice_overdue() { return notice(m_overdue_warning); }

    // Places held by the peer's address on the listener, and on the whole listener.
    int held(const QHostAddress& peer, const void* listener = nullptr) const;
    int waiting(const void* listener = nullptr) const;
    qint64 timeout_ms() const { return m_timeout_ms; }

private:
    struct Entry {
        QString network;
        const void* listener = nullptr;
        qint64 since_ms = 0;
        quint64 order = 0; // of the admission or the logout: smaller is older
        bool logged_in = false;
        bool asking = false;
    };
    // The waiting connections of one address on one listener, oldest first.
    struct Share {
        std::map<quint64, QObject*> idle;
        std::map<quint64, QObject*> asking;
        int size() const { return int(idle.size() + asking.size()); }
        // The one that makes room: the oldest that has not asked to log in, else the oldest, of
        // those not logging in.
        QObject* oldest(const LoggingIn& logging_in) const;
    };
    struct Listener {
        int waiting = 0;
        QHash<QString, Share> shares;
    };
    struct Warning {
        qint64 warned_ms = -1;
        qint64 unwarned = 0;
    };

    // Entering and leaving the counts: only connections that have not logged in are counted.
    void enqueue(QObject* connection, const Entry& entry);
    void dequeue(const Entry& entry);
    Eviction evict(QObject* connection, Eviction::Full full, int held, Warning& warning);
    Notice notice(Warning& warning);

    int m_per_address;
    int m_listener_places;
    qint64 m_timeout_ms;
    QElapsedTimer m_clock;
    QHash<QObject*, Entry> m_entries;
    QHash<const void*, Listener> m_listeners;
    quint64 m_next_order = 0;
    Warning m_address_warning;
    Warning m_listener_warning;
    Warning m_overdue_warning;
    bool m_stale = false;
};

} // namespace VornPHPX
