#include "ox_login_wait.h"

#include "vconfigfile.h"
#include "vexception.h"

#include <VLogger.h>
#include <fmt/format.h>

#include <utility>

namespace VornPHPX {

void LoginWait::Settings::read(const ConfigFile& config, const QString& section)
{
    const QString timeout_key = section + QLatin1String(".login_timeout");
    const VTime::Duration timeout = config.get_duration(timeout_key, ConfigFile::TimeUnit::Seconds,
                                                        VTime::Duration::fromMilliseconds(timeout_ms));
    const qint64 ms = timeout.sec * 1000 + timeout.nsec / 1000000;
    if (ms < 1000 || ms > LOGIN_TIMEOUT_MS)
        throw VException(fmt::format("Invalid value '{}' for the directive '{}'",
                                     config.get_value(timeout_key, QString()), timeout_key));
    timeout_ms = ms;
    const QString share_key = section + QLatin1String(".max_anonymous_per_address");
    per_address = config.value<int>(share_key, per_address);
    if (per_address < 1)
        throw VException(fmt::format("Invalid value '{}' for the directive '{}'", per_address, share_key));
}

void LoginWait::Settings::print(std::ostream& out, const QString& application, const QString& section) const
{
    out << fmt::format("{}.{}.login_timeout={}\n", application, section,
                       ConfigFile::fmt_duration(VTime::Duration::fromMilliseconds(timeout_ms)));
    out << fmt::format("{}.{}.max_anonymous_per_address={}\n", application, section, per_address);
}

LoginWait::LoginWait(const Settings& settings)
    : m_per_address(settings.per_address), m_timeout_ms(settings.timeout_ms)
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
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QLatin1String("/64");
}

std::optional<LoginWait::Refusal> LoginWait::admit(QObject* connection, const QHostAddress& peer)
{
    Entry entry;
    entry.network = network(peer);
    entry.since_ms = m_clock.elapsed();
    const int held = m_held.value(entry.network);
    if (held >= m_per_address) {
        Refusal refusal;
        refusal.held = held;
        refusal.network = entry.network;
        const qint64 now = m_clock.elapsed();
        if (m_warned_ms < 0 || now - m_warned_ms >= WARNING_INTERVAL_MS) {
            refusal.warn = true;
            refusal.unwarned = m_unwarned;
            m_warned_ms = now;
            m_unwarned = 0;
        } else {
            ++m_unwarned;
        }
        return refusal;
    }
    forget(connection);
    count(entry.network, 1);
    m_entries.insert(connection, entry);
    return std::nullopt;
}

void LoginWait::rename(QObject* from, QObject* to)
{
    if (from == to)
        return;
    const auto it = m_entries.constFind(from);
    if (it == m_entries.cend())
        return;
    const Entry entry = *it;
    m_entries.erase(it);
    forget(to);
    m_entries.insert(to, entry);
}

void LoginWait::forget(QObject* connection)
{
    const auto it = m_entries.constFind(connection);
    if (it == m_entries.cend())
        return;
    if (!it->logged_in)
        count(it->network, -1);
    m_entries.erase(it);
}

void LoginWait::set_logged_in(QObject* connection, bool logged_in)
{
    const auto it = m_entries.find(connection);
    if (it == m_entries.end() || it->logged_in == logged_in)
        return;
    it->logged_in = logged_in;
    count(it->network, logged_in ? -1 : 1);
    if (!logged_in)
        it->since_ms = m_clock.elapsed();
}

bool LoginWait::logged_in(QObject* connection) const
{
    const auto it = m_entries.constFind(connection);
    return it != m_entries.cend() && it->logged_in;
}

void LoginWait::refresh(const std::function<bool(QObject*)>& ask)
{
    if (!std::exchange(m_stale, false))
        return;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (!it->logged_in && ask(it.key())) {
            it->logged_in = true;
            count(it->network, -1);
        }
    }
}

QList<QObject*> LoginWait::overdue(const std::function<bool(QObject*)>& ask)
{
    const bool stale = std::exchange(m_stale, false);
    const qint64 now = m_clock.elapsed();
    QList<QObject*> late;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->logged_in || (!stale && now - it->since_ms < m_timeout_ms))
            continue;
        if (ask(it.key())) {
            it->logged_in = true;
            count(it->network, -1);
        } else if (now - it->since_ms >= m_timeout_ms) {
            late.append(it.key());
        }
    }
    return late;
}

void LoginWait::count(const QString& network, int delta)
{
    auto it = m_held.find(network);
    if (it == m_held.end())
        it = m_held.insert(network, 0);
    *it += delta;
    if (*it <= 0)
        m_held.erase(it);
}

} // namespace VornPHPX
