#pragma once
// A thread of its own for a component's retention passes. A pass deletes what is due in one
// transaction on the thread's connection, so that the owner's thread (the main thread) never waits
// for a deletion, and one component's long pass never delays another component's.

#include "vdb_export.h"
#include "vdbconnection.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace VDb {

class Handler;
class Writer;

class VDB_EXPORT RetentionThread : public QObject
{
    Q_OBJECT

public:
    struct Outcome {
        bool more = false; // more is due at once
        // Runs on the owner's thread once the pass is committed (files of deleted rows, signals).
        std::function<void()> committed;
    };
    // One pass inside the thread's transaction: none when it failed (the transaction is then rolled
    // back). A thrown exception counts as a failure.
    using Pass = std::function<std::optional<Outcome>(Connection& connection)>;
    // After each posted pass on the owner's thread: whether more is due, none when it failed.
    using Ended = std::function<void(std::optional<bool> more)>;

    // `what` names the work in log lines and the thread in top ("cleanup of request history").
    RetentionThread(Handler* handler, const QString& what, Pass pass, Ended ended, QObject* parent = nullptr);
    ~RetentionThread() override;

    // `committed` runs on the thread after each pass's commit, `rolled_back` after a pass was rolled
    // back (failed, or to go again): what a pass keeps in memory for the next holds, or is undone.
    void start(std::function<void()> committed = {}, std::function<void()> rolled_back = {});
    // Ends the thread after the pass in progress; outcomes not yet delivered are dropped.
    void stop();

    // Posts a pass, which ends in `ended`; false when the thread is not running.
    bool post();
    // Runs a pass and waits for it, without `ended`: for a component's start, before its event loop
    // serves anyone, and for tests.
    std::optional<bool> run();

    // Passes posted and not yet ended.
    int pending() const { return m_pending; }

    // The line of a failure that a pass caught: one of the connection or the server (Retryable:
    // a lost connection, a deadlock, a lock wait), after which the pass runs again as a whole and
    // loses nothing, is a warning that says so; any other is an error.
    static void log_failure(std::string_view what, const std::exception& e);

private:
    bool post(bool notify);
    void end(std::optional<bool> more, bool notify);

    QString m_what;
    Pass m_pass;
    Ended m_ended;
    std::unique_ptr<Writer> m_writer;
    int m_pending = 0;
    std::optional<bool> m_last;
};

} // namespace VDb
