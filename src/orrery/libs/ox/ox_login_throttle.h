#pragma once
// The pause after failed logins, one rule for every kind of login: after the n-th failure in a row
// a name waits the initial delay doubled n-1 times, at most 30 s, and is told so in one text. The
// local user database keeps its counts in the database; LoginThrottle keeps them in memory for
// logins that a directory or another service checks.

#include "ox_export.h"

#include <QHash>
#include <QString>

namespace VornPHPX {

// What a login during its pause is told.
inline constexpr char LoginPausedMessage[] = "Login temporarily paused, try again later.";

// The pause in milliseconds after the `attempt`-th failure in a row (1 for the first).
OX_EXPORT qint64 login_pause_ms(qint64 initial_ms, int attempt);

class OX_EXPORT LoginThrottle
{
public:
    // Names kept at most; past it those whose pause has ended are forgotten.
    static constexpr int MAX_NAMES = 16384;

    explicit LoginThrottle(qint64 initial_ms = 500) : m_initial_ms(initial_ms) {}
    void set_initial_ms(qint64 ms) { m_initial_ms = ms; }

    bool paused(const QString& name) const;
    // One more failure in a row: the name is paused from now on.
    void failed(const QString& name);
    // A login that passed ends the row.
    void passed(const QString& name) { m_rows.remove(name); }

private:
    struct Row {
        int failures = 0;
        qint64 until_ms = 0; // of the monotonic clock
    };
    static qint64 now_ms();

    qint64 m_initial_ms;
    QHash<QString, Row> m_rows;
};

} // namespace VornPHPX
