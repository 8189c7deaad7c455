/*
 * Answers trace status queries from the queue's catalogue once bindDb() has found it connected;
 * until then a query logs an error and gives NoDatabase.
 */
#include "ox_ct_code_tracing.h"

#include "ox_ct_db.h"
#include "ox_ct_queue.h"

#include <VLogger.h>

namespace CT {

CodeTracing::CodeTracing(Queue* queue, QObject* parent) : VornPHPX::ICodeTracing(parent), m_queue(queue) {}

bool CodeTracing::bindDb()
{
    Db* db = m_queue->db();
    if (!db || !db->isConnected()) {
        VLOG(VLogger::Error, "No database connection");
        return false;
    }
    // Assigned only on success, so a failed call leaves an earlier binding in place.
    m_db = db;
    return true;
}

int CodeTracing::traceStatus(unsigned request_id)
{
    if (!m_db) {
        VLOG(VLogger::Error, "No database connection");
        return NoDatabase;
    }
    return m_db->traceStatus(request_id);
}

} // namespace CT
