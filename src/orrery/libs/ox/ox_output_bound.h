#pragma once
// The bound on what a connection's reader has not taken yet (the bytes that wait in the daemon and
// in the socket for it), one per transport: a reader that stops reading must not make the daemon
// grow. Past the bound a notification for that reader is dropped and counted, and one warning per
// interval tells how many went since the last; a reply is never dropped: a reader that does not
// read its replies is closed, with a warning. What waits for readers over the whole process (every
// connection of every transport, the live feed's queue) is tallied: once it falls back near nothing
// after a burst, the memory of the burst goes back to the system.

#include "isession.h"
#include "ox_export.h"

#include <QElapsedTimer>
#include <QString>

#include <ostream>

namespace VornPHPX {

class ConfigFile;

class OX_EXPORT OutputBound
{
public:
    static constexpr int DEFAULT_MIB = 64;
    static constexpr int MIN_MIB = 1;
    static constexpr int MAX_MIB = 4096;
    static constexpr qint64 WARNING_INTERVAL_MS = 60000;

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

    explicit OutputBound(const Settings& settings);

    // What to do with a message of `size` bytes for a reader that has `unsent` bytes not taken yet.
    Verdict judge(qint64 unsent, qint64 size, ISession::Delivery delivery);
    // Logs a verdict other than Send for the reader named `client` (as the transport's log lines
    // name it): a close at once, drops in one warning per interval.
    void tell(Verdict verdict, qint64 unsent, const QString& client);

    qint64 max_bytes() const { return m_max_bytes; }
    qint64 dropped() const { return m_dropped; }

private:
    qint64 m_max_bytes;
    qint64 m_dropped = 0;
    qint64 m_untold = 0;
    QElapsedTimer m_last_warning;
};

} // namespace VornPHPX
