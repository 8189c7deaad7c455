#pragma once
// The registry of the PHP nodes that logged in over the version-3 RPC protocol, keyed by node,
// with the RPC client ids that lead to each node. The RPC services call it from the socket
// worker; a timer on the main thread ages the nodes and purges the silent ones. Lock order: the
// registry's lock before a node record's lock, never the reverse.

#include "ox_zmq_node_data.h"

#include <ox_rate_warning.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QTimer>

#include <optional>

namespace VornPHPX {
class IApplication;
class IConfig;
} // namespace VornPHPX

namespace ZMQ {

struct Args;

class NodeDataCollector : public QObject {
    Q_OBJECT
public:
    // The first API version whose nodes are keyed by the client's node name alone.
    static constexpr quint32 NodeNameKeyApiVersion = 20260511;

    explicit NodeDataCollector(const Args& args, QObject* parent = nullptr);
    ~NodeDataCollector() override;

    bool init(VornPHPX::IApplication* app);
    void finalize();

    // Worker thread. True: the node should send its node data (modules and INI directives).
    bool registerNode(const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login);
    void touchNode(quint32 clientId);
    void markNodeActive(quint32 clientId);
    void markNodeOffline(quint32 clientId);
    void updateNodeExtensions(quint32 clientId, const orrery::rpc::v1::PhpModules& modules);
    void updateNodeIniDirectives(quint32 clientId, const orrery::rpc::v1::PhpIniDirectives& directives);

    // Main thread.
    QList<NodeData> nodes() const;
    std::optional<NodeData> findNode(const QByteArray& key) const;
    // 0 loaded, 1 file missing or invalid, 2 no IConfig.
    int loadDefaultIniDirectives();
    int loadTrackedIniDirectives();

    static QByteArray nodeKey(const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login);

    // One ageing pass at the given time (the timer passes the current time).
    void updateNodeStatuses(const VTime::Timestamp& now);

    // The configuration store to use without an application lookup, and the default directive
    // file; both for callers that build the registry by hand.
    void setConfig(VornPHPX::IConfig* config) { m_config = config; }
    void setDefaultIniDirectivesFile(const QString& path) { m_defaultIniFile = path; }
    QString defaultIniDirectivesFile() const { return m_defaultIniFile; }
    const NodeTimeouts& timeouts() const { return m_timeouts; }

signals:
    void node_added(ZMQ::NodeData node);
    void node_status_changed(ZMQ::NodeData node);
    void node_updated(ZMQ::NodeData node);
    void node_extensions_updated(ZMQ::NodeData node);
    void node_directives_updated(ZMQ::NodeData node);
    void node_removed(QString node_id);

private slots:
    void updateNodeStatuses();

private:
    bool registerNewNode(const QByteArray& key, const NodeClientInfo& client,
                         const orrery::rpc::v1::LoginRequest& login);
    bool updateExistingNode(const QByteArray& key, const NodeClientInfo& client,
                            const orrery::rpc::v1::LoginRequest& login, NodeData node);
    void purgeNode(const QByteArray& key);
    std::optional<NodeData> findClient(quint32 clientId) const;

    const Args& m_args;
    VornPHPX::IConfig* m_config = nullptr;
    NodeTimeouts m_timeouts;
    QString m_defaultIniFile;
    Orrery::RateWarning m_loadedNotes{"Loaded default PHP INI directives", Orrery::RateWarning::DEFAULT_INTERVAL_MS,
                                      VLogger::Notice};
    mutable QReadWriteLock m_lock;
    QHash<QByteArray, NodeData> m_nodes;
    QHash<quint32, NodeData> m_clients;
    QTimer m_statusTimer;
};

} // namespace ZMQ
