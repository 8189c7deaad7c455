#pragma once
// The measured limit behind the tallies: whatever a path forgets to count, the daemon's memory stays
// bounded. The tallies (what waits for readers, what waits for storage) say who pays; this reads what
// the daemon really holds, every READING_MS, and judges it (MemoryJudge). Past the soft limit the
// transports that registered their input stop reading (the kernel holds their peers back; the
// operator's local socket registers none and is answered throughout) and new data from the nodes is
// refused as a full storage queue refuses it, so that the node sends it again; back under the limit
// they go on. Past the hard limit the holders that registered let go of their largest by tally (a
// connection closed, a request ended and stored as far as it came), the largest of all first, until
// the daemon is back under it. One warning per crossing (the others of a minute counted), and a
// notice when back below.
//
// What is read is the process's resident anonymous memory (/proc/self/statm: resident less what is
// file-backed or shared), which the kernel keeps as counters: a reading costs a few microseconds and
// takes no lock of the allocator's. glibc's own figures (mallinfo2) walk every free block of each
// arena under that arena's lock, milliseconds to seconds on a fragmented heap, during which the main
// thread's allocations wait. What the allocator keeps free reads as held: before anything is let go
// it is asked to give that back (BurstTrim), so what stays past a limit is what the daemon holds.
//
// The daemon makes one MemoryLimit per run on its main thread; transports and plug-ins register
// Input and Holders objects there (main thread), whatever the order.

#include "ox_export.h"
#include "ox_memory_judge.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

class QTimer;

namespace VornPHPX {
class ConfigFile;
}

namespace Orrery {

class RateWarning;

class OX_EXPORT MemoryLimit : public QObject
{
    Q_OBJECT
public:
    using Level = MemoryJudge::Level;

    static constexpr int READING_MS = 100;
    static constexpr int DEFAULT_SOFT_MIB = 2048;
    static constexpr int DEFAULT_HARD_MIB = 3072;
    static constexpr int MIN_MIB = 16;
    static constexpr int MAX_MIB = 1 << 20;
    static constexpr qint64 WARNING_INTERVAL_MS = 60000;
    // Holders let go at most per reading: the rest waits for the next.
    static constexpr int MAX_LET_GO = 256;

    // The daemon's directives "memory_soft_limit" and "memory_hard_limit", in MiB.
    struct OX_EXPORT Settings {
        qint64 soft_bytes = qint64(DEFAULT_SOFT_MIB) << 20;
        qint64 hard_bytes = qint64(DEFAULT_HARD_MIB) << 20;
        // Throws VException for a value that is no integer from MIN_MIB to MAX_MIB, or a hard limit
        // below the soft one.
        void read(const VornPHPX::ConfigFile& config);
        void print(std::ostream& out, const QString& application) const;
    };

    // A transport's input, told on the main thread as the daemon passes its soft limit (stop) and
    // comes back under it: `stop(true)` has it stop reading, `stop(false)` read again. A callback
    // must not destroy an Input. Registered for its life; main thread.
    class OX_EXPORT Input
    {
    public:
        explicit Input(std::function<void(bool stop)> stop);
        ~Input();
        Input(const Input&) = delete;
        Input& operator=(const Input&) = delete;

        // Whether input stops now: a connection made meanwhile starts stopped. Main thread.
        static bool stopped();

    private:
        friend class MemoryLimit;
        std::function<void(bool)> m_stop;
        size_t m_index;
    };

    // Holders that give memory back past the hard limit, the largest by tally first: a plug-in's
    // connections or requests. Called on the main thread; registered for its life.
    class OX_EXPORT Holders
    {
    public:
        Holders();
        virtual ~Holders();
        Holders(const Holders&) = delete;
        Holders& operator=(const Holders&) = delete;

        // What its largest holder holds by its tally now; 0 when none holds anything.
        virtual qint64 largest() = 0;
        // Lets its largest holder go (closed, ended), its log line saying `why`; what it held by its
        // tally, 0 when there was none.
        virtual qint64 let_go_largest(const std::string& why) = 0;
        // The daemon passed a limit or came back under one.
        virtual void level_changed(Level /*level*/) {}

    private:
        size_t m_index;
    };

    // Reads every READING_MS on the main thread from the event loop's start. One per run.
    explicit MemoryLimit(const Settings& settings, QObject* parent = nullptr);
    // Its input goes on and nothing more is refused.
    ~MemoryLimit() override;

    // Any thread: whether new data from peers is refused now (past the soft limit). A refusal is
    // counted and told with the notice of the way back.
    static bool refuses_new_data();
    // Any thread: the level of the last reading.
    static Level level();

    // The resident anonymous memory of the process (`statm`: an open /proc/self/statm), in bytes;
    // -1 when it cannot be read.
    static qint64 read_resident(int statm);

private:
    void take_reading();
    void cross(const MemoryJudge::Verdict& verdict, qint64 bytes);
    void let_go(qint64 bytes, qint64 reading);
    static void tell_inputs(bool stop);

    MemoryJudge m_judge;
    QTimer* m_timer;
    int m_statm = -1;
    std::unique_ptr<RateWarning> m_warnings;
    // The crossing of the soft limit was told as a warning: its way back is a notice.
    bool m_soft_told = false;
    qint64 m_soft_since_ms = 0;
    bool m_told_nothing_held = false;
};

} // namespace Orrery
