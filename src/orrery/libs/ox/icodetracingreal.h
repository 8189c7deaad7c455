#pragma once
// Feed of code-trace data from the node link, registered as "ICodeTracingReal".

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/php_request_id.h"
#include "ox_export.h"
#include "ox_version.h"

#include <QMutex>
#include <QObject>

#include <cstdint>

namespace VornPHPX {

// What the node link takes from the nodes for code tracing: dumps open at once (in total, per node
// name and per peer address), the size a header may declare, the bytes handed on but not yet written,
// how long an open dump may go without a chunk and how long it may stay open at all. Past a bound
// the node gets the protocol's refusal.
struct CodeTraceIntakeLimits {
    int max_open_dumps = 1000;
    int max_open_dumps_per_node = 200;
    int max_open_dumps_per_address = 100;
    int64_t max_dump_size = int64_t(1024) << 20;
    int64_t max_pending_size = int64_t(256) << 20;
    int idle_timeout_sec = 60;
    int life_timeout_sec = 300;
    // Dumps taken whose catalogue row is not committed yet: past it a header is refused, so that the
    // catalogue's queue (50,000 jobs, the rest for the updates of processed dumps, at most 10,000
    // waiting) never drops a dump that was taken.
    int64_t max_cataloguing = 40000;
};

class OX_EXPORT ICodeTracingReal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Set by the consumer of the feed before the nodes are heard; read by the node link's worker.
    void setIntakeLimits(const CodeTraceIntakeLimits& limits)
    {
        QMutexLocker lock(&m_limitsLock);
        m_limits = limits;
    }
    CodeTraceIntakeLimits intakeLimits() const
    {
        QMutexLocker lock(&m_limitsLock);
        return m_limits;
    }

signals:
    void requested(orrery::data::php::RequestId id);
    void header(const orrery::data::codetrace::Header& data);
    void data(const orrery::data::codetrace::Data& data);
    void add_data(const orrery::data::codetrace::AddData& data);
    // The node link refused a part of the request's dump (bytes past its declared sizes or its
    // bounds, no chunk for too long): the dump cannot complete and is rolled back.
    void refused(orrery::data::php::RequestId id);

private:
    mutable QMutex m_limitsLock;
    CodeTraceIntakeLimits m_limits;
};

} // namespace VornPHPX

#define VornPHPX_ICodeTracingReal_iid ORRERY_IID_PREFIX "VornPHPX.ICodeTracingReal/2.2"
Q_DECLARE_INTERFACE(VornPHPX::ICodeTracingReal, VornPHPX_ICodeTracingReal_iid)
