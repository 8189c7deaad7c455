#pragma once
// A figure of a process's /proc status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read. Its
// peak reset.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace TestProc {

inline qint64 statusKiB(qint64 pid, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Resets the process's peak resident size (VmHWM) to what it holds now (Linux 4.0 and later).
inline bool resetPeak(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

} // namespace TestProc
