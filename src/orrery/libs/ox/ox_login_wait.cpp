/*
 * Tracks connections from admission to login and picks the one to close when places run short.
 * m_entries has a record for each known connection; m_listeners indexes only the waiting ones, by
 * listener and then by address, and both must change together. So dequeue runs while a record
 * still has the flags and order it was queued with, and enqueue after they change. The caller
 * closes what admit and overdue hand back: admit has already dropped that record, overdue leaves
 * it to forget.
 */
#include "ox_login_wait.h"

#include "vconfigfile.h"
#include "vexception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <VLogger.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace VornPHPX {

void LoginWait::Settings::read(const ConfigFile& config, const QString& section)
{
    const QString timeout_key = section + QLatin1String(".login_timeout");
    const VTime::Duration timeout = config.get_duration(timeout_key, ConfigFile::TimeUnit::Seconds,
                                                        VTime::Duration::fromMilliseconds(timeout_ms));
    // Parts of a millisecond are cut off: 1 s and 500,000,000 ns give 1500. The member is assigned
    // only after the range check, so a rejected value leaves it unchanged.
    const qint64 ms = timeout.sec * 1000 + timeout.nsec / 1000000;
    if (ms < 1000 || ms > LOGIN_TIMEOUT_MS)
        throw VException(fmt::format("Invalid value '{}' for the directive '{}'",
                                     config.get_value(timeout_key, QString()), timeout_key));
    timeout_ms = ms;
    const QString share_key = section + QLatin1String(".max_anonymous_per_address");
    per_address = config.int_value(share_key, per_address, 1, std::numeric_limits<int>::max());
}

void LoginWait::Settings::print(std::ostream& out, const QString& application, const QString& section) const
{
    out << fmt::format("{}.{}.login_timeout={}\n", application, section,
                       ConfigFile::fmt_duration(VTime::Duration::fromMilliseconds(timeout_ms)));
    out << fmt::format("{}.{}.max_anonymous_per_address={}\n", application, section, per_address);
}

LoginWait::LoginWait(const Settings& settings, int listener_places)
    : m_per_address(settings.per_address), m_listener_places(listener_places), m_timeout_ms(settings.timeout_ms)
{
    m_clock.start();
}

QString LoginWait::network(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ipv4).toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    // Bytes 8 to 15 are the lower half of the 128 bits; with them zeroed, a whole /64 yields one
    // key.
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QLatin1String("/64");
}

QString LoginWait::share_of(const Session& session)
{
    if (session.isNull())
        return QString();
    if (session->peer_kind == SessionData::TcpPeer || session->peer_kind == SessionData::WebSocketPeer) {
        const QHostAddress address(session->peer_address);
        if (!address.isNull())
            return network(address);
    }
    return QStringLiteral("session ") + session.sid_fingerprint();
}

bool LoginWait::is_login_method(QStringView method)
{
    return method == u"session.create" || method == u"session.restore";
}

bool LoginWait::asks_to_log_in(QStringView message)
{
    // UTF-8 never has fewer bytes than the text has UTF-16 units, so this only saves a conversion.
    // The other overload checks again: 30,000 units of three bytes each make 90,000, past the
    // 65,536 allowed.
    if (message.size() > LOGIN_SCAN_BYTES)
        return false;
    return asks_to_log_in(QByteArrayView(message.toUtf8()));
}

bool LoginWait::asks_to_log_in(QByteArrayView utf8)
{
    if (utf8.size() > LOGIN_SCAN_BYTES)
        return false;
    // Parsed only when a login method is named at all: most messages before a login name none.
    if (!utf8.contains("session.create") && !utf8.contains("session.restore"))
        return false;
    // Invalid JSON gives a null document, whose array is empty, so the answer is false. A batch
    // element that is no object yields an empty method name.
    const QJsonDocument document = QJsonDocument::fromJson(utf8.toByteArray());
    const auto calls_login = [](const QJsonValue& call) {
        return is_login_method(call.toObject().value(QLatin1String("method")).toString());
    };
    if (document.isObject())
        return calls_login(document.object());
    const QJsonArray batch = document.array();
    return std::any_of(batch.begin(), batch.end(), calls_login);
}

QObject* LoginWait::Share::oldest(const LoggingIn& logging_in) const
{
    // Each map is sorted by order number, so its first match is its oldest. With 7 idle and 3
    // asking, 7 is returned although 3 is older.
    for (const auto* line : {&idle, &asking})
        for (const auto& [order, connection] : *line)
            if (!logging_in || !logging_in(connection))
                return connection;
    return nullptr;
}

std::optional<LoginWait::Eviction> LoginWait::admit(QObject* connection, const QHostAddress& peer,
                                                    const void* listener, const LoggingIn& logging_in)
{
    // Without this, a connection admitted twice would be counted twice, its old order number left
    // in the maps.
    forget(connection);
    Entry entry;
    entry.network = network(peer);
    entry.listener = listener;
    entry.since_ms = m_clock.elapsed();
    entry.order = m_next_order++;

    std::optional<Eviction> eviction;
    const auto place = m_listeners.constFind(listener);
    if (place != m_listeners.cend()) {
        const auto own = place->shares.constFind(entry.network);
        // Judged before the listener's limit, so an address at its own limit gives up one of its
        // own connections even when the listener is full too.
        if (own != place->shares.cend() && own->size() >= m_per_address) {
            QObject* room = own->oldest(logging_in);
            eviction = evict(room ? room : connection, Eviction::Full::Address, own->size(), m_address_warning);
        } else if (place->waiting >= m_listener_places) {
            // The address that holds the most places gives one up; of equal ones, the one whose
            // connection would wait the longest.
            const Share* largest = nullptr;
            QObject* room = nullptr;
            // A share whose connections are all logging in is passed over, however large. With
            // shares of 5, 3 and 3 and those five logging in, the older candidate of the two
            // threes goes.
            for (const Share& share : place->shares) {
                QObject* oldest = share.oldest(logging_in);
                if (oldest && (!largest || share.size() > largest->size() ||
                               (share.size() == largest->size() &&
                                m_entries.value(oldest).order < m_entries.value(room).order))) {
                    largest = &share;
                    room = oldest;
                }
            }
            eviction = evict(room ? room : connection, Eviction::Full::Listener, place->waiting, m_listener_warning);
        }
    }
    // The newcomer has no record yet, so evict() could not fill in its network. In the other case
    // enqueue() looks up listener and share afresh, as the eviction may have erased them.
    if (eviction && eviction->connection == connection) {
        eviction->network = entry.network;
        return eviction;
    }
    enqueue(connection, entry);
    m_entries.insert(connection, entry);
    return eviction;
}

LoginWait::Eviction LoginWait::evict(QObject* connection, Eviction::Full full, int held, Warning& warning)
{
    Eviction eviction;
    eviction.connection = connection;
    eviction.full = full;
    eviction.held = held;
    eviction.network = m_entries.value(connection).network;
    const Notice told = notice(warning);
    eviction.warn = told.warn;
    eviction.unwarned = told.unwarned;
    forget(connection);
    return eviction;
}

LoginWait::Notice LoginWait::notice(Warning& warning)
{
    Notice told;
    const qint64 now = m_clock.elapsed();
    // The interval runs from the last warning, not the last event. Events at 0, 10 and 20 s give
    // one warning and a count of 2, which an event at 60 s reports and resets.
    if (warning.warned_ms < 0 || now - warning.warned_ms >= WARNING_INTERVAL_MS) {
        told.warn = true;
        told.unwarned = warning.unwarned;
        warning.warned_ms = now;
        warning.unwarned = 0;
    } else {
        ++warning.unwarned;
    }
    return told;
}

void LoginWait::rename(QObject* from, QObject* to)
{
    if (from == to)
        return;
    const auto it = m_entries.constFind(from);
    if (it == m_entries.cend())
        return;
    // A copy, because forget() erases the record. It keeps since_ms and order, so the deadline and
    // the rank by age carry over to the new object.
    const Entry entry = *it;
    forget(from);
    forget(to);
    if (!entry.logged_in)
        enqueue(to, entry);
    m_entries.insert(to, entry);
}

void LoginWait::forget(QObject* connection)
{
    const auto it = m_entries.constFind(connection);
    if (it == m_entries.cend())
        return;
    if (!it->logged_in)
        dequeue(*it);
    m_entries.erase(it);
}

void LoginWait::set_asking(QObject* connection)
{
    const auto it = m_entries.find(connection);
    if (it == m_entries.end() || it->logged_in || it->asking)
        return;
    // Must come before the flag changes: dequeue() would otherwise search the asking map and leave
    // the connection behind in the idle one.
    dequeue(*it);
    it->asking = true;
    enqueue(connection, *it);
}

void LoginWait::set_logged_in(QObject* connection, bool logged_in)
{
    const auto it = m_entries.find(connection);
    if (it == m_entries.end() || it->logged_in == logged_in)
        return;
    if (logged_in) {
        dequeue(*it);
        it->logged_in = true;
        return;
    }
    // A logout starts a new wait: fresh clock, youngest order number, and the earlier login
    // request no longer counts.
    it->logged_in = false;
    it->asking = false;
    it->since_ms = m_clock.elapsed();
    it->order = m_next_order++;
    enqueue(connection, *it);
}

bool LoginWait::logged_in(QObject* connection) const
{
    const auto it = m_entries.constFind(connection);
    return it != m_entries.cend() && it->logged_in;
}

void LoginWait::refresh(const std::function<bool(QObject*)>& ask)
{
    // Cleared before the loop, so that a note_login() made during it holds for the next call. The
    // callback must not add or remove records, since the loop iterates over m_entries.
    if (!std::exchange(m_stale, false))
        return;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (!it->logged_in && ask(it.key())) {
            dequeue(*it);
            it->logged_in = true;
        }
    }
}

QList<QObject*> LoginWait::overdue(const std::function<bool(QObject*)>& ask)
{
    const bool stale = std::exchange(m_stale, false);
    const qint64 now = m_clock.elapsed();
    QList<QObject*> late;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // With a limit of 60,000 ms, a wait begun at 10,000 is skipped at 69,999 and asked about
        // at 70,000; after note_login() every waiting connection is asked. A late one keeps its
        // place until forget().
        if (it->logged_in || (!stale && now - it->since_ms < m_timeout_ms))
            continue;
        if (ask(it.key())) {
            dequeue(*it);
            it->logged_in = true;
        } else if (now - it->since_ms >= m_timeout_ms) {
            late.append(it.key());
        }
    }
    return late;
}

int LoginWait::held(const QHostAddress& peer, const void* listener) const
{
    const auto place = m_listeners.constFind(listener);
    return place == m_listeners.cend() ? 0 : place->shares.value(network(peer)).size();
}

int LoginWait::waiting(const void* listener) const
{
    return m_listeners.value(listener).waiting;
}

void LoginWait::enqueue(QObject* connection, const Entry& entry)
{
    // The entry must not be queued already: emplace() would keep the old element, yet the count
    // would still rise.
    Listener& place = m_listeners[entry.listener];
    Share& share = place.shares[entry.network];
    (entry.asking ? share.asking : share.idle).emplace(entry.order, connection);
    ++place.waiting;
}

void LoginWait::dequeue(const Entry& entry)
{
    const auto place = m_listeners.find(entry.listener);
    if (place == m_listeners.end())
        return;
    const auto share = place->shares.find(entry.network);
    if (share != place->shares.end()) {
        if ((entry.asking ? share->asking : share->idle).erase(entry.order) > 0)
            --place->waiting;
        // Emptied shares and listeners are erased, so the maps do not grow with every address ever
        // seen.
        if (share->size() == 0)
            place->shares.erase(share);
    }
    if (place->shares.isEmpty())
        m_listeners.erase(place);
}

} // namespace VornPHPX
