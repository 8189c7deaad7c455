#pragma once
// The heart of code tracing, on the main thread: it follows every request from its start to its end,
// writes the dump of a traced request as its parts arrive, has the catalogue store a complete dump
// and the processing thread turn it into JSON, and announces both. It also builds and owns the
// plug-in's other objects and keeps the traced-function list in the configuration store.

#include "ox_ct_request_meta.h"

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/php_request_id.h"
#include "data/php_rinit.h"

#include <ox_rate_warning.h>

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSet>

#include <memory>
#include <vector>

namespace VDb {
class Handler;
}
namespace VornPHPX {
class IApplication;
class RequestIdHolder;
class IConfig;
} // namespace VornPHPX

namespace CT {

class Args;
class Cleanup;
class CodeTracing;
class Db;
class Dump;
class Processor;
class Session;

class Queue : public QObject
{
    Q_OBJECT
public:
    explicit Queue(const Args& args, QObject* parent = nullptr);
    ~Queue() override;

    // Builds the catalogue, the cleanup (its first run now), the processing thread (re-queuing the
    // dumps stored but not processed, and cataloguing those left without a row), the `ct`
    // namespace and the "ICodeTracing" interface; false at the first failure, what was built stays
    // for finalize.
    bool init(VornPHPX::IApplication* app, VDb::Handler* handler);
    // Connects to the node link's feeds; false when one is missing.
    bool postInit(VornPHPX::IApplication* app);
    void preShutdown(VornPHPX::IApplication* app);
    void finalize(VornPHPX::IApplication* app);

    // Commits the complete dump of the request and hands it to the catalogue; false when it was
    // dropped instead.
    bool storeDump(quint64 request_id);
    // Drops the request's open dump, rolling it back.
    void removeDump(quint64 request_id);

    void loadTracedFunctions();
    bool loadDefaultFunctions();
    // "default_traced_functions.json" in the etc directory, unless set otherwise.
    void setDefaultFunctionsFile(const QString& file) { m_default_functions_file = file; }

    const Args& args() const { return m_args; }
    Db* db() const { return m_db.get(); }
    Processor* processor() const { return m_processor.get(); }
    Cleanup* cleanup() const { return m_cleanup.get(); }
    Session* session() const { return m_session.get(); }
    // What is in flight: requests seen starting, dumps open, dumps waiting for their row.
    qsizetype requestCount() const { return m_requests.size(); }
    qsizetype openDumpCount() const { return qsizetype(m_dumps.size()); }
    qsizetype cataloguingCount() const { return m_cataloguing.size(); }

signals:
    void dump_file_stored(uint rqst_id, QString path, qint64 size);
    void dump_file_processed(uint rqst_id, QString path, qint64 size);
    void dump_file_deleted(uint rqst_id);
    void dump_file_failed(uint rqst_id);

public slots:
    void rinit_data(const orrery::data::php::RInit& data);
    void rshutdown(orrery::data::php::RequestId request_id);
    void codetrace_header(const orrery::data::codetrace::Header& data);
    void codetrace_data(const orrery::data::codetrace::Data& data);
    void codetrace_add_data(const orrery::data::codetrace::AddData& data);
    // The node link refused part of the request's dump: it can no longer complete.
    void codetrace_refused(orrery::data::php::RequestId request_id);

private slots:
    // The catalogue's answer for a dump handed to it.
    void trace_stored(quint64 rqst_id, QString path, qint64 size, bool stored);

private:
    Dump* findDump(quint64 request_id) const;
    // Appends a DATA or ADD DATA chunk to its request's dump; a dump it completes is stored.
    template <class Record>
    void appendChunk(const Record& data, const char* what, bool (Dump::*write)(const Record&));
    // Whether a new dump may be written for the request id; logs why not.
    bool mayTrace(quint64 request_id);
    // Catalogues the dumps that a stop or a crash left without their row; false when the catalogue
    // cannot list its rows.
    bool catalogueOrphans();
    // The highest request id in from..to of the catalogue's rows and of the dumps whose rows are on
    // their way; 0 for none. Throws VException.
    unsigned int highestRequestId(unsigned int from, unsigned int to);

    const Args& m_args;
    VornPHPX::IConfig* m_config = nullptr;
    std::unique_ptr<Db> m_db;
    std::unique_ptr<Cleanup> m_cleanup;
    std::unique_ptr<Processor> m_processor;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<CodeTracing> m_code_tracing;
    // What the catalogue holds, for whatever hands out request ids.
    std::unique_ptr<VornPHPX::RequestIdHolder> m_held_ids;
    QHash<quint64, RequestMeta> m_requests;
    std::vector<std::unique_ptr<Dump>> m_dumps;
    // Dumps committed whose catalogue row is not committed yet: their ids are taken.
    QSet<quint64> m_cataloguing;
    // The node link's place of each dump taken, open or waiting for its row: let go when the row
    // is committed or the dump dropped, so that the node link takes no more than the catalogue's
    // queue keeps.
    QHash<quint64, std::shared_ptr<const void>> m_places;
    QList<QMetaObject::Connection> m_feed;
    QString m_default_functions_file;
    Orrery::RateWarning m_loaded_notes{"Loaded default traced functions", Orrery::RateWarning::DEFAULT_INTERVAL_MS,
                                       VLogger::Notice};
};

} // namespace CT
