/*
 * Takes in traces part by part, collects each in a Dump, and passes finished dumps to the
 * catalogue and from there to the processor. A traced request has its metadata in m_requests, its
 * open file in m_dumps and, while its row is on the way, its id in m_cataloguing; trace_stored
 * ends that stage and queues the dump for processing. init builds the parts, postInit opens the
 * intake, preShutdown closes it and finalize takes the parts down. Catalogue answers are emitted
 * again as signals of this class, which Session and CodeTracing receive.
 */
#include "ox_ct_queue.h"

#include "ox_ct_args.h"
#include "ox_ct_cleanup.h"
#include "ox_ct_code_tracing.h"
#include "ox_ct_db.h"
#include "ox_ct_dump.h"
#include "ox_ct_orphans.h"
#include "ox_ct_processor.h"
#include "ox_ct_session.h"

#include <iapplication.h>
#include <icodetracingreal.h>
#include <iconfig.h>
#include <iphpreal.h>
#include <ox_default_json.h>
#include <ox_install_dirs.h>
#include <ox_request_id_holder.h>
#include <ox_refusal_log.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonDocument>

#include <VLogger.h>


namespace CT {

using namespace orrery::data;

namespace {

const QString k_ns = QStringLiteral("codetracing");
const QString k_key = QStringLiteral("functions");

} // namespace

Queue::Queue(const Args& args, QObject* parent)
    : QObject(parent),
      m_args(args),
      m_default_functions_file(VornPHPX::etc_dir() + QStringLiteral("/default_traced_functions.json"))
{
}

Queue::~Queue()
{
    // Open dumps roll back as they go.
    m_dumps.clear();
}

// Stops at the first part that fails and leaves those built before it in place; finalize tests
// each pointer, so it can follow a start that got only part of the way.
bool Queue::init(VornPHPX::IApplication* app, VDb::Handler* handler)
{
    m_config = VornPHPX::find_interface<VornPHPX::IConfig>(app, "IConfig");
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    // The outcome is not asked for: without usable default functions the start goes on, with the
    // reason in the log.
    loadTracedFunctions();

    m_db = std::make_unique<Db>(m_args, this, handler);
    if (!m_db->open())
        return false;
    connect(m_db.get(), &Db::dump_file_deleted, this, &Queue::dump_file_deleted);
    connect(m_db.get(), &Db::trace_stored, this, &Queue::trace_stored);

    m_cleanup = std::make_unique<Cleanup>(m_args, this);
    if (!m_cleanup->start())
        return false;

    // The processed signal reaches the catalogue; the queue re-emits it once the row is committed.
    m_processor = std::make_unique<Processor>(m_args);
    connect(m_processor.get(), &Processor::dump_file_processed, m_db.get(), &Db::dump_file_processed);
    connect(m_db.get(), &Db::trace_processed, this, &Queue::dump_file_processed);
    // Emitted on the processing thread like the processed signal, so Qt queues both to the thread
    // of the Db object. finalize depends on this when it delivers the calls still posted there.
    connect(m_processor.get(), &Processor::dump_file_failed, m_db.get(), &Db::dump_file_failed);
    connect(m_db.get(), &Db::trace_failed, this, &Queue::dump_file_failed);
    if (!m_processor->start())
        return false;
    // The processor already runs and may take the first of these dumps while others are still
    // being queued. The answer of enqueue goes back to pendingDumps: false once 10000 entries are
    // waiting.
    if (!m_db->pendingDumps([this](quint64 id, const QString& filename) {
            return m_processor->enqueue(uint(id), filename);
        }))
        return false;
    // Has to come before postInit connects the intake: until then no dump is being written, so a
    // ".dump.part" file in the folder can only be a leftover, which the search may remove or
    // catalogue.
    if (!catalogueOrphans())
        return false;

    m_session = std::make_unique<Session>(m_args, this);
    if (!m_session->bindDb())
        return false;
    connect(this, &Queue::dump_file_stored, m_session.get(), &Session::dump_file_stored);
    connect(this, &Queue::dump_file_processed, m_session.get(), &Session::dump_file_processed);
    connect(this, &Queue::dump_file_deleted, m_session.get(), &Session::dump_file_deleted);
    connect(this, &Queue::dump_file_failed, m_session.get(), &Session::dump_file_failed);

    m_code_tracing = std::make_unique<CodeTracing>(this);
    if (!m_code_tracing->bindDb())
        return false;
    connect(this, &Queue::dump_file_stored, m_code_tracing.get(), &CodeTracing::dump_file_stored);
    connect(this, &Queue::dump_file_processed, m_code_tracing.get(), &CodeTracing::dump_file_processed);
    connect(this, &Queue::dump_file_deleted, m_code_tracing.get(), &CodeTracing::dump_file_deleted);
    app->registerInterface("ICodeTracing", m_code_tracing.get());
    m_held_ids = std::make_unique<VornPHPX::RequestIdHolder>(
        [this](unsigned int from, unsigned int to) { return highestRequestId(from, to); }, handler->location());
    m_held_ids->join(app);
    return true;
}

bool Queue::postInit(VornPHPX::IApplication* app)
{
    if (m_session && !m_session->postInit(app))
        return false;
    auto* php = VornPHPX::find_interface<VornPHPX::IPhpReal>(app, "IPhpReal");
    if (!php) {
        VLOG(VLogger::Error, "No IPhpReal interface");
        return false;
    }
    // The connections to outside sources are kept in m_feed, so that preShutdown can cut exactly
    // these and leave the signals between the queue's own parts working.
    m_feed << connect(php, &VornPHPX::IPhpReal::rinit_data, this, &Queue::rinit_data)
           << connect(php, &VornPHPX::IPhpReal::rshutdown, this, &Queue::rshutdown);
    auto* real = VornPHPX::find_interface<VornPHPX::ICodeTracingReal>(app, "ICodeTracingReal");
    if (!real) {
        VLOG(VLogger::Error, "No ICodeTracingReal interface");
        return false;
    }
    // The bounds go to the node link before it hands on the first header.
    real->setIntakeLimits(m_args.intakeLimits());
    m_feed << connect(real, &VornPHPX::ICodeTracingReal::header, this, &Queue::codetrace_header)
           << connect(real, &VornPHPX::ICodeTracingReal::data, this, &Queue::codetrace_data)
           << connect(real, &VornPHPX::ICodeTracingReal::add_data, this, &Queue::codetrace_add_data)
           << connect(real, &VornPHPX::ICodeTracingReal::refused, this, &Queue::codetrace_refused);
    return true;
}

// Ends the intake only: results of the processor and answers of the catalogue still arrive. Dumps
// left open stay in m_dumps, get no more chunks, and are rolled back by the destructor.
void Queue::preShutdown(VornPHPX::IApplication* /*app*/)
{
    for (const QMetaObject::Connection& c : std::as_const(m_feed))
        disconnect(c);
    m_feed.clear();
    if (m_session)
        m_session->preShutdown();
}

// The order matters. What others call into goes first: the id holder, whose callback asks m_db,
// and the registered interface. The processor stops while the catalogue is still open to take its
// last results, and the catalogue closes last.
void Queue::finalize(VornPHPX::IApplication* app)
{
    if (m_held_ids) {
        m_held_ids->leave(app);
        m_held_ids.reset();
    }
    if (m_code_tracing) {
        app->unregisterInterface("ICodeTracing", m_code_tracing.get());
        m_code_tracing.reset();
    }
    if (m_session) {
        m_session->finalize();
        m_session.reset();
    }
    if (m_processor) {
        m_processor->stop();
        // What the thread finished before the stop reaches the catalogue, whose writer commits it
        // within the stop's bound: a JSON file written is not thrown away.
        if (m_db)
            QCoreApplication::sendPostedEvents(m_db.get(), QEvent::MetaCall);
        m_processor.reset();
    }
    if (m_cleanup) {
        m_cleanup->stop();
        m_cleanup.reset();
    }
    if (m_db) {
        m_db->close();
        m_db.reset();
    }
    m_config = nullptr;
}

// The pointer stays owned by m_dumps and is valid only until removeDump is called for that id.
Dump* Queue::findDump(quint64 request_id) const
{
    for (const auto& dump : m_dumps)
        if (dump->requestId() == request_id)
            return dump.get();
    return nullptr;
}

// Destroys the dump, so pointers from findDump are dead afterwards. A file still open is rolled
// back, a committed one stays on disk. A caller that has handed the dump to the catalogue must put
// the id in m_cataloguing first, or its place is given up too early.
void Queue::removeDump(quint64 request_id)
{
    // A dump on its way to its row keeps its place until the row's answer.
    if (!m_cataloguing.contains(request_id))
        m_places.remove(request_id);
    for (auto it = m_dumps.begin(); it != m_dumps.end(); ++it) {
        if ((*it)->requestId() == request_id) {
            // codetrace_header admits one dump per id, so the first match is the only one. The
            // return also keeps the loop from advancing an iterator that erase has invalidated.
            m_dumps.erase(it);
            return;
        }
    }
}

// Keeps the metadata that storeDump will need for the row, so it has to arrive before the last
// chunk of the trace. For a repeated id the first metadata stays.
void Queue::rinit_data(const php::RInit& data)
{
    if (data.isNull()) {
        VLOG(VLogger::Error, "Invalid RINIT data received");
        return;
    }
    const quint64 id = quint64(data->request_id.value());
    if (m_requests.contains(id)) {
        VLOG(VLogger::Warning, "PHP request with ID {} already received", data->request_id.value());
        return;
    }
    m_requests.insert(id, RequestMeta::from(data));
    VLOG(VLogger::Debug, "New PHP request with ID {}", data->request_id.value());
}

// A dump still open when its request ends can no longer be completed, so it is dropped before the
// metadata goes. One already handed to the catalogue has left m_dumps and is not touched.
void Queue::rshutdown(php::RequestId request_id)
{
    codetrace_refused(request_id);
    m_requests.remove(quint64(request_id.value()));
}

// Serves both a refusal by the node link and the end of a request. An id without an open dump is
// passed over silently, which is the usual case at the end of a request that was not traced or
// whose trace is complete.
void Queue::codetrace_refused(php::RequestId request_id)
{
    const quint64 id = quint64(request_id.value());
    if (Dump* dump = findDump(id)) {
        VLOG(VLogger::Warning, "Rolling back incomplete Code Trace dump file for the request with ID {}",
             request_id.value());
        dump->rollback();
        removeDump(id);
    }
}

bool Queue::mayTrace(quint64 request_id)
{
    // Rows are keyed by the 32-bit id of the interfaces, in a column that the server engines keep
    // signed: an id beyond either would be stored under another id, or not at all.
    if (qint64(request_id) < 0 || request_id > m_db->maxRequestId()) {
        // Shown as signed: an ID of -1 is held as 18446744073709551615, and the cast, here as in
        // the test above, turns it back into -1.
        VLOG_REFUSED("Code Trace header for the request with ID {} refused: the ID is out of range",
                     qint64(request_id));
        return false;
    }
    // The file of a dump whose row is on its way still has the name that this one would write.
    // A trace already catalogued is found by the row's own transaction, which refuses the dump:
    // the catalogue is not asked here, where an answer could only be waited for.
    if (m_cataloguing.contains(request_id)) {
        VLOG_REFUSED("Code Trace header for the request with ID {} refused: a trace with this ID is stored",
                     request_id);
        return false;
    }
    return true;
}

// Counts traces whose rows are not yet in the catalogue, so that their ids are not taken for free.
// With 40 as the highest row between 1 and 100, and 57 and 230 on their way, the answer is 57,
// since 230 lies outside the range.
unsigned int Queue::highestRequestId(unsigned int from, unsigned int to)
{
    unsigned int highest = m_db->highestRequestId(from, to);
    // Dumps whose rows are on their way (those a stop or a crash left without one among them).
    for (const quint64 id : std::as_const(m_cataloguing))
        if (id >= from && id <= to && id > highest)
            highest = unsigned(id);
    return highest;
}

// Fails only when the stored ids cannot be read, because without them a catalogued dump could be
// taken for an orphan. An orphan that storeTrace turns down does not stop the start.
bool Queue::catalogueOrphans()
{
    const std::optional<QSet<quint64>> catalogued = m_db->requestIds();
    if (!catalogued)
        return false;
    for (const Orphans::Found& orphan : Orphans::find(m_args, *catalogued)) {
        VLOG(VLogger::Warning, "The Code Trace dump file {} has no catalogue row; cataloguing it", orphan.file.part);
        // The mark makes mayTrace refuse a header with this id, whose dump would be written to the
        // same file name, until trace_stored brings the answer.
        if (m_db->storeTrace(orphan.meta, orphan.file))
            m_cataloguing.insert(orphan.meta.request_id);
    }
    return true;
}

void Queue::codetrace_header(const codetrace::Header& data)
{
    const quint64 id = quint64(data->request_id.value());
    if (findDump(id)) {
        // A node may send it as often as it likes: told once per interval, with the count.
        VLOG_REFUSED("Code Trace header for the request with ID {} already received", data->request_id.value());
        return;
    }
    if (!mayTrace(id))
        return;
    auto dump = std::make_unique<Dump>(m_args, id);
    // If the header cannot be written, the dump goes out of scope here and is never listed; later
    // chunks of this id then find no dump and are only logged.
    if (dump->writeHeader(data)) {
        m_dumps.push_back(std::move(dump));
        // The charge is held under the request id for as long as the dump occupies its place:
        // until trace_stored, or until removeDump for a dump that never reaches the catalogue.
        if (data.charge())
            m_places.insert(id, data.charge());
    }
    VLOG(VLogger::Debug, "New Code Trace header for the request with ID {}", data->request_id.value());
}

void Queue::codetrace_data(const codetrace::Data& data)
{
    appendChunk(data, "Code Trace data for the request with ID {}", &Dump::writeData);
}

void Queue::codetrace_add_data(const codetrace::AddData& data)
{
    appendChunk(data, "Code Trace additional data for the request with ID {}", &Dump::writeAddData);
}

// The common path of DATA and ADD DATA chunks; `write` is the Dump method that takes this kind of
// record, and `what` is the matching log text with one placeholder for the id.
template <class Record>
void Queue::appendChunk(const Record& data, const char* what, bool (Dump::*write)(const Record&))
{
    const quint64 id = quint64(data->request_id.value());
    Dump* dump = findDump(id);
    if (!dump) {
        VLOG(VLogger::Warning, "No Code Trace dump for the request with ID {}", data->request_id.value());
        return;
    }
    VLOG(VLogger::Debug, what, data->request_id.value());
    (dump->*write)(data);
    // Completeness, not the result of the write, decides: a chunk refused as out of order changes
    // nothing, so the dump stays open for the right one. storeDump destroys the dump, so the
    // pointer must not be used after it.
    if (dump->isComplete())
        storeDump(id);
}

// Once the dump is found, each way out removes it from m_dumps, and only success leaves its id in
// m_cataloguing. The file is committed before the row is asked for, so a row never names a file
// that is still being written.
bool Queue::storeDump(quint64 request_id)
{
    Dump* dump = findDump(request_id);
    if (!dump) {
        VLOG(VLogger::Error, "No Code Trace dump with the ID {}", request_id);
        return false;
    }
    const auto meta = m_requests.constFind(request_id);
    if (meta == m_requests.cend()) {
        // Its request has ended: nothing will ever catalogue it.
        VLOG(VLogger::Error, "No PHP request with the ID {}", request_id);
        // The dump is not committed yet, so destroying it also removes its file.
        removeDump(request_id);
        return false;
    }
    if (!dump->commit()) {
        removeDump(request_id);
        return false;
    }
    if (!m_db->storeTrace(*meta, *dump)) {
        // A committed dump that no row will ever name does not stay.
        QFile::remove(dump->partPath());
        removeDump(request_id);
        return false;
    }
    // Marked before removeDump, which would otherwise release the place, and after storeTrace has
    // returned. The answer therefore has to reach trace_stored later: one given within the call
    // would leave the id marked for good.
    m_cataloguing.insert(request_id);
    removeDump(request_id);
    return true;
}

// The catalogue's answer for a dump from storeDump or catalogueOrphans. The mark and the place are
// released whatever the answer, so after a refusal mayTrace no longer holds this id back.
void Queue::trace_stored(quint64 rqst_id, QString path, qint64 size, bool stored)
{
    m_cataloguing.remove(rqst_id);
    m_places.remove(rqst_id);
    if (!stored)
        return;
    // Logged before the hand-over: the processor may finish (and log) before enqueue returns.
    VLOG(VLogger::Notice, "Code Trace for the request with ID {} stored", rqst_id);
    emit dump_file_stored(uint(rqst_id), path, size);
    // The result is not needed: a dump that finds the queue full keeps its stored row and is taken
    // up at the next start. The pointer is null once finalize has let the processor go.
    if (m_processor)
        m_processor->enqueue(uint(rqst_id), path);
}

// Fills in the defaults only where no value exists. An empty list is a value too: the text [] is
// two bytes long, so it is kept and not replaced.
void Queue::loadTracedFunctions()
{
    VLOG(VLogger::Info, "Getting traced functions from the configuration");
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return;
    }
    const std::optional<QByteArray> value = m_config->getJsonValue(k_ns, k_key);
    if (!value || value->isEmpty()) {
        VLOG(VLogger::Notice,
             "The codetracing.functions configuration value is missing; resetting to default traced functions");
        loadDefaultFunctions();
    }
}

// False means that no defaults were stored by this call; each cause is logged where it is found.
bool Queue::loadDefaultFunctions()
{
    const QString& name = m_default_functions_file;
    VLOG(VLogger::Info, "Loading default traced functions from {}", name);
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        VLOG(VLogger::Error, "Failed to open default traced functions file {}: {}", name, file.errorString());
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Text that cannot be parsed gives a null document, which is no array either, so this one test
    // covers broken JSON as well as JSON of another kind.
    if (!document.isArray()) {
        VLOG(VLogger::Warning, "Invalid default traced functions json document; expected a json array");
        return false;
    }
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    // Only Failed is an error; any other outcome of the store counts as success.
    if (Orrery::store_default_json(*m_config, k_ns, k_key, document) == Orrery::DefaultJson::Failed) {
        VLOG(VLogger::Error, "Failed to store the default traced functions in the configuration");
        return false;
    }
    // A client may repeat the call as fast as it likes.
    VLOG_RATED(m_loaded_notes, {}, VLogger::Notice, "Loaded default traced functions from {}", name);
    return true;
}

} // namespace CT
