/*
 * Turns logins into node records held in one hash by node key, while a second hash leads from RPC
 * client ids to the same shared records. Calls that carry a client id look up the record first,
 * then change it under the record's own lock. A timer ages the records and drops the expired ones
 * together with their client ids. Changes are announced by signals that carry the record's handle,
 * or just its name once the node is gone. The loaders of the INI directives need a configuration
 * store, which init or setConfig supplies and finalize takes away.
 */
#include "ox_zmq_node_data_collector.h"

#include "iapplication.h"
#include "iconfig.h"
#include "ox_utils.h"
#include <ox_default_json.h>
#include "ox_zmq_args.h"

#include "orrery/common.pb.h"

#include <ox_install_dirs.h>
#include <VLogger.h>

#include <QFile>
#include <QJsonDocument>
#include <QReadLocker>
#include <QWriteLocker>

#include <fmt/format.h>


namespace ZMQ {

namespace {

// In milliseconds: the nodes are aged once a minute, so a status can lag up to about a minute
// behind its timeout.
constexpr int StatusTimerInterval = 60000;

} // namespace

// The ageing timer starts here, not in init, so it runs even when no configuration store is found.
// It fires only once this object's thread runs an event loop.
NodeDataCollector::NodeDataCollector(const Args& args, QObject* parent)
    : QObject(parent),
      m_args(args),
      m_defaultIniFile(VornPHPX::etc_dir() + QStringLiteral("/default_ini_directives.json"))
{
    m_timeouts.active = args.activeTimeout;
    m_timeouts.idle = args.idleTimeout;
    m_timeouts.remove = args.removeTimeout;
    m_statusTimer.setParent(this);
    m_statusTimer.setInterval(StatusTimerInterval);
    connect(&m_statusTimer, &QTimer::timeout, this, qOverload<>(&NodeDataCollector::updateNodeStatuses));
    m_statusTimer.start();
}

NodeDataCollector::~NodeDataCollector() = default;

bool NodeDataCollector::init(VornPHPX::IApplication* app)
{
    QObject* object = app ? app->getInterface("IConfig") : nullptr;
    m_config = object ? qobject_cast<VornPHPX::IConfig*>(object) : nullptr;
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    // Only a missing store (2) fails the start. A missing or invalid default file (1) or a refused
    // store (3) still lets the registry run.
    return loadTrackedIniDirectives() != 2;
}

// Later loader calls find no store and return 2; the nodes and the ageing timer are left as they
// are.
void NodeDataCollector::finalize()
{
    m_config = nullptr;
}

QByteArray NodeDataCollector::nodeKey(const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login)
{
    // Older clients are keyed by node and PHP version, so a login from "web1" with PHP 8.3 gets
    // the key "web1/php-8.3" and another PHP version on that node gets its own record.
    if (client.apiVersion >= NodeNameKeyApiVersion)
        return QByteArray::fromStdString(client.nodeName);
    return QByteArray::fromStdString(fmt::format("{}/php-{}.{}", login.node_name(), login.php_version().major(),
                                                 login.php_version().minor()));
}

bool NodeDataCollector::registerNode(const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login)
{
    const QByteArray key = nodeKey(client, login);
    // Held for writing across both the lookup and the insert or update, so two logins with the
    // same key cannot both find it absent and create two records.
    QWriteLocker locker(&m_lock);
    const auto it = m_nodes.constFind(key);
    if (it == m_nodes.constEnd())
        return registerNewNode(key, client, login);
    if (client.apiVersion >= NodeNameKeyApiVersion)
        return updateExistingNode(key, client, login, it.value());
    // A known key from an older client changes nothing and asks for no node data.
    return false;
}

bool NodeDataCollector::registerNewNode(const QByteArray& key, const NodeClientInfo& client,
                                        const orrery::rpc::v1::LoginRequest& login)
{
    NodeData node(QString::fromUtf8(key), client, login);
    // Both hashes get copies of one handle, so a change made through the client id is seen through
    // the key as well.
    m_nodes.insert(key, node);
    m_clients.insert(client.id, node);
    // Emitted while registerNode still holds the registry's write lock, which is not recursive: a
    // directly connected slot must not call nodes() or findNode().
    emit node_added(node);
    VLOG(VLogger::Notice, "PHP node '{}' registered", Orrery::log_text(key));
    return true;
}

// Runs under the registry's write lock taken by registerNode. The fingerprint decides: the same
// one means nothing to refresh, a different one replaces the data unless its process timestamp is
// older than the one held.
bool NodeDataCollector::updateExistingNode(const QByteArray& key, const NodeClientInfo& client,
                                           const orrery::rpc::v1::LoginRequest& login, NodeData node)
{
    if (!login.has_node_info() || !login.node_info().has_process()) {
        VLOG(VLogger::Warning, "PHP node {} with API version {} does not provide node info or PHP process info",
             Orrery::log_text(key), client.apiVersion);
        return false;
    }
    const auto& process = login.node_info().process();
    {
        // This read lock must end before the write lock below is taken, because QReadWriteLock
        // cannot be upgraded and would block on itself.
        QReadLocker nodeLocker(&node.lock());
        if (process.fingerprint() == node->fingerprint) {
            VLOG(VLogger::Debug, "Existing PHP node {} with fingerprint {:x} logged in again", Orrery::log_text(key),
                 process.fingerprint());
            // Same fingerprint: the node is asked for its data again unless its extension list is
            // locked, in which case updateNodeExtensions would drop it anyway.
            return !node->extensionsLocked;
        }
        const VTime::Timestamp stamp(process.process_timestamp().seconds(), process.process_timestamp().nanos());
        // A late login from an earlier process must not overwrite newer data: with 100 s held, 90
        // s is ignored, while an equal timestamp passes and updates.
        if (stamp < node->processTimestamp) {
            VLOG(VLogger::Debug, "Ignoring existing PHP node {} with different fingerprint, but older timestamp",
                 Orrery::log_text(key));
            return false;
        }
    }
    VLOG(VLogger::Debug, "Existing PHP node {} logged in again with different fingerprint {:x}, updating the node data",
         Orrery::log_text(key), process.fingerprint());
    {
        QWriteLocker nodeLocker(&node.lock());
        node.updateFromLogin(client, login);
    }
    // A client id not seen before, or one that led to another record, is pointed at this one.
    // Handles compare by record identity, not by content.
    const auto mapped = m_clients.constFind(client.id);
    if (mapped == m_clients.constEnd() || !(mapped.value() == node))
        m_clients.insert(client.id, node);
    emit node_updated(node);
    VLOG(VLogger::Notice, "PHP node '{}' updated", Orrery::log_text(key));
    return true;
}

// Returns a handle, so the record outlives the registry's lock and even a purge that happens
// meanwhile. Callers lock the record only after this lock is released, which keeps the lock order.
std::optional<NodeData> NodeDataCollector::findClient(quint32 clientId) const
{
    QReadLocker locker(&m_lock);
    const auto it = m_clients.constFind(clientId);
    if (it == m_clients.constEnd())
        return std::nullopt;
    return it.value();
}

void NodeDataCollector::touchNode(quint32 clientId)
{
    auto node = findClient(clientId);
    if (!node)
        return;
    // The flag carries the result out of the locked block, so the signal is emitted with no lock
    // held and slots may lock the record themselves. An unknown client id is ignored silently.
    bool changed;
    {
        QWriteLocker nodeLocker(&node->lock());
        changed = node->markSeen();
    }
    if (changed)
        emit node_status_changed(*node);
}

void NodeDataCollector::markNodeActive(quint32 clientId)
{
    auto node = findClient(clientId);
    if (!node)
        return;
    bool changed;
    {
        QWriteLocker nodeLocker(&node->lock());
        changed = node->markActive();
    }
    if (changed)
        emit node_status_changed(*node);
}

void NodeDataCollector::markNodeOffline(quint32 clientId)
{
    auto node = findClient(clientId);
    if (!node)
        return;
    bool changed;
    {
        QWriteLocker nodeLocker(&node->lock());
        changed = node->markOffline();
    }
    if (changed)
        emit node_status_changed(*node);
}

void NodeDataCollector::updateNodeExtensions(quint32 clientId, const orrery::rpc::v1::PhpModules& modules)
{
    auto node = findClient(clientId);
    if (!node) {
        VLOG(VLogger::Warning, "Received extensions data for unknown client ID {}, ignoring", clientId);
        return;
    }
    QWriteLocker nodeLocker(&node->lock());
    // Checked under the same write lock as the change, so two arriving lists cannot both pass.
    // Once the list is locked, further ones are dropped.
    if ((*node)->extensionsLocked)
        return;
    node->setExtensions(modules);
    emit node_extensions_updated(*node);
}

void NodeDataCollector::updateNodeIniDirectives(quint32 clientId, const orrery::rpc::v1::PhpIniDirectives& directives)
{
    auto node = findClient(clientId);
    if (!node) {
        VLOG(VLogger::Warning, "Received INI directives data for unknown client ID {}, ignoring", clientId);
        return;
    }
    QWriteLocker nodeLocker(&node->lock());
    if (node->iniDirectivesUpToDate(directives))
        return;
    node->setIniDirectives(directives);
    // The record's write lock is still held here, so a directly connected slot must not lock the
    // record again.
    emit node_directives_updated(*node);
}

QList<NodeData> NodeDataCollector::nodes() const
{
    QReadLocker locker(&m_lock);
    return m_nodes.values();
}

std::optional<NodeData> NodeDataCollector::findNode(const QByteArray& key) const
{
    QReadLocker locker(&m_lock);
    const auto it = m_nodes.constFind(key);
    if (it == m_nodes.constEnd())
        return std::nullopt;
    return it.value();
}

void NodeDataCollector::updateNodeStatuses()
{
    updateNodeStatuses(VTime::now());
}

// Works in two passes because purging changes the hash: the first ages each record under the
// registry's read lock and collects the expired names, the second takes the write lock and removes
// them.
void NodeDataCollector::updateNodeStatuses(const VTime::Timestamp& now)
{
    QList<QString> expired;
    {
        QReadLocker locker(&m_lock);
        for (auto it = m_nodes.cbegin(); it != m_nodes.cend(); ++it) {
            NodeData node = it.value();
            std::pair<quint8, bool> result;
            {
                QWriteLocker nodeLocker(&node.lock());
                result = node.updateStatus(now, m_timeouts);
            }
            // An expired node gets no status signal; node_removed announces it from purgeNode
            // instead.
            if (result.first == NodeData::Expired)
                expired.append(node->name);
            else if (result.second)
                emit node_status_changed(node);
        }
    }
    if (expired.isEmpty())
        return;
    QWriteLocker locker(&m_lock);
    for (const QString& name : expired) {
        const QByteArray key = name.toUtf8();
        const auto it = m_nodes.constFind(key);
        if (it == m_nodes.constEnd())
            continue;
        // Between the two passes the registry was unlocked, so the node may have been seen again
        // or replaced by then. Only a record that is still expired is removed.
        bool stillExpired;
        {
            QReadLocker nodeLocker(&it.value().lock());
            stillExpired = it.value()->status == NodeData::Expired;
        }
        if (stillExpired)
            purgeNode(key);
    }
}

// The caller holds the registry's write lock and no record lock, since this method takes the
// record's lock itself.
void NodeDataCollector::purgeNode(const QByteArray& key)
{
    const auto it = m_nodes.constFind(key);
    if (it == m_nodes.constEnd())
        return;
    // This copy keeps the record alive after both hashes have let go of it, so its name can still
    // be read for the signal.
    NodeData node = it.value();
    {
        QWriteLocker nodeLocker(&node.lock());
        node.setStatusIfChanged(NodeData::Expired);
    }
    // Several client ids may lead to one node, so the whole hash is walked; erase returns the next
    // position, which keeps the iterator valid.
    for (auto c = m_clients.begin(); c != m_clients.end();) {
        if (c.value() == node)
            c = m_clients.erase(c);
        else
            ++c;
    }
    m_nodes.remove(key);
    {
        QReadLocker nodeLocker(&node.lock());
        emit node_removed(node->name);
    }
    VLOG(VLogger::Notice, "PHP node '{}' purged", Orrery::log_text(key));
}

// Returns 0 when a non-empty value is already configured and leaves it alone; otherwise the result
// is that of loadDefaultIniDirectives.
int NodeDataCollector::loadTrackedIniDirectives()
{
    VLOG(VLogger::Info, "Loading tracked PHP INI directives from the configuration");
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return 2;
    }
    const auto value = m_config->getJsonValue(QStringLiteral("node_data"), QStringLiteral("ini_directives"));
    if (!value || value->isEmpty()) {
        VLOG(VLogger::Notice, "The node_data.ini_directives configuration value is missing; resetting to defaults");
        return loadDefaultIniDirectives();
    }
    return 0;
}

int NodeDataCollector::loadDefaultIniDirectives()
{
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return 2;
    }
    VLOG(VLogger::Info, "Loading default PHP INI directives from {}", m_defaultIniFile);
    QFile file(m_defaultIniFile);
    if (!file.open(QIODevice::ReadOnly)) {
        VLOG(VLogger::Warning, "Failed to open default PHP INI directives file {}: {}; configuration left unchanged",
             m_defaultIniFile, file.errorString());
        return 1;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Unreadable JSON gives a null document, which is no array either, so both cases end here
    // before the store is touched.
    if (!document.isArray()) {
        VLOG(VLogger::Warning,
             "Invalid default PHP INI directives json document; expected a json array; configuration left unchanged");
        return 1;
    }
    // A store that refused the list must not be reported as a reset.
    if (Orrery::store_default_json(*m_config, QStringLiteral("node_data"), QStringLiteral("ini_directives"),
                                   document) == Orrery::DefaultJson::Failed) {
        VLOG(VLogger::Error, "Failed to store the default PHP INI directives");
        return 3;
    }
    // A client may repeat the call as fast as it likes.
    VLOG_RATED(m_loadedNotes, {}, VLogger::Notice, "Loaded default PHP INI directives from {}", m_defaultIniFile);
    return 0;
}

} // namespace ZMQ
