#pragma once
// The configuration store: namespaced values with a configuration id that changes on every update.
// Registered as "IConfig" by the configuration-store plug-in.

#include "ox_export.h"
#include "ox_version.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

namespace VornPHPX {

class OX_EXPORT IConfig : public QObject
{
    Q_OBJECT
public:
    // 0 stands for no id, or for a failure, in every result below.
    using ConfID_t = quint32;
    // (namespace, key, value, JSON text); the value is null when the entry holds a JSON value.
    using ValueCallback =
        std::function<void(const QString& ns, const QString& key, const QVariant& value, const QByteArray& json)>;
    // Fills one entry to store and returns true, or returns false to end the list.
    using FillCallback = std::function<bool(QString& ns, QString& key, QVariant& value, QByteArray& json)>;

    using QObject::QObject;

    // Fixed for the store; safe from any thread.
    virtual QString systemUuid() = 0;
    // Read under the store's database read lock, so any thread may ask.
    virtual ConfID_t confId() = 0;
    virtual std::optional<QStringList> namespaces() = 0;
    virtual std::optional<QStringList> keys(const QString& ns) = 0;
    virtual std::optional<QVariant> getValue(const QString& ns, const QString& key) = 0;
    virtual std::optional<QByteArray> getJsonValue(const QString& ns, const QString& key) = 0;
    // Every entry, those of one namespace, or one entry; a key without a namespace is refused
    // with 0. Returns the configuration id the read saw.
    virtual ConfID_t getValues(ValueCallback callback, const std::optional<QString>& ns,
                               const std::optional<QString>& key) = 0;
    virtual ConfID_t setValue(const QString& ns, const QString& key, const QVariant& value) = 0;
    virtual ConfID_t setJsonValue(const QString& ns, const QString& key, const QByteArray& json) = 0;
    // All entries the callback fills go into one transaction.
    virtual ConfID_t setValues(FillCallback callback) = 0;

signals:
    void changed(VornPHPX::IConfig::ConfID_t id);
};

} // namespace VornPHPX

#define VornPHPX_IConfig_iid ORRERY_IID_PREFIX "VornPHPX.IConfig/1.1"
Q_DECLARE_INTERFACE(VornPHPX::IConfig, VornPHPX_IConfig_iid)
