/*
 * Keeps handlers by message type range and passes frames to them. Registration puts one shared
 * record into both a map and a list under the write lock: the map settles names, the list settles
 * types and keeps the order. dispatch() searches the list under the read lock and calls the
 * handler after releasing it.
 */
#include "ox_zmq_zeromq.h"

#include <VLogger.h>

namespace ZMQ {

bool ZeroMQ::registerHandler(const QString& name, quint16 firstType, quint16 lastType,
                             VornPHPX::IZeroMQ::Handler handler)
{
    // Held over the checks and both insertions, so that two registrations of one name cannot both
    // pass.
    QWriteLocker locker(&m_lock);
    if (m_byName.contains(name)) {
        VLOG(VLogger::Warning, "A 0MQ handler with the name '{}' is already registered", name);
        return false;
    }
    // Only the ends of the new range are tested against the registered ranges.
    for (const quint16 end : {firstType, lastType}) {
        for (const auto& h : std::as_const(m_handlers)) {
            if (h->covers(end)) {
                VLOG(VLogger::Warning, "The 0MQ handler '{}' already handles message types {}", h->name, end);
                return false;
            }
        }
    }
    auto record = std::make_shared<Handler>(Handler{name, firstType, lastType, std::move(handler)});
    m_byName.insert(name, record);
    m_handlers.append(std::move(record));
    VLOG(VLogger::Info, "Registered 0MQ handler '{}' for message types {}..{}", name, firstType, lastType);
    return true;
}

// A dispatch() that has already picked the record still calls the handler, so the call may run on
// after this returns.
bool ZeroMQ::unregisterHandler(const QString& name)
{
    QWriteLocker locker(&m_lock);
    if (!m_byName.remove(name)) {
        VLOG(VLogger::Warning, "A 0MQ handler with the name '{}' does not exists", name);
        return false;
    }
    // Names are unique, so the search can stop at the first match, and the iterator is not used
    // after the erase.
    for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
        if ((*it)->name == name) {
            m_handlers.erase(it);
            break;
        }
    }
    VLOG(VLogger::Info, "Unregistered 0MQ handler '{}'", name);
    return true;
}

std::unique_ptr<Orrery::Message> ZeroMQ::dispatch(Orrery::Message&& frame)
{
    const int type = int(frame.type());
    std::shared_ptr<Handler> handler;
    {
        // Released before the handler runs: an unregistration meanwhile neither waits for it
        // nor frees it under it.
        QReadLocker locker(&m_lock);
        for (const auto& h : std::as_const(m_handlers)) {
            if (h->covers(type)) {
                handler = h;
                break;
            }
        }
    }
    // The frame has not been moved from at this point, so the caller still has it whole when null
    // comes back.
    if (!handler || !handler->function)
        return nullptr;
    return handler->function(std::move(frame));
}

} // namespace ZMQ
