#pragma once
// A message's bytes taken in as they come, in pieces cut anywhere, and walked for their cost on the
// way (MessageCost::Walk), so that a transport that frames messages itself costs a large one in the
// slices of its reads. Once the walk finds the message nested past what the parser takes, or costing
// past the bound, none of its bytes is kept from there: only the walk goes on, for its cost and id,
// which its refusal tells.

#include "rpcwire_export.h"
#include "rpcwire_message_cost.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

namespace RpcWire {

class RPCWIRE_EXPORT MessageIntake
{
public:
    // A whole message: its bytes as they came, and their walk. The bytes are empty when they were
    // let go as they came (then the cost tells why).
    struct Message {
        QByteArray utf8;
        MessageCost cost;
    };

    explicit MessageIntake(qint64 cost_bound) : m_cost_bound(cost_bound) {}

    // What a message may cost (MessageCost::held_bytes) for the connection now.
    void set_cost_bound(qint64 bound) { m_cost_bound = bound; }
    void add(QByteArrayView part);
    // The message's bytes so far, kept or not.
    qint64 size() const { return m_size; }
    // What its buffer holds, for the bounds on what a reader holds.
    qint64 held() const { return m_bytes.capacity(); }
    // The message taken in; the next one starts empty.
    Message take();
    // Drops the message and its memory: the connection is over.
    void clear();

private:
    QByteArray m_bytes;
    MessageCost::Walk m_walk;
    qint64 m_size = 0;
    qint64 m_cost_bound;
    bool m_let_go = false;
};

} // namespace RpcWire
