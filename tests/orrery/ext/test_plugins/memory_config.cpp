/*
 * Answers configuration lookups from a nested map and funnels the three setters into store(), the
 * one place that writes the map. A lookup holds the mutex while it reads; a setter first builds
 * its entries without the lock. One store() call covers a whole batch: it writes the entries,
 * advances the id once and then emits changed with that id.
 */
#include "memory_config.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <VLogger.h>

namespace TestPlugins {

MemoryConfig::ConfID_t MemoryConfig::confId()
{
    QMutexLocker lock(&m_mutex);
    return m_id;
}

std::optional<QStringList> MemoryConfig::namespaces()
{
    QMutexLocker lock(&m_mutex);
    return m_values.keys();
}

// An unknown namespace gives an empty list, not nullopt: value() returns a default map and, unlike
// operator[], inserts nothing.
std::optional<QStringList> MemoryConfig::keys(const QString& ns)
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(ns).keys();
}

std::optional<QVariant> MemoryConfig::getValue(const QString& ns, const QString& key)
{
    QMutexLocker lock(&m_mutex);
    const auto nsIt = m_values.constFind(ns);
    if (nsIt == m_values.cend() || !nsIt->contains(key)) {
        VLOG(VLogger::Warning, "No CONF value with key '{}' in namespace '{}'", key, ns);
        return std::nullopt;
    }
    return nsIt->value(key).value;
}

std::optional<QByteArray> MemoryConfig::getJsonValue(const QString& ns, const QString& key)
{
    QMutexLocker lock(&m_mutex);
    const auto nsIt = m_values.constFind(ns);
    if (nsIt == m_values.cend() || !nsIt->contains(key)) {
        VLOG(VLogger::Warning, "No CONF value with key '{}' in namespace '{}'", key, ns);
        return std::nullopt;
    }
    return nsIt->value(key).json;
}

MemoryConfig::ConfID_t MemoryConfig::getValues(ValueCallback callback, const std::optional<QString>& ns,
                                               const std::optional<QString>& key)
{
    // Refused before the lock is taken, so the callback never runs. The 0 is an id that store()
    // never hands out.
    if (key && !ns) {
        VLOG(VLogger::Error, "A 'key' without a 'namespace' is not allowed");
        return 0;
    }
    // The lock is held while the callback runs and QMutex is not recursive, so a callback that
    // calls back into this store would deadlock.
    QMutexLocker lock(&m_mutex);
    if (ns && key) {
        const auto nsIt = m_values.constFind(*ns);
        // Asking for one exact key calls back exactly once: a missing one arrives as an invalid
        // QVariant with empty JSON. The walk below makes no call at all for an unknown namespace.
        if (nsIt == m_values.cend() || !nsIt->contains(*key))
            callback(*ns, *key, QVariant(), QByteArray());
        else
            callback(*ns, *key, nsIt->value(*key).value, nsIt->value(*key).json);
        return m_id;
    }
    for (auto nsIt = m_values.cbegin(); nsIt != m_values.cend(); ++nsIt) {
        if (ns && nsIt.key() != *ns)
            continue;
        for (auto it = nsIt->cbegin(); it != nsIt->cend(); ++it)
            callback(nsIt.key(), it.key(), it->value, it->json);
    }
    return m_id;
}

MemoryConfig::ConfID_t MemoryConfig::setValue(const QString& ns, const QString& key, const QVariant& value)
{
    // For 42 the array prints as "[42]", 4 bytes; mid(1, 2) leaves "42".
    const QByteArray json = QJsonDocument::fromVariant(QVariantList{value}).toJson(QJsonDocument::Compact);
    // The array wrapper lets scalars through QJsonDocument; its brackets are dropped again.
    return store({{{ns, key}, {value, json.mid(1, json.size() - 2)}}});
}

MemoryConfig::ConfID_t MemoryConfig::setJsonValue(const QString& ns, const QString& key, const QByteArray& json)
{
    return store({{{ns, key}, {QVariant(), json}}});
}

MemoryConfig::ConfID_t MemoryConfig::setValues(FillCallback callback)
{
    QList<QPair<QPair<QString, QString>, Entry>> entries;
    QString ns, key;
    QVariant value;
    QByteArray json;
    // The callback fills the four variables and returns true for each entry; what it leaves in
    // them when it returns false is dropped. No lock is held here, so it may read the store.
    while (callback(ns, key, value, json)) {
        if (value.isValid() && !json.isEmpty())
            VLOG(VLogger::Warning, "Both CONF value and json value are given; using the CONF value");
        entries.append({{ns, key}, {value, value.isValid() ? QByteArray() : json}});
        // Cleared so that a field the callback leaves unset does not carry over from the entry
        // before.
        ns.clear();
        key.clear();
        value.clear();
        json.clear();
    }
    return store(entries);
}

MemoryConfig::ConfID_t MemoryConfig::store(const QList<QPair<QPair<QString, QString>, Entry>>& entries)
{
    ConfID_t id = 0;
    {
        QMutexLocker lock(&m_mutex);
        for (const auto& [where, entry] : entries)
            m_values[where.first][where.second] = entry;
        // After 4294967295 the id goes to 1, not 0, so 0 keeps meaning that nothing was ever
        // stored. An empty batch advances it too.
        id = m_id = m_id == 4294967295u ? 1 : m_id + 1;
    }
    // Emitted after the lock's scope ends, so a directly connected slot can call the getters
    // without deadlock. The local id keeps signal and return value equal even if another thread
    // stores meanwhile.
    emit changed(id);
    return id;
}

} // namespace TestPlugins
