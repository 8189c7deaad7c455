#pragma once
// How much longer than on a quiet machine a test gives a window that it judges (a flood of a set
// length, a "soon" that a slow loop would miss). Waits for an event take a generous deadline
// instead and need no scaling; this is for the few windows whose length is part of the check.
//
// The factor is ORRERY_TEST_TIME_SCALE when set (a number, at least 1), otherwise the load of the
// machine per processor this process may run on, read once per process: 1 on a quiet machine,
// about 4 with sixteen busy processes on four processors, never more than 10.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <sched.h>

namespace TestTime {

inline constexpr double MAX_SCALE = 10.0;

inline double scale()
{
    static const double factor = [] {
        bool ok = false;
        const double set = qEnvironmentVariable("ORRERY_TEST_TIME_SCALE").toDouble(&ok);
        if (ok)
            return std::clamp(set, 1.0, 100.0);
        // The last minute's load, or the processes that run right now when more: a suite started
        // beside busy processes meets them before the average has caught up.
        QFile file(QStringLiteral("/proc/loadavg"));
        const QList<QByteArray> fields =
            file.open(QIODevice::ReadOnly) ? file.readAll().simplified().split(' ') : QList<QByteArray>();
        if (fields.size() < 4)
            return 1.0;
        const double running = fields[3].split('/').value(0).toDouble() - 1; // less this process
        const double load = std::max(fields[0].toDouble(), running);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int processors = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        return std::clamp(load / std::max(processors, 1), 1.0, MAX_SCALE);
    }();
    return factor;
}

// A window of `ms` on a quiet machine, stretched by the factor.
inline int scaled(int ms)
{
    return int(std::lround(ms * scale()));
}

// A time-out of `seconds` on a quiet machine written into a test daemon's configuration (a login
// time), stretched by the factor in whole seconds and kept within the directive's bound `most`.
inline int scaledSeconds(int seconds, int most)
{
    return std::clamp(int(std::lround(seconds * scale())), seconds, std::max(seconds, most));
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds window)
{
    return std::chrono::milliseconds(std::llround(double(window.count()) * scale()));
}

} // namespace TestTime
