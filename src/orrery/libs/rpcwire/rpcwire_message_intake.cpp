#include "rpcwire_message_intake.h"

#include <utility>

namespace RpcWire {

void MessageIntake::add(QByteArrayView part)
{
    m_size += part.size();
    if (m_walk.too_deep())
        return;
    m_walk.feed(part);
    if (!m_let_go && (m_walk.too_deep() || m_walk.held_so_far() > m_cost_bound)) {
        // The parser would refuse it, or it is refused unparsed: nothing more of it is kept.
        m_let_go = true;
        m_bytes = QByteArray();
    }
    if (!m_let_go)
        m_bytes.append(part);
}

MessageIntake::Message MessageIntake::take()
{
    Message message{std::exchange(m_bytes, QByteArray()), m_walk.cost()};
    m_walk.reset();
    m_size = 0;
    m_let_go = false;
    return message;
}

void MessageIntake::clear()
{
    m_bytes = QByteArray();
    m_walk = MessageCost::Walk();
    m_size = 0;
    m_let_go = false;
}

} // namespace RpcWire
