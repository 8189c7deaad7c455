#pragma once
// A step of a start that writes to the database (seed rows, a default it writes, its first id
// block): run again as a whole when the database loses it, so that a start whose sessions end
// meanwhile still starts whole. A step looks for what it writes before writing it, so that a run
// whose commit was kept before its loss was seen writes nothing twice. The server may still be
// running the lost session's commit when the next run looks: that run's insert then waits for it
// and meets the row as a duplicate key, and one run more finds it.

#include "vdb_export.h"
#include "vdbexception.h"

#include <QtGlobal>

#include <exception>

namespace VDb {

class VDB_EXPORT StartStep
{
public:
    // Runs of a step before the start gives up on a database that keeps losing it.
    static constexpr int Runs = 10;

    // `what` names the step in the warning of each run again ("Failed to create the default queue").
    explicit StartStep(const char* what) : m_what(what) {}

    // Runs `step`, and again while it fails for a reason of the connection's: a Retryable failure,
    // or a failure of the component's own that it made of one that this thread's connections met
    // during the run, or a duplicate key after such a lost run. Any other failure, and the last, is
    // thrown.
    template <typename Step> auto run(Step&& step) -> decltype(step())
    {
        const quint64 first = retryable_failures();
        bool lost = false;
        for (int run = 1;; ++run) {
            const quint64 before = retryable_failures();
            try {
                return step();
            } catch (const Retryable& e) {
                if (!again(run, e))
                    throw;
                lost = true;
            } catch (const Exception& e) {
                lost = lost || retryable_failures() != first;
                if (!lost || !is_duplicate_key(e) || !again(run, e))
                    throw;
            } catch (const std::exception& e) {
                if (retryable_failures() == before || !again(run, e))
                    throw;
                lost = true;
            }
        }
    }

private:
    static quint64 retryable_failures();
    static bool is_duplicate_key(const Exception& e);
    // Whether run `run`, which failed with `e`, is followed by another: then with a warning.
    bool again(int run, const std::exception& e) const;

    const char* m_what;
};

} // namespace VDb
