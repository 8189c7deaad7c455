/*
 * Keeps one connection's waiting messages in a deque and the batch under way in an array with an
 * index, and tells the caller which step comes next. A batch goes before the messages: next()
 * looks at the deque only once finish_batch() has cleared m_in_batch. The take calls rely on
 * next() having named their step, since they do not check that there is something to take.
 */
#include "ox_sess_held_work.h"

#include <algorithm>
#include <utility>

namespace Session {

bool HeldWork::past_bounds(qsizetype bytes, bool login_pending) const
{
    if (!login_pending && !waiting())
        return false;
    // The count of 64 is waived only behind a posted pass with no login pending; the byte bound
    // holds in both cases. m_bytes covers what was added since the last settle(), as taking a
    // message does not lower it.
    return (!behind_slices(login_pending) && qsizetype(m_messages.size()) >= MAX_MESSAGES) ||
           m_bytes + bytes > MAX_BYTES;
}

void HeldWork::add(Message message, qsizetype bytes)
{
    m_bytes += bytes;
    m_memory += message.memory;
    m_messages.push_back(std::move(message));
}

bool HeldWork::parsed(quint64 parse, const QJsonDocument& document, qint64 memory)
{
    // 0 marks a message that is not on the pool, so a parse number of 0 must match nothing.
    const auto it = std::find_if(m_messages.begin(), m_messages.end(),
                                 [parse](const Message& m) { return parse && m.parsing == parse; });
    if (it == m_messages.end())
        return false;
    it->document = document;
    it->parsing = 0;
    // Only the difference is added: a message counted at 300 whose document holds 900 raises the
    // total by 600.
    m_memory += memory - it->memory;
    it->memory = memory;
    return true;
}

std::vector<quint64> HeldWork::parses() const
{
    std::vector<quint64> ids;
    for (const Message& message : m_messages)
        if (message.parsing)
            ids.push_back(message.parsing);
    return ids;
}

HeldWork::Step HeldWork::next() const
{
    if (m_in_batch)
        return m_batch_next < m_batch.size() ? Step::Request : Step::BatchDone;
    if (m_messages.empty())
        return Step::Idle;
    return m_messages.front().parsing ? Step::Parsing : Step::Message;
}

HeldWork::Message HeldWork::take_message()
{
    Message message = std::move(m_messages.front());
    m_messages.pop_front();
    if (!message.document.isArray())
        m_memory -= message.memory;
    return message;
}

void HeldWork::start_batch(QJsonArray batch, qint64 memory)
{
    m_in_batch = true;
    m_batch = std::move(batch);
    m_batch_next = 0;
    m_batch_memory = memory;
    m_replies = QByteArray();
}

QJsonValue HeldWork::take_request()
{
    return std::as_const(m_batch).at(m_batch_next++);
}

HeldWork::Answered HeldWork::finish_batch()
{
    Answered answered;
    answered.batch = std::exchange(m_batch, QJsonArray());
    answered.replies = std::exchange(m_replies, QByteArray());
    answered.replies.append(answered.replies.isEmpty() ? "[]" : "]");
    answered.memory = std::exchange(m_batch_memory, 0);
    m_memory -= answered.memory;
    m_in_batch = false;
    m_batch_next = 0;
    return answered;
}

void HeldWork::settle()
{
    m_bytes = 0;
    m_memory = 0;
    m_overflow_told = false;
}

void HeldWork::post_pass(bool for_parse)
{
    m_pass_posted = true;
    // A later post for a slice does not erase an earlier wait for a parse; take_parse_wait()
    // clears it.
    m_parse_waiting = m_parse_waiting || for_parse;
}

bool HeldWork::run_posted_pass()
{
    return std::exchange(m_pass_posted, false);
}

bool HeldWork::take_parse_wait()
{
    if (!m_parse_waiting)
        return false;
    m_parse_waiting = false;
    return true;
}

bool HeldWork::tell_overflow()
{
    return !std::exchange(m_overflow_told, true);
}

} // namespace Session
