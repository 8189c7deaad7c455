#pragma once
// The live feed: the `kite` namespace through which API sessions subscribe, one record per
// inspected request in flight, and the notifications of each request's data sent to the session
// that its Kite token names while that session is subscribed.

#include "data/kite_functions.h"
#include "data/kite_sql.h"
#include "data/kite_storage.h"
#include "data/php_error.h"
#include "data/php_headers.h"
#include "data/php_post_data.h"
#include "data/php_request_id.h"
#include "data/php_response_body.h"
#include "data/php_rinit.h"
#include "data/php_rshutdown.h"
#include "data/php_superglobals.h"

#include "kite_mq_builder.h"

#include <ox_namespace_service.h>
#include <ox_request_feed.h>
#include <ox_session.h>

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSet>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <map>

namespace VornPHPX {
class IApplication;
class ISession;
class IUserManager;
} // namespace VornPHPX

namespace KiteMQ {

class Args;

class Queue : public QObject
{
    Q_OBJECT
public:
    using Reply = std::unique_ptr<QJsonObject>;

    // One inspected request in flight.
    struct Request {
        orrery::data::php::RequestId request_id;
        VornPHPX::Session session; // holds only the id of the session to notify
        orrery::data::php::VornArray superglobals;
        orrery::data::php::VornArray superglobals_changed;
    };

    explicit Queue(Args& args, QObject* parent = nullptr);
    ~Queue() override;

    bool init();
    bool postInit(VornPHPX::IApplication* app);
    void preFinalize(VornPHPX::IApplication* app);
    void finalize();

    // Every method of the namespace with its permission bit, "version" first.
    static VornPHPX::NamespaceMethods methods();

    // The namespace handler; always answers.
    Reply handle_request(const VornPHPX::Session& session, const QString& method, const QJsonObject& request);
    static Reply result_response(const QJsonObject& request, const QJsonValue& result);
    static Reply error_response(const QJsonObject& request, int code, const QString& message,
                                const QJsonValue& data = QJsonValue());

    const Request* find_request(orrery::data::php::RequestId id) const;
    Request* find_request_for_update(orrery::data::php::RequestId id);
    // One notification for an object, one per object element for an array; only to a subscriber.
    // The document is built and made into text on the builder's thread, in the order of the calls.
    // `cost` estimates the bytes of its data until then (the feed's queue is bounded in bytes).
    void notify(const QString& event, const VornPHPX::Session& session, std::function<QJsonValue()> document,
                qint64 cost = 0);
    // Sends every notification asked for so far (the event loop does it otherwise).
    void flush() { m_builder.flush(); }
    const Builder& builder() const { return m_builder; }

    bool subscribed(const QByteArray& sid) const { return m_subscribers.count(sid) > 0; }
    // Whether the subscriber of that id may still read: one that may not is dropped with a warning.
    bool may_read(const QByteArray& sid);
    qsizetype subscriber_count() const { return qsizetype(m_subscribers.size()); }
    qsizetype request_count() const { return m_requests.size(); }
    qsizetype job_id_requests() const { return m_job_ids.size(); }
    qsizetype in_flight() const { return m_in_flight.size(); }
    bool registered() const { return m_service.registered; }

    // The documents of the notifications (kite_mq_notifications.cpp).
    static QJsonValue value_to_json(const orrery::data::php::VVal& value);
    static QJsonObject rinit_document(const orrery::data::php::RInit& data);
    static QJsonObject headers_document(orrery::data::php::RequestId id, const orrery::data::php::VornArray& headers);
    // The body cut at `max_chars`, marked as the history marks it.
    static QJsonObject post_data_document(const orrery::data::php::PostData& data,
                                          qsizetype max_chars = std::numeric_limits<qsizetype>::max());
    static QJsonObject response_body_document(const orrery::data::php::ResponseBody& data,
                                              qsizetype max_chars = std::numeric_limits<qsizetype>::max());
    static QJsonObject error_document(const orrery::data::php::ErrorData& data);
    static QJsonObject superglobals_document(const Request& request);
    static QJsonObject rshutdown_document(const orrery::data::php::RShutdown& data);
    static QJsonObject functions_document(const orrery::data::kite::Functions& data);
    static QJsonArray storage_documents(const orrery::data::kite::Storage& data);
    static QJsonObject sql_queries_document(const orrery::data::kite::SqlQueries& data);

public slots:
    void rinit(orrery::data::php::RequestId id);
    void rinit_data(const orrery::data::php::RInit& data);
    void rshutdown_data(const orrery::data::php::RShutdown& data);
    void rshutdown(orrery::data::php::RequestId id);
    void php_error_data(const orrery::data::php::ErrorData& data);
    void superglobals(const orrery::data::php::Superglobals& data);
    void superglobals_changed(const orrery::data::php::Superglobals& data);
    void request_headers(const orrery::data::php::RequestHeaders& data);
    void post_data(const orrery::data::php::PostData& data);
    void response_headers(const orrery::data::php::ResponseHeaders& data);
    void response_body(const orrery::data::php::ResponseBody& data);
    void job_scheduled_by_php(orrery::data::php::RequestId request_id, qlonglong job_id);
    void kite_functions(const orrery::data::kite::Functions& data);
    void kite_storage(const orrery::data::kite::Storage& data);
    void kite_sql_queries(const orrery::data::kite::SqlQueries& data);
    void sessionDestroyed(VornPHPX::Session sid);

private:
    VornPHPX::NamespaceService m_service;
    // The subscribed sessions by id (compared byte by byte), with their users for the read test.
    std::map<QByteArray, VornPHPX::Session> m_subscribers;
    QHash<orrery::data::php::RequestId, Request> m_requests;
    QHash<orrery::data::php::RequestId, QList<qint64>> m_job_ids;
    // Every request from its start to its end, inspected or not: job ids are kept only for these.
    QSet<orrery::data::php::RequestId> m_in_flight;
    QMetaObject::Connection m_session_connection;
    VornPHPX::RequestFeed m_feed;
    qsizetype m_max_data_chars;
    Builder m_builder;
};

} // namespace KiteMQ
