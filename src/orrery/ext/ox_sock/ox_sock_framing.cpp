#include "ox_sock_framing.h"

#include <QIODevice>

#include <VLogger.h>

namespace Socket {

bool send_framed(QObject& client, const QString& text)
{
    auto* connection = qobject_cast<QIODevice*>(&client);
    if (!connection) {
        VLOG(VLogger::Warning, "Invalid client");
        return false;
    }
    QByteArray bytes = text.toUtf8();
    if (!bytes.endsWith('\n'))
        bytes.append('\n');
    bytes.append('\n');
    connection->write(bytes);
    return true;
}

} // namespace Socket
