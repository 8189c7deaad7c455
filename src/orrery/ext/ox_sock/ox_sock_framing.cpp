#include "ox_sock_framing.h"

#include <isession.h>

namespace Socket {

QByteArray trim_line(const QByteArray& line)
{
    // QByteArray::trimmed takes exactly these six: blank, \t, \n, \v, \f, \r.
    return line.trimmed();
}

void empty_buffer(QByteArray& buffer)
{
    if (buffer.capacity() > (qsizetype(1) << 20))
        buffer = QByteArray();
    else
        buffer.resize(0);
}

void LineReader::compact()
{
    if (m_start > 0 && m_start >= m_input.size() / 2) {
        m_input.remove(0, m_start);
        m_start = 0;
    }
}

bool LineReader::append(const QByteArray& bytes)
{
    if (pending() + bytes.size() > VornPHPX::MESSAGE_SIZE_LIMIT)
        return false;
    compact();
    m_input.append(bytes);
    return true;
}

char* LineReader::reserve(qsizetype size)
{
    compact();
    m_reserved_from = m_input.size();
    m_input.resize(m_reserved_from + size);
    return m_input.data() + m_reserved_from;
}

void LineReader::commit(qsizetype filled)
{
    m_input.resize(m_reserved_from + filled);
}

std::optional<QByteArray> LineReader::next_line()
{
    // The line handed out last is done with: the buffer it pointed into may go now.
    if (m_start > 0 && m_start == m_input.size()) {
        empty_buffer(m_input);
        m_start = 0;
    }
    const qsizetype end = m_input.indexOf('\n', m_start);
    if (end < 0)
        return std::nullopt;
    // Not a copy: every call takes a line, and one allocation per line showed in profiles.
    QByteArray line = trim_line(QByteArray::fromRawData(m_input.constData() + m_start, end - m_start));
    m_start = end + 1;
    return line;
}

LineReader::Step LineReader::add_message_line(const QByteArray& line)
{
    if (line.isEmpty())
        return m_message.isEmpty() ? Step::Idle : Step::Complete;
    m_message += QString::fromUtf8(line);
    return m_message.size() > VornPHPX::MESSAGE_SIZE_LIMIT ? Step::Overflow : Step::Collecting;
}

QString LineReader::take_message()
{
    return std::exchange(m_message, QString());
}

} // namespace Socket
