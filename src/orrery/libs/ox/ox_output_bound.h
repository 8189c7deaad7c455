#pragma once
// The bound on what a connection's reader has not taken yet (the bytes that wait in the daemon and
// in the socket for it), one per transport: a reader that stops reading must not make the daemon
// grow. The bound is on what waits: a notification goes out while it fits, or (one larger than the
// bound by itself) while next to nothing waits; else it is dropped and counted, and one warning per
// interval tells how many the transport dropped since the last, also when no later drop comes (at
// the next interval, at the stop). A reply is never dropped: a reader that does not read its
// replies is closed, with a warning. What waits for readers over the whole process (every
// connection of every transport, the live feed's queue) is tallied: once it falls back near nothing
// after a burst, the memory of the burst goes back to the system.

#include "isession.h"
#include "ox_export.h"

#include <QElapsedTimer>
#include <QString>

#include <memory>
#include <ostream>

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
