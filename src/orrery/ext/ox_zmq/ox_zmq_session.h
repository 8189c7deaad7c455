#pragma once
// The "fleet" JSON-RPC namespace: lists the PHP nodes of the node registry, gives one node's
// details, resets the tracked INI directive list to the shipped defaults and sends node
// notifications to the sessions that subscribed. Main thread only.

#include "ox_zmq_node_data.h"
#include "ox_namespace_service.h"
#include "ox_session.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace VornPHPX {
class IApplication;
class ISession;
class IUserManager;
} // namespace VornPHPX

namespace ZMQ {

class NodeDataCollector;

class Session : public QObject {
    Q_OBJECT
public:
    explicit Session(NodeDataCollector& registry, QObject* parent = nullptr);
    ~Session() override;

    bool init(VornPHPX::IApplication* app);
    bool post_init(VornPHPX::IApplication* app);
    void pre_finalize();
    void finalize();

    std::unique_ptr<QJsonObject> handle(const VornPHPX::Session& session, const QString& method,
                                        const QJsonObject& request);
    // Every method of the namespace with its permission bit, "version" first.
    static VornPHPX::NamespaceMethods methods();

    // The JSON forms of a node; the caller holds the record's read lock.
    static QJsonObject nodeToJson(const NodeData& node, bool detailed);

public slots:
    void session_destroyed(VornPHPX::Session sid);
    void node_status_changed(ZMQ::NodeData node_data);
    void node_removed(QString node_name);

private:
    void nodeState(const NodeData& node, const QString& reason);
    void notify(const QString& event, const QJsonObject& params);

    NodeDataCollector& m_registry;
    VornPHPX::ISession* m_session = nullptr;
    VornPHPX::IUserManager* m_userManager = nullptr;
    std::optional<unsigned> m_serviceId;
    QMetaObject::Connection m_destroyedConnection;
    // Subscribed sessions by session id.
    QHash<QByteArray, VornPHPX::Session> m_subscribers;
};

} // namespace ZMQ
