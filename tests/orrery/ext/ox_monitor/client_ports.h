#pragma once
// The client ports of a process's TCP connections to a server's port: what the server shows of the
// process's sessions (PostgreSQL's client_port, MariaDB's host), so that a test ends those alone.

#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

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
    for (const char* table : {"tcp", "tcp6"}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();
        while (!file.atEnd()) {
            const QStringList fields = QString::fromLatin1(file.readLine()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (fields.size() < 10 || !inodes.contains(fields[9]))
                continue;
            if (fields[2].section(QLatin1Char(':'), -1).toInt(nullptr, 16) == server_port)
                ports << fields[1].section(QLatin1Char(':'), -1).toInt(nullptr, 16);
        }
    }
    return ports;
}

} // namespace montest
