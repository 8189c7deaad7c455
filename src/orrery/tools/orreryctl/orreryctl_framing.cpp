#include "orreryctl_framing.h"

#include <algorithm>

namespace OrreryCtl {

MessageBuffer::MessageBuffer()
{
    m_bytes.reserve(RESERVED);
}

void MessageBuffer::set_json_rpc(bool json_rpc)
{
    if (json_rpc != m_json_rpc)
        m_scanned = 0;
    m_json_rpc = json_rpc;
}

bool MessageBuffer::append(const QByteArray& bytes)
{
    m_bytes.append(bytes);
    if (m_bytes.size() <= LIMIT)
        return true;
    // The first message's bytes before its terminator, complete or not; in JSON-RPC mode a last
    // line feed may be the first half of the terminator.
    const qsizetype end = find_message_end();
    const qsizetype length = end >= 0 ? end - (m_json_rpc ? 1 : 0)
                                      : m_bytes.size() - (m_json_rpc && m_bytes.endsWith('\n') ? 1 : 0);
    if (length > LIMIT) {
        clear();
        return false;
    }
    return true;
}

qsizetype MessageBuffer::find_message_end()
{
    // An empty line may begin with the last byte searched before.
    qsizetype from = m_json_rpc ? std::max<qsizetype>(m_scanned - 1, 0) : m_scanned;
    for (;;) {
        const qsizetype i = m_bytes.indexOf('\n', from);
        if (i < 0) {
            m_scanned = m_bytes.size();
            return -1;
        }
        if (!m_json_rpc)
            return i;
        if (i + 1 < m_bytes.size() && m_bytes.at(i + 1) == '\n')
            return i + 1;
        from = i + 1;
    }
}

QByteArray MessageBuffer::take_message()
{
    const qsizetype end = find_message_end();
    if (end < 0)
        return QByteArray();
    QByteArray message = m_bytes.left(end).trimmed();
    m_bytes.remove(0, end + 1);
    m_scanned = 0;
    // Never null: a null result means that no message was complete.
    return message.isNull() ? QByteArray("") : message;
}

void MessageBuffer::clear()
{
    m_bytes.clear();
    m_bytes.reserve(RESERVED);
    m_scanned = 0;
}

} // namespace OrreryCtl
