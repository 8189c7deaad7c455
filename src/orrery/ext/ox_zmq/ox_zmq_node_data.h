#pragma once
// The record of one PHP node that logged in over the version-3 RPC protocol, held through a
// shared handle: every copy of a NodeData sees the same live record. The record's fields are
// guarded by its own read-write lock, which none of the operations below takes: the caller holds
// it (write lock to change, read lock to read).

#include <QList>
#include <QMetaType>
#include <QReadWriteLock>
#include <QString>

#include <VTime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orrery::rpc::v1 {
class LoginRequest;
class VersionInfo;
class PhpModules;
class PhpIniDirectives;
} // namespace orrery::rpc::v1

namespace ZMQ {

// What the node registry and the node records read of an RPC client.
struct NodeClientInfo {
    quint32 id = 0;
    std::string nodeName;
    std::string hostName;
    quint32 apiVersion = 0;
};

// The three ageing durations of the node registry.
struct NodeTimeouts {
    VTime::Duration active{300, 0};
    VTime::Duration idle{600, 0};
    VTime::Duration remove{86400, 0};
};

class NodeData {
public:
    enum Status : quint8 { Undef = 0, Active = 1, Idle = 2, Offline = 3, Expired = 4 };

    struct Extension {
        QString name;
        QString version;
        quint8 type = 0;
        quint8 kind = 0;
    };

    struct IniDirective {
        QString name;
        QString value; // null when the node sent none
        bool hasValue = false;
    };

    struct Record {
        QString name;
        std::optional<QString> nodeName;
        QString extensionVersion;
        quint32 apiVersion = 0;
        std::optional<QString> hostName;
        std::optional<QString> os;
        std::optional<QString> arch;
        QString phpVersion;
        std::optional<QString> sapi;
        VTime::Timestamp processTimestamp;
        quint64 fingerprint = 0;
        QList<Extension> extensions;
        bool extensionsLocked = false;
        QList<IniDirective> iniDirectives;
        quint32 iniConfId = 0;
        VTime::Timestamp lastSeen;
        VTime::Timestamp lastActive;
        quint8 status = Undef;
        mutable QReadWriteLock lock;
    };

    // A fresh record: empty name, undef, last seen now.
    NodeData();
    // A record named by the registry key, filled from a login; it starts idle.
    NodeData(const QString& name, const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login);

    Record* operator->() const { return m_record.get(); }
    Record& operator*() const { return *m_record; }
    QReadWriteLock& lock() const { return m_record->lock; }
    bool operator==(const NodeData& other) const { return m_record == other.m_record; }

    void updateFromLogin(const NodeClientInfo& client, const orrery::rpc::v1::LoginRequest& login);
    bool setStatus(quint8 status);
    bool setStatusIfChanged(quint8 status);
    bool markSeen();
    bool markActive();
    bool markOffline();
    // One ageing step: the status after it and whether it changed.
    std::pair<quint8, bool> updateStatus(const VTime::Timestamp& now, const NodeTimeouts& timeouts);
    void setExtensions(const orrery::rpc::v1::PhpModules& modules);
    void setIniDirectives(const orrery::rpc::v1::PhpIniDirectives& directives);
    // True when an arriving list is not newer than the one held and must be dropped.
    bool iniDirectivesUpToDate(const orrery::rpc::v1::PhpIniDirectives& directives) const;

    static QString versionText(const orrery::rpc::v1::VersionInfo& version);
    static QString statusText(quint8 status);
    static QString extensionTypeText(quint8 type);
    static QString extensionKindText(quint8 kind);
    // 32-bit serial-number comparison of configuration ids, as the INI directive lists use it.
    static bool iniConfIdUpToDate(quint32 held, quint64 arriving);

private:
    std::shared_ptr<Record> m_record;
};

} // namespace ZMQ

Q_DECLARE_METATYPE(ZMQ::NodeData)
