#pragma once
// The client ports of a process's TCP connections to a server's port: what the server shows of the
// process's sessions (PostgreSQL's client_port, MariaDB's host), so that a test ends those alone.

#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <fstream>
#include <string>

namespace montest {

inline QList<int> client_ports(qint64 pid, int server_port)
{
    QSet<QString> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        const QString name = target.mid(target.lastIndexOf(QLatin1Char('/')) + 1);
        if (name.startsWith(QLatin1String("socket:[")))
            inodes.insert(name.mid(8, name.size() - 9));
    }
    QList<int> ports;
    // Read with the standard streams: QFile's atEnd() ends these sizeless kernel tables after
    // 8,191 lines, and a machine with many sockets in TIME_WAIT has tens of thousands.
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)).toStdString());
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            const QStringList fields = QString::fromStdString(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (fields.size() < 10 || !inodes.contains(fields[9]))
                continue;
            if (fields[2].section(QLatin1Char(':'), -1).toInt(nullptr, 16) == server_port)
                ports << fields[1].section(QLatin1Char(':'), -1).toInt(nullptr, 16);
        }
    }
    return ports;
}

} // namespace montest
