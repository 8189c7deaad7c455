#pragma once
// The boundary of the version-3 calls: every refusal that a service states while it serves a call
// (and the framework's refusal of a change from a node that never negotiated) is told here, once
// per interval for each method and reason, with the count of the others.

#include <ox_refusal_log.h>

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ZMQ::rpc {

class CallRefusals
{
public:
    // One call, from its first frame to its reply, on the thread that serves it.
    class Scope
    {
    public:
        // A frame that does not decode or names no service (a framework call) opens none.
        Scope(CallRefusals& refusals, std::string_view first_frame);
        // Tells the refusal that the reply carries when no service stated it (the framework's).
        void replied(const std::vector<std::uint8_t>& reply);

    private:
        CallRefusals& m_refusals;
        QString m_method;
        std::uint32_t m_client_id = 0;
        std::optional<Orrery::RefusalLog::Call> m_call;
    };

    // "<service>.<method>", the method named as its service's descriptor names it (else its number).
    static QString methodName(const std::string& service, std::uint32_t method);

    // Tells the counts not told yet, now.
    void flush() { m_log.flush(); }

private:
    Orrery::RefusalLog m_log;
};

} // namespace ZMQ::rpc
