#pragma once
// The bound on what a connection's reader has not taken yet (the bytes that wait in the daemon and
// in the socket for it), one per transport: a reader that stops reading must not make the daemon
// grow. The bound is on what waits: a notification goes out while it fits, or (one larger than the
// bound by itself) while next to nothing waits; else it is dropped and counted, and one warning per
// interval tells how many the transport dropped since the last, also when no later drop comes (at
// the next interval, at the stop). A notification larger than the bound is held apart: what follows
// it is judged by what waits besides it. A reply is never dropped: a reader that does not read its
// replies is closed, with a warning. What waits for all readers together has a bound too, four
// times the largest transport's (256 MiB at the defaults): past it the reader that holds the most is
// let go (closed) first. What a connection's batches hold (its messages held, a batch being parsed or
// answered, one being freed) and what its transport has read and not handed on yet count there too,
// beside what waits for it, though not against its transport's bound. Readers that have not logged
// in share a quarter of that bound (64 MiB at the defaults): past it the one of them that holds the
// most is let go first. What waits for readers over the whole process (every connection of every
// transport, their batches, the live feed's queue) is tallied: once it falls back near nothing after
// a burst, the memory of the burst goes back to the system.

#include "isession.h"
#include "ox_export.h"

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

class QObject;

class QTimer;

namespace VornPHPX {

class ConfigFile;

class OX_EXPORT OutputBound
{
public:
    static constexpr int DEFAULT_MIB = 64;
    static constexpr int MIN_MIB = 1;
    static constexpr int MAX_MIB = 4096;
    static constexpr qint64 WARNING_INTERVAL_MS = 60000;
    // A notification larger than the bound goes to a reader with no more than this waiting.
    static constexpr qint64 IDLE_BYTES = qint64(1) << 20;

    // The directive "<section>.max_unsent_size", in MiB.
    struct Settings {
        qint64 max_bytes = qint64(DEFAULT_MIB) << 20;
        // Throws VException for a value that is no integer from MIN_MIB to MAX_MIB.
        void read(const ConfigFile& config, const QString& section);
        void print(std::ostream& out, const QString& application, const QString& section) const;
    };

    enum class Verdict {
        Send,  // queue it
        Drop,  // a notification past the bound: counted, and told in the interval's warning
        Close, // a reply for a reader at the bound: close the reader (already logged)
    };

    // One holder's part of the process's tally of what waits for readers: it tells what it holds
    // now, as it grows and as it falls; nothing once gone. For one thread at a time (the holder's).
    class OX_EXPORT Unsent
    {
    public:
        // A tally of 16 MiB or more is a burst; its memory goes back when the tally falls to 1 MiB.
        static constexpr qint64 BURST_BYTES = qint64(16) << 20;
        static constexpr qint64 CALM_BYTES = qint64(1) << 20;

        Unsent() = default;
        ~Unsent() { set(0); }
        Unsent(const Unsent&) = delete;
        Unsent& operator=(const Unsent&) = delete;

        void set(qint64 bytes);

    private:
        qint64 m_bytes = 0;
    };

    // One connection's reader on the main thread: what waits for it, judged against its transport's
    // bound and against the bound on what waits for all readers together, and whether what waits
    // moves (the keep-alive's measure of a reader that reads). What the connection's batches hold
    // counts with it against the bound on all readers. Counts in the process's tally.
    class OX_EXPORT Reader
    {
    public:
        // What all readers together may hold: this many times the largest transport's bound; those
        // that have not logged in, this share of that.
        static constexpr qint64 TOTAL_FACTOR = 4;
        static constexpr qint64 ANONYMOUS_DIVISOR = 4;
        // Ticks (seconds) after which a reader whose output waits and does not move is closed: the
        // time in which the WebSocket keep-alive closes a silent client (a ping after 20, 20 more
        // for its answer).
        static constexpr int STALLED_TICKS = 40;

        // `let_go` closes the reader when it is the one to make room; `client` names it in the log.
        Reader(std::function<void()> let_go, QString client);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // What to do with a message of `size` bytes; tells a verdict other than Send. On Send the
        // caller queues it and tells queued() at once. A reader that holds the most while all
        // readers' bytes and this message pass their bound is let go first, this one included.
        Verdict judge(OutputBound& bound, qint64 size, ISession::Delivery delivery);
        // Whether a reply of `bytes` more, being built, stays within both bounds; false: close it.
        bool room_for(OutputBound& bound, qint64 bytes);
        // What a message added: to what waits, and to what went out at once.
        void queued(qint64 bytes);
        // What waits for the reader now, in the daemon; after every change.
        void set_waiting(qint64 bytes);
        qint64 waiting() const { return m_waiting; }
        // The connection object that the session manager knows the reader's client by: hold() finds
        // the reader through it.
        void attach(const QObject* connection);
        // What the batches of the reader of `connection` hold in the daemon now (their messages held,
        // parsed, answered or being freed); after every change. When that grows past the bound on all
        // readers, readers are let go, the one holding the most (what waits and what its batches
        // hold) first, this one included: then it is closed and false comes back, as for a reader
        // already closed, and its batches are to be dropped. True without such a reader.
        static bool hold(const QObject* connection, qint64 bytes);
        qint64 held() const { return m_held; }
        // What the transport has read for the reader's connection and not handed on (its read buffer,
        // the message it frames), at what the buffers hold; after every change. False when that made
        // it the reader to let go: then it is closed, as for its batches.
        bool set_input(qint64 bytes);
        qint64 input() const { return m_input; }
        // Whether the connection is logged in (or a trusted local one); readers are not until told.
        void set_logged_in(bool logged_in);
        static void set_logged_in(const QObject* connection, bool logged_in);
        bool logged_in() const { return m_logged_in; }
        // Once a second: for how many ticks what waits has not moved (0 while nothing waits).
        int tick();
        int quiet_ticks() const { return m_quiet_ticks; }
        // Whether the reader's further input should wait after a batch: its last reply waits behind
        // more than IDLE_BYTES. So a client that does not read its batches' replies is not answered
        // further, at no more cost than one that reads; one that reads is read again as they go.
        bool holds_input() const { return m_queued - m_waiting < m_reply_end && m_waiting > IDLE_BYTES; }
        // Closed: holds nothing from now on and is never let go.
        void release();
        bool released() const { return m_released; }
        const QString& client() const { return m_client; }

        // What all readers hold together (what waits, their batches and their input), and their bound;
        // the same of the readers that have not logged in.
        static qint64 total();
        static qint64 total_max();
        static qint64 anonymous_total();
        static qint64 anonymous_max();

        // For the daemon's hard memory limit: what the reader that holds the most holds (0 for none),
        // and letting it go (closed), its line telling `why`; what it held.
        static qint64 largest_holding();
        static qint64 let_go_largest(const std::string& why);

    private:
        // The reader that holds the most (what waits, its batches and its input), of those that have not
        // logged in when `anonymous`; null when none holds anything.
        static Reader* largest(bool anonymous);
        // Tells that the reader is let go, closing it; `why` follows "the most of any reader".
        void tell_let_go(const std::string& why) const;
        // Of the message held apart, the bytes still waiting.
        qint64 apart_waiting() const;
        // Lets readers go, the largest first, until `more` bytes fit (in the anonymous readers' share
        // too, for an anonymous one); false when this one went.
        bool make_room(qint64 more);
        bool make_room_within(qint64 more, bool anonymous);
        qint64 holding() const { return m_waiting + m_held + m_input; }
        // Adds to the tallies what this reader's holding changed by.
        void account(qint64 change);

        std::function<void()> m_let_go;
        QString m_client;
        Unsent m_unsent;
        qint64 m_waiting = 0;
        qint64 m_held = 0;  // by the connection's batches
        qint64 m_input = 0; // read by the transport, not handed on
        bool m_logged_in = false;
        const QObject* m_connection = nullptr;
        qint64 m_queued = 0;    // bytes ever queued: minus what waits, what went out
        qint64 m_gone_mark = 0; // what had gone out at the last tick
        int m_quiet_ticks = 0;
        qint64 m_apart_end = 0; // where the message held apart ends in what was queued
        qint64 m_apart_size = 0;
        qint64 m_reply_end = 0; // where the last reply ends in what was queued
        bool m_next_apart = false;
        bool m_next_reply = false;
        bool m_released = false;
        size_t m_index = 0; // in the registry of readers
    };

    // `clients` names the transport's readers in the drop warning ("Websocket clients"). Lives
    // on the thread of its transport (the drops untold at an interval's end are told by a timer).
    explicit OutputBound(const Settings& settings, QString clients = QStringLiteral("Clients"),
                         qint64 interval_ms = WARNING_INTERVAL_MS);
    // Tells the drops not told yet.
    ~OutputBound();
    OutputBound(const OutputBound&) = delete;
    OutputBound& operator=(const OutputBound&) = delete;

    // What to do with a message of `size` bytes for a reader that has `unsent` bytes not taken yet.
    Verdict judge(qint64 unsent, qint64 size, ISession::Delivery delivery);
    // Logs a verdict other than Send for the reader named `client` (as the transport's log lines
    // name it): a close at once; drops in one warning per interval with the transport's count.
    void tell(Verdict verdict, qint64 unsent, qint64 size, const QString& client);
    // The drops not told yet, told now (the transport stops).
    void tell_untold();

    qint64 max_bytes() const { return m_max_bytes; }
    qint64 dropped() const { return m_dropped; }

private:
    void warn();

    qint64 m_max_bytes;
    QString m_clients;
    qint64 m_interval_ms;
    qint64 m_dropped = 0;
    // Since the last warning: drops, those larger than the bound, and the last one's reader.
    qint64 m_untold = 0;
    qint64 m_untold_too_large = 0;
    QString m_last_client;
    qint64 m_last_unsent = 0;
    QElapsedTimer m_last_warning;
    std::unique_ptr<QTimer> m_timer;
};

} // namespace VornPHPX
