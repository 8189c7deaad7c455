#pragma once
// The `ct` JSON-RPC namespace: whether a request has a trace, the newest traces, one processed
// trace, deletions, the default traced functions, and notifications of stored, processed and
// deleted traces to subscribed sessions that may still read.

#include <ox_namespace_service.h>
#include <ox_session.h>
#include <vdb.h>

#include <QHash>
#include <QJsonObject>
#include <QObject>

#include <memory>
#include <optional>
#include <span>

namespace CT {

class Args;
class Queue;

class Session : public QObject
{
    Q_OBJECT
public:
    using Reply = std::unique_ptr<QJsonObject>;

    Session(const Args& args, Queue* queue, QObject* parent = nullptr);
    // A reader of the catalogue on the read thread's connection, registered nowhere.
    Session(const Args& args, VDb::Connection connection);
    ~Session() override;

    // Takes its own handle on the connected catalogue's connection; false after logging otherwise.
    bool bindDb();
    // Registers the namespace with the session manager; false when an interface is missing.
    bool postInit(VornPHPX::IApplication* app);
    void preShutdown();
    void finalize();
    // From now on the reading methods are answered from a thread with a connection of its own.
    void startReader();

    // One call of the namespace, as the session manager hands it over.
    Reply dispatch(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    qsizetype subscriberCount() const { return m_subscribers.size(); }
    // The namespace's methods and the permission bit of each.
    static VornPHPX::NamespaceMethods methods();

public slots:
    void session_destroyed(VornPHPX::Session sid);
    void dump_file_stored(uint rqst_id, QString path, qint64 size);
    void dump_file_processed(uint rqst_id, QString path, qint64 size);
    void dump_file_deleted(uint rqst_id);
    void dump_file_failed(uint rqst_id);

private:
    using Handler = Reply (Session::*)(const VornPHPX::Session&, const QJsonObject&);
    struct Entry {
        const char* name;
        unsigned bit; // 0: none
        Handler handler;
    };
    static std::span<const Entry> entries();

    Reply version(const VornPHPX::Session& session, const QJsonObject& request);
    Reply subscribe(const VornPHPX::Session& session, const QJsonObject& request);
    Reply unsubscribe(const VornPHPX::Session& session, const QJsonObject& request);
    Reply loadDefaultFunctions(const VornPHPX::Session& session, const QJsonObject& request);
    Reply hasTrace(const VornPHPX::Session& session, const QJsonObject& request);
    Reply getTraces(const VornPHPX::Session& session, const QJsonObject& request);
    Reply getTrace(const VornPHPX::Session& session, const QJsonObject& request);
    Reply deleteTrace(const VornPHPX::Session& session, const QJsonObject& request);

    // The checks of "params" and its "request_id" shared by has_trace, get_trace and delete_trace;
    // the value, or the error reply in `error`.
    std::optional<QJsonValue> requestIdParam(const QJsonObject& request, const char* missing, Reply* error) const;
    // The request id of has_trace and get_trace; none, with the error reply in `refusal`, when
    // "params" or its "request_id" is refused.
    std::optional<uint> requestIdOf(const QJsonObject& request, Reply* refusal) const;
    // A request id read from a JSON number (7.9 is 7); none for anything outside 0 .. 4294967295.
    static std::optional<uint> requestId(const QJsonValue& value, bool integral);
    // The members of a trace object from a catalogue row (columns named as the statements name them).
    static QJsonObject traceObject(const QSqlQuery& row, bool withStatus);
    // Sends the notification to every subscriber that may still read; the others are dropped.
    void notify(const QJsonObject& notification);

    static Reply result(const QJsonObject& request, const QJsonValue& value);
    static Reply error(const QJsonObject& request, int code, const char* message);

    const Args& m_args;
    Queue* m_queue;
    VDb::Connection m_connection;
    VornPHPX::NamespaceService m_service;
    // Subscribers by session id: one entry per session however often it subscribed.
    QHash<QByteArray, VornPHPX::Session> m_subscribers;
    // Last: it goes first, with the answers that it has not delivered.
    std::unique_ptr<VDb::Reader> m_reader;
};

} // namespace CT
