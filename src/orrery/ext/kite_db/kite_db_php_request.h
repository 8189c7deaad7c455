#pragma once
// The daemon-wide PHP request ids, registered as "IPhpRequest". The node link's worker thread takes
// ids; the main thread persists the next one.

#include <iphprequest.h>

#include <QMutex>

namespace VDb {
class Connection;
}

namespace KiteDB {

class PhpRequest : public VornPHPX::IPhpRequest
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IPhpRequest)
public:
    using VornPHPX::IPhpRequest::IPhpRequest;

    // The id the database held as the next one; the counter moves on (after 2147483647 to 1).
    unsigned int nextRequestId() override;

    // Reads the next id before the object is registered. After a crash the stored value may lag
    // behind the ids handed out: it then resumes after the newest stored request, so that no new
    // request takes a stored request's id.
    bool load_request_id(VDb::Connection& connection);

    // The value to persist now; the next id taken afterwards asks for another store.
    unsigned int take_store_value();
    unsigned int next_id() const;

signals:
    // A store is wanted; raised once until the value is taken, so a flood of ids costs one write
    // per turn of the main thread's event loop rather than one per id.
    void storeRequestId(uint requestId);

private:
    mutable QMutex m_mutex;
    int m_next_id = 0;
    bool m_store_pending = false;
};

} // namespace KiteDB
