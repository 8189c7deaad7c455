/*
 * Splits a client's byte stream into single lines, or into messages that an empty line ends. Bytes
 * enter m_input through append, or through reserve and commit when a read fills the buffer
 * directly; next_line hands out lines, while frame gathers a message for take_message. m_start
 * marks how far the input is consumed.
 */
#include "ox_sock_framing.h"

#include <isession.h>

#include <algorithm>
#include <cstring>

namespace Socket {

namespace {

// What the protocol trims: QByteArray::trimmed's blank, \t, \n, \v, \f and \r.
bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

QByteArray trim_line(const QByteArray& line)
{
    return line.trimmed();
}

void empty_buffer(QByteArray& buffer)
{
    // Up to 1 MiB the allocation is kept for the next input; a larger one is given back.
    if (buffer.capacity() > (qsizetype(1) << 20))
        buffer = QByteArray();
    else
        buffer.resize(0);
}

void LineReader::compact()
{
    // Waiting for half keeps the moves cheap: of 100 bytes, 50 consumed move the other 50, while
    // 49 consumed move nothing.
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

// A commit has to follow, with 0 if nothing came, or the unfilled room would count as input.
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

void LineReader::add_to_message(const char* data, qsizetype size)
{
    // Counts bytes that are not kept as well, so the size limit and the empty-message test in
    // frame still work after m_let_go.
    m_message_size += size;
    if (m_walk.too_deep())
        return;
    const QByteArrayView part(data, size);
    m_walk.feed(part);
    if (!m_let_go && (m_walk.too_deep() || m_walk.held_so_far() > m_cost_bound)) {
        // The parser would refuse it, or it is refused unparsed: nothing more of it is kept.
        m_let_go = true;
        m_message = QByteArray();
    }
    if (!m_let_go)
        m_message.append(part);
}

bool LineReader::take_part(const char* data, qsizetype size)
{
    m_line_size += size;
    if (m_line_size > VornPHPX::MESSAGE_SIZE_LIMIT)
        return false;
    qsizetype first = 0;
    if (!m_line_content) {
        while (first < size && is_blank(data[first]))
            ++first;
        if (first == size)
            return true;
        m_line_content = true;
    }
    qsizetype last = size;
    while (last > first && is_blank(data[last - 1]))
        --last;
    if (last > first) {
        if (!m_blanks.isEmpty()) {
            add_to_message(m_blanks.constData(), m_blanks.size());
            m_blanks.resize(0);
        }
        add_to_message(data + first, last - first);
    }
    // Trailing blanks wait here until content follows in the same line: the parts "a " and " b"
    // give "a  b", but blanks before the line's end are dropped by frame.
    m_blanks.append(data + last, size - last);
    return m_message_size + m_blanks.size() <= VornPHPX::MESSAGE_SIZE_LIMIT;
}

LineReader::Step LineReader::frame(qsizetype& budget)
{
    // Line feeds are not kept: "{\n}\n\n" gives Complete with the message "{}" and takes 5 from
    // the budget.
    while (m_start < m_input.size()) {
        if (budget <= 0)
            return Step::More;
        const char* const data = m_input.constData() + m_start;
        const qsizetype available = std::min(m_input.size() - m_start, budget);
        const auto* feed = static_cast<const char*>(std::memchr(data, '\n', size_t(available)));
        const qsizetype part = feed ? feed - data : available;
        if (!take_part(data, part))
            return Step::Overflow;
        m_start += part;
        budget -= part;
        if (!feed)
            continue;
        ++m_start;
        --budget;
        const bool empty = !m_line_content;
        m_line_size = 0;
        m_line_content = false;
        m_blanks.resize(0);
        if (empty)
            return m_message_size == 0 ? Step::Idle : Step::Complete;
    }
    // All taken: the buffer may go or be used again.
    empty_buffer(m_input);
    m_start = 0;
    return Step::More;
}

LineReader::Message LineReader::take_message()
{
    Message message{std::exchange(m_message, QByteArray()), m_walk.cost()};
    m_walk.reset();
    m_message_size = 0;
    m_let_go = false;
    return message;
}

} // namespace Socket
