/*
 * Implements the IConfig interface over one map that lives and dies with the object. Values and
 * change id sit behind the same mutex, so a reader never sees a half-written batch.
 */
#pragma once
// An in-memory configuration store: values by namespace and key, an id that grows on every change.

#include <iconfig.h>

#include <QMap>
#include <QMutex>
#include <QPair>

namespace TestPlugins {

class MemoryConfig : public VornPHPX::IConfig
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IConfig)
public:
    // A constant, so it needs no lock and is the same in every run.
    QString systemUuid() override { return QStringLiteral("00000000-0000-4000-8000-000000000001"); }
    ConfID_t confId() override;
    std::optional<QStringList> namespaces() override;
    std::optional<QStringList> keys(const QString& ns) override;
    std::optional<QVariant> getValue(const QString& ns, const QString& key) override;
    std::optional<QByteArray> getJsonValue(const QString& ns, const QString& key) override;
    ConfID_t getValues(ValueCallback callback, const std::optional<QString>& ns,
                       const std::optional<QString>& key) override;
    ConfID_t setValue(const QString& ns, const QString& key, const QVariant& value) override;
    ConfID_t setJsonValue(const QString& ns, const QString& key, const QByteArray& json) override;
    ConfID_t setValues(FillCallback callback) override;

private:
    // The two forms of one value, kept side by side; the setter decides which of them it fills.
    struct Entry {
        QVariant value;
        QByteArray json;
    };
    ConfID_t store(const QList<QPair<QPair<QString, QString>, Entry>>& entries);

    mutable QMutex m_mutex;
    QMap<QString, QMap<QString, Entry>> m_values;
    // Stays 0 until the first store; guarded by m_mutex like the map.
    ConfID_t m_id = 0;
};

} // namespace TestPlugins
