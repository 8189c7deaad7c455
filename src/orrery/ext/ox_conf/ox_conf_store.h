#pragma once
// The configuration store behind "IConfig": values by namespace and key in the configuration
// database, the system UUID and the configuration id. Used from the main thread and from the node
// link's worker; each thread works on its own pooled connection.

#include <iconfig.h>

#include <QDataStream>
#include <QMutex>

#include <atomic>
#include <functional>

namespace VDb {
class Connection;
class Handler;
} // namespace VDb

namespace Conf {

class ConfigImpl : public VornPHPX::IConfig
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IConfig)
public:
    // Fills one more entry and answers > 0, answers 0 at the end, or < 0 to abandon the batch.
    using EntryProducer = std::function<int(QString& ns, QString& key, QVariant& value, QByteArray& json)>;

    // Stored values are written with one fixed stream version, so that a newer Qt reads them alike.
    static constexpr QDataStream::Version k_stream_version = QDataStream::Qt_6_0;

    explicit ConfigImpl(VDb::Handler* handler);
    ~ConfigImpl() override;

    // Reads (or on first use creates) the system UUID and reads the configuration id.
    bool load();
    // The daemon's start is over: from here on a read or write that the database loses fails at
    // once; during the start it runs again (VDb::StartStep), so that the defaults the plug-ins
    // write at their start are written whatever becomes of the store's sessions meanwhile.
    void started() { m_starting = false; }

    QString systemUuid() override;
    ConfID_t confId() override;
    std::optional<QStringList> namespaces() override;
    std::optional<QStringList> keys(const QString& ns) override;
    std::optional<QVariant> getValue(const QString& ns, const QString& key) override;
    std::optional<QByteArray> getJsonValue(const QString& ns, const QString& key) override;
    ConfID_t getValues(ValueCallback callback, const std::optional<QString>& ns,
                       const std::optional<QString>& key) override;
    // getValues with failure told apart from the id 0 of a store that was never written: no value
    // when the read failed.
    std::optional<ConfID_t> readValues(ValueCallback callback, const std::optional<QString>& ns,
                                       const std::optional<QString>& key);
    ConfID_t setValue(const QString& ns, const QString& key, const QVariant& value) override;
    ConfID_t setJsonValue(const QString& ns, const QString& key, const QByteArray& json) override;
    ConfID_t setValues(FillCallback callback) override;
    // The batch with a producer that can also report an error, which rolls the batch back.
    ConfID_t setValues(const EntryProducer& producer);

    static QByteArray serialize(const QVariant& value);
    static QVariant deserialize(const QByteArray& bytes);
    // The id that follows `id`; 0 is never produced.
    static ConfID_t following(ConfID_t id) { return id == 0xFFFFFFFFu ? 1 : id + 1; }

private:
    qint64 namespaceId(const VDb::Connection& connection, const QString& ns);
    void storeValue(const VDb::Connection& connection, const QString& ns, const QString& key, const QVariant& value,
                    const QByteArray& json);
    ConfID_t nextConfId(const VDb::Connection& connection);
    // Runs `read` on this thread's connection under the handler's read lock; false when the
    // connection cannot be opened or a statement fails (both logged).
    bool readLocked(const std::function<void(const VDb::Connection&)>& read);
    // The first column of the named statement's row for the namespace and key; none, with a
    // warning, when there is no such row.
    std::optional<QVariant> readValue(const char* statement, const QString& ns, const QString& key);
    // Runs `write` in one transaction under the writers' mutex and the handler's write lock, then
    // takes the next configuration id with it and emits changed. 0 when the connection cannot be
    // opened, `write` abandons the batch (false: rolled back) or a statement fails (`failure` logged).
    // `repeatable`: `write` may run again as a whole, which it then does at the start.
    ConfID_t writeLocked(const char* failure, const std::function<bool(const VDb::Connection&)>& write,
                         bool repeatable);

    VDb::Handler* m_handler;
    QString m_system_uuid;
    std::atomic<ConfID_t> m_conf_id{0};
    std::atomic<bool> m_starting{true};
    // Writers are serialised here as well: on the server databases the handler's lock does nothing,
    // and two writers must never derive the same next id.
    QMutex m_write_mutex;
};

} // namespace Conf
