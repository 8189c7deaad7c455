#include "kite_db_queue.h"

#include "kite_db_args.h"
#include "kite_db_data_bound.h"
#include "kite_db_php_request.h"

#include "data/php_value_text.h"

#include <iapplication.h>
#include <irequestidholder.h>

#include <QScopeGuard>

#include <VLogger.h>
#include <VTime.h>

namespace KiteDB {

using namespace orrery::data;

Queue::Queue(Args& args, QObject* parent) : QObject(parent), m_args(args) {}

Queue::~Queue()
{
    m_writer.reset();
    m_id_writer.reset();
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

    m_id_writer.reset();
    delete m_php_request;
    m_php_request = new PhpRequest;
    // The first block is reserved in postInit, once every store can say which ids it holds; a node
    // that asks before waits for it.
    if (!m_php_request->read_request_id(m_connection))
        return false;

    m_thread_queue = std::make_unique<Queue>(m_args);
    m_thread_queue->m_on_writer = true;
    VDb::Writer::Options options{QStringLiteral("inspected requests")};
    // A request that the stop leaves unstored is named by its id.
    options.ids = QStringLiteral("request ids");
    m_writer = std::make_unique<VDb::Writer>(handler, options);
    Queue* storage = m_thread_queue.get();
    VDb::Writer::Hooks hooks;
    hooks.setup = [storage](VDb::Connection& connection) { storage->m_connection = connection; };
    hooks.teardown = [storage] { storage->m_connection.reset(); };
    hooks.before_commit = [storage](VDb::Connection&) { storage->finish_batch(); };
    hooks.rolled_back = [storage] { storage->m_batch = {}; };
    m_writer->start(std::move(hooks));
    // Blocks of request ids are written on a connection of their own, never behind the requests
    // being stored.
    try {
        m_blocks = PhpRequest::blocks_handler(*handler);
    } catch (const VException& e) {
        VLOG(VLogger::Error, "Failed to create database connection: {}", e.what());
        return false;
    }
    m_id_writer = PhpRequest::writer(handler, m_blocks, m_php_request);
    m_id_writer->start();
    m_php_request->set_reserver([writer = m_id_writer.get()](uint from, uint end) { return writer->post(from, end); });
    app->registerInterface("IPhpRequest", m_php_request);
    return true;
}

void Queue::post_messages(const Messages& messages)
{
    if (!m_writer) {
        store_messages(messages);
        return;
    }
    // Handles of the records and a copy of the job ids: the collection may go on changing here.
    const QList<qint64> job_ids = m_job_ids.value(messages.request_id);
    m_writer->post(
        [storage = m_thread_queue.get(), messages, job_ids](VDb::Connection&) -> VDb::Writer::Done {
            ++storage->m_batch.items;
            if (!job_ids.isEmpty())
                storage->m_job_ids.insert(messages.request_id, job_ids);
            const auto forget = qScopeGuard([&] { storage->m_job_ids.remove(messages.request_id); });
            storage->store_messages(messages);
            return {};
        },
        VDb::Writer::Lane::Normal, messages.request_id.value());
}

qint64 Queue::dropped() const
{
    return m_writer ? m_writer->dropped() : 0;
}

void Queue::flush()
{
    if (m_writer)
        m_writer->flush();
}

bool Queue::postInit(VornPHPX::IApplication* app)
{
    if (m_php_request &&
        !m_php_request->start(m_connection,
                              VornPHPX::find_interface<VornPHPX::IRequestIdHolder>(app, "IRequestIdHolder")))
        return false;
    if (auto* php = VornPHPX::find_interface<VornPHPX::IPhpReal>(app, "IPhpReal"))
        php->setStorageBound(int64_t(m_args.max_pending_size) << 20);
    // Requests taken wait within the database thread's queue, which then never drops one.
    if (auto* kite = VornPHPX::find_interface<VornPHPX::IKiteReal>(app, "IKiteReal"))
        kite->setStorageItems(std::min<int64_t>(kite->storageItems(), VDb::Writer::Options{}.capacity));
    return m_feed.connect(app, this);
}

void Queue::preFinalize(VornPHPX::IApplication* /*app*/)
{
    m_feed.disconnect();
}

void Queue::finalize(VornPHPX::IApplication* app)
{
    // What is queued is stored before the thread ends.
    if (m_writer) {
        m_writer->stop();
        m_writer.reset();
    }
    m_thread_queue.reset();
    m_id_writer.reset();
    if (m_php_request) {
        app->unregisterInterface("IPhpRequest", m_php_request);
        // A node link still waiting for the first block gets no id.
        m_php_request->close();
        // No id is taken any more (the node link's worker has been joined): the next start goes
        // on with the next id rather than after the whole reserved block.
        // A counter that was never loaded (a failed start) has nothing to write back: a 0 would
        // stand in the table and stop every later start.
        if (m_connection && m_php_request->next_id() != 0)
            write_request_id(m_php_request->next_id());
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
        post_messages(*held);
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
    post_messages(*messages);
    messages->posted = true;
}

void Queue::rshutdown(php::RequestId id)
{
    // A request that ended without its end data (the node gave up on it, or it went quiet or past
    // the request time-out) is stored as far as it came: the node link took all of that.
    if (Messages* messages = find_request(id); messages && !messages->posted) {
        VLOG(VLogger::Debug, "Store messages for request ID {} without its end data", id.value());
        post_messages(*messages);
    }
    drop_request(id);
}

void Queue::request_headers(const php::RequestHeaders& data)
{
    if (Messages* m = find_request(data->request_id))
        m->request_headers = data;
}

namespace {

// The record itself, or a copy whose text is cut at the bound of stored request data.
template <class Record, class Payload = typename Record::payload_type>
Record bounded(const Record& record, QString Payload::*text, const Args& args, const char* what)
{
    if ((*record.*text).size() <= args.maxRequestDataChars())
        return record;
    auto* cut = new Payload;
    cut->request_id = record->request_id;
    cut->content_type = record->content_type;
    cut->content_length = record->content_length;
    cut->*text = DataBound::cut(*record.*text, args.maxRequestDataChars());
    VLOG(VLogger::Info, "{} of the request with ID {} cut to {} MiB", what, record->request_id.value(),
         args.max_request_data_size);
    Record kept(cut);
    kept.hold(record.charge());
    return kept;
}

} // namespace

void Queue::post_data(const php::PostData& data)
{
    if (Messages* m = find_request(data->request_id))
        m->post_data = bounded(data, &php::detail::PostData::data, m_args, "Posted data");
}

void Queue::superglobals(const php::Superglobals& data)
{
    if (Messages* m = find_request(data->request_id)) {
        m->superglobals = data->variables;
        m->charges.append(data.charge());
    } else
        VLOG(VLogger::Debug, "Received PHP superglobals with request ID {}, but we have not seen RINIT",
             data->request_id.value());
}

void Queue::superglobals_changed(const php::Superglobals& data)
{
    if (Messages* m = find_request(data->request_id)) {
        m->superglobals_changed = data->variables;
        m->charges.append(data.charge());
    } else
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
        m->response_body = bounded(data, &php::detail::ResponseBody::body, m_args, "Response body");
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

void Queue::write_request_id(uint value)
{
    const VTime::Timestamp start = VTime::monotonicClock();
    try {
        VDb::Query query(m_connection);
        // It sets the value outright: run again on a session that was lost meanwhile, rather than
        // leave the next start to skip the rest of the block.
        query.prepare_named_query("store-request-id")
            .bind(QStringLiteral(":request_id"), value)
            .exec(VDb::ExecPolicy::RunTwiceSafe);
    } catch (const VException& e) {
        // Nothing is lost: the stored value is the end of the ids reserved, where the next start
        // goes on.
        VLOG(VLogger::Warning, "Failed to store next request ID value: {}; the next start goes on after the IDs reserved",
             e.what());
        return;
    }
    if (m_blocks) {
        try {
            VDb::Connection blocks = m_blocks->connection(QString());
            PhpRequest::write_block_end(blocks, value, value);
        } catch (const VException& e) {
            // The blocks' end stands, written against the value before: the next start goes on
            // with the value just written.
            VLOG(VLogger::Warning, "Failed to store next request ID value: {}", e.what());
        }
    }
    if (VLogger::admits(VLogger::Debug))
        VLOG(VLogger::Debug, "Storing next request ID value took {:.3f} ms",
             to_msec(VTime::monotonicClock() - start));
}

} // namespace KiteDB
