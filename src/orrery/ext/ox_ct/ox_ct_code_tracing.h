#pragma once
// The "ICodeTracing" interface of code tracing: a request's trace status from the catalogue, and
// the queue's stored, processed and deleted signals with the request id alone.

#include <icodetracing.h>

namespace CT {

class Db;
class Queue;

class CodeTracing : public VornPHPX::ICodeTracing
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ICodeTracing)
public:
    explicit CodeTracing(Queue* queue, QObject* parent = nullptr);

    // Takes the queue's catalogue when it is connected; false after logging otherwise.
    bool bindDb();
    int traceStatus(unsigned request_id) override;

private:
    Queue* m_queue;
    Db* m_db = nullptr;
};

} // namespace CT
