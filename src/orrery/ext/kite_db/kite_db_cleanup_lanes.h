#pragma once
// Connections of the request-history cleanup beside its pass's own, each on a thread of its own.
// A pass of a large run splits the requests it deletes into disjoint sets and deletes them on these
// connections at once, each set committed on its own: on a server one connection waits for each
// statement's round trip and for its rows, so that a run deleting one set after another cannot keep
// up with a busy storage.

#include <vdb.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace KiteDB {

class CleanupLanes
{
public:
    // One set's deletion on a lane's connection, inside a transaction of the lane's own.
    using Work = std::function<void(VDb::Connection& connection)>;

    // `lanes` threads, each opening its connection of `handler` at its first set.
    CleanupLanes(VDb::Handler* handler, int lanes);
    ~CleanupLanes();
    CleanupLanes(const CleanupLanes&) = delete;
    CleanupLanes& operator=(const CleanupLanes&) = delete;

    int size() const { return int(m_lanes.size()); }

    // Runs each of `sets` (at most size()) on a lane, each in a transaction of its own, and returns
    // when all have committed. The caller's own transaction must hold no lock that a set may wait
    // for: it waits for the sets, which no server can see. A set that meets a failure of the
    // connection or the server (a deadlock, a lock wait, a lost connection) warns and goes again,
    // up to five runs, until it is done or the lanes stop. Throws the first failure left; false
    // when the lanes had stopped before and ran nothing.
    bool run(const std::vector<Work>& sets);

    // Lanes end the set in progress and give up one that meets a failure from then on: for the
    // stop of the cleanup, before it waits for the pass in progress.
    void stop();

private:
    struct Lane {
        std::thread thread;
        const Work* work = nullptr; // the set to delete; none while idle
        std::exception_ptr failure;
    };

    void serve(Lane& lane);
    // Deletes one set in a transaction, again after each failure of the connection or the server.
    void delete_set(std::optional<VDb::Connection>& connection, const Work& work);
    bool stopping() const;

    VDb::Handler* m_handler;
    std::vector<Lane> m_lanes;
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    std::condition_variable m_ended;
    int m_running = 0;
    bool m_stop = false;
};

} // namespace KiteDB
