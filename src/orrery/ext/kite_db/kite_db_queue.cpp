#include "kite_db_queue.h"

#include "kite_db_args.h"
#include "kite_db_php_request.h"

#include "data/php_value_text.h"

#include <iapplication.h>

#include <VLogger.h>
#include <VTime.h>

namespace KiteDB {

using namespace orrery::data;

Queue::Queue(Args& args, QObject* parent) : QObject(parent), m_args(args) {}

Queue::~Queue()
{
    delete m_php_request;
}

bool Queue::init(VornPHPX::IApplication* app, VDb::Handler* handler)
{
    try {
        m_connection = handler->connection(QString());
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to create database connection: {}", e.what());
        return false;
    }

    delete m_php_request;
    m_php_request = new PhpRequest;
    connect(m_php_request, &PhpRequest::storeRequestId, this, &Queue::storeRequestId);
    if (!m_php_request->load_request_id(m_connection))
        return false;
    m_written_id = m_php_request->next_id();
    app->registerInterface("IPhpRequest", m_php_request);
    return true;
}

bool Queue::postInit(VornPHPX::IApplication* app)
{
    return m_feed.connect(app, this);
}

void Queue::preFinalize(VornPHPX::IApplication* /*app*/)
{
    m_feed.disconnect();
}

void Queue::finalize(VornPHPX::IApplication* app)
{
    if (m_php_request) {
        app->unregisterInterface("IPhpRequest", m_php_request);
        // No id is taken any more (the node link's worker has been joined): the database gets
        // the last next id even when its store was still queued.
        const uint last = m_php_request->take_store_value();
        if (m_connection && m_written_id != last)
            write_request_id(last);
        delete m_php_request;
        m_php_request = nullptr;
    }
    m_connection.reset();
    if (!m_job_ids.isEmpty())
        VLOG(VLogger::Warning, "Job IDs buffer is not empty ({})", m_job_ids.size());
}

Queue::Messages* Queue::find_request(php::RequestId id)
{
    const auto it = m_requests.find(id);
    return it == m_requests.end() ? nullptr : &it.value();
}

void Queue::drop_request(php::RequestId id)
{
    m_job_ids.remove(id);
    m_requests.remove(id);
}

QString Queue::value_to_string(const php::VVal& value)
{
    return php::value_text(value);
}

quint64 Queue::to_usec(const VTime::Timestamp& time)
{
    const qint64 usec = qint64(time.sec) * 1000000 + time.nsec / 1000 + (time.nsec % 1000 >= 500 ? 1 : 0);
    return quint64(usec);
}

double Queue::to_msec(const VTime::Duration& duration)
{
    return double(duration.sec) * 1000.0 + double(duration.nsec) / 1000000.0;
}

void Queue::rinit_data(const php::RInit& data)
{
    if (data.isNull()) {
        VLOG(VLogger::Error, "Received invalid RINIT data");
        return;
    }
    const php::RequestId id = data->request_id;
    if (!data->kite_token) {
        VLOG(VLogger::Debug, "Ignoring request with ID {} without Kite token", id.value());
        return;
    }
    if (Messages* held = find_request(id)) {
        VLOG(VLogger::Warning, "Received RINIT with request ID {}, but we have already seen this request", id.value());
        store_messages(*held);
        drop_request(id);
    }
    VLOG(VLogger::Debug, "Start collecting messages for request ID {}", id.value());
    Messages messages;
    messages.request_id = id;
    messages.rinit = data;
    m_requests.insert(id, std::move(messages));
}

void Queue::rshutdown_data(const php::RShutdown& data)
{
    if (data.isNull()) {
        VLOG(VLogger::Error, "Received invalid RSHUTDOWN data");
        return;
    }
    Messages* messages = find_request(data->request_id);
    if (!messages) {
        VLOG(VLogger::Debug, "Received RSHUTDOWN with request ID {}, but we have not seen RINIT",
             data->request_id.value());
        return;
    }
    messages->rshutdown = data;
    VLOG(VLogger::Debug, "Store messages for request ID {}", data->request_id.value());
    store_messages(*messages);
}

void Queue::rshutdown(php::RequestId id)
{
    drop_request(id);
}

void Queue::request_headers(const php::RequestHeaders& data)
{
    if (Messages* m = find_request(data->request_id))
        m->request_headers = data;
}

void Queue::post_data(const php::PostData& data)
{
    if (Messages* m = find_request(data->request_id))
        m->post_data = data;
}

void Queue::superglobals(const php::Superglobals& data)
{
    if (Messages* m = find_request(data->request_id))
        m->superglobals = data->variables;
    else
        VLOG(VLogger::Debug, "Received PHP superglobals with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::superglobals_changed(const php::Superglobals& data)
{
    if (Messages* m = find_request(data->request_id))
        m->superglobals_changed = data->variables;
    else
        VLOG(VLogger::Debug, "Received PHP superglobals with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::response_headers(const php::ResponseHeaders& data)
{
    if (Messages* m = find_request(data->request_id))
        m->response_headers = data;
    else
        VLOG(VLogger::Debug, "Received PHP response headers with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::response_body(const php::ResponseBody& data)
{
    if (Messages* m = find_request(data->request_id))
        m->response_body = data;
    else
        VLOG(VLogger::Debug, "Received PHP response body with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::php_error_data(const php::ErrorData& data)
{
    if (Messages* m = find_request(data->request_id))
        m->errors.append(data);
}

void Queue::kite_functions(const kite::Functions& data)
{
    if (Messages* m = find_request(data->request_id))
        m->functions = data;
    else
        VLOG(VLogger::Debug, "Received Kite functions with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::kite_storage(const kite::Storage& data)
{
    if (Messages* m = find_request(data->request_id))
        m->storage.append(data);
    else
        VLOG(VLogger::Debug, "Received Kite storage data with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::kite_sql_queries(const kite::SqlQueries& data)
{
    if (Messages* m = find_request(data->request_id))
        m->sql_queries = data;
    else
        VLOG(VLogger::Debug, "Received Kite SQL queries with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::job_scheduled_by_php(php::RequestId request_id, qlonglong job_id)
{
    VLOG(VLogger::Debug, "Job scheduled by PHP; request ID: {}, job ID: {}", request_id.value(), job_id);
    // Only a request being collected can store its jobs. An id for any other request (not
    // inspected, or already ended) would stay until the daemon stops, since no end follows.
    if (!m_requests.contains(request_id))
        return;
    m_job_ids[request_id].append(job_id);
}

void Queue::storeRequestId(uint requestId)
{
    // Stores may have been coalesced: the counter's current value is the newest.
    write_request_id(m_php_request ? m_php_request->take_store_value() : requestId);
}

void Queue::write_request_id(uint value)
{
    const VTime::Timestamp start = VTime::monotonicClock();
    try {
        VDb::Query query(m_connection);
        query.prepare_named_query("store-request-id").bind(QStringLiteral(":request_id"), value).exec();
        m_written_id = value;
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to store next request ID value: {}", e.what());
        return;
    }
    if (VLogger::admits(VLogger::Debug))
        VLOG(VLogger::Debug, "Storing next request ID value took {:.3f} ms",
             to_msec(VTime::monotonicClock() - start));
}

} // namespace KiteDB
