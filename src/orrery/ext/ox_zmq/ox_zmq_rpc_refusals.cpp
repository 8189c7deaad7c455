#include "ox_zmq_rpc_refusals.h"

#include <vrpc.h>

#include <google/protobuf/descriptor.h>

namespace ZMQ::rpc {

QString CallRefusals::methodName(const std::string& service, std::uint32_t method)
{
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    // Methods are numbered from 1 in declaration order.
    if (descriptor && method >= 1 && int(method) <= descriptor->method_count())
        return QString::fromStdString(service + "." + std::string(descriptor->method(int(method) - 1)->name()));
    return QString::fromStdString(service) + QLatin1Char('.') + QString::number(method);
}

CallRefusals::Scope::Scope(CallRefusals& refusals, std::string_view first_frame) : m_refusals(refusals)
{
    // Nothing of an earlier call's refusal is told as this one's.
    orrery::rpc::takeRefusedCall();
    orrery::rpc::frame::CallHeader header;
    std::uint8_t kind = 0;
    std::string_view body;
    if (!orrery::rpc::FrameCodec::decode(first_frame, kind, header, body) || kind != orrery::rpc::FrameCodec::KindCall ||
        header.service().empty())
        return;
    m_method = methodName(header.service(), header.method());
    m_client_id = header.client_id();
    m_call.emplace(refusals.m_log, m_method);
}

void CallRefusals::Scope::replied(const std::vector<std::uint8_t>& reply)
{
    if (!m_call)
        return;
    orrery::rpc::frame::ReplyHeader header;
    std::uint8_t kind = 0;
    std::string_view body;
    const std::string_view bytes(reinterpret_cast<const char*>(reply.data()), reply.size());
    if (!orrery::rpc::FrameCodec::decode(bytes, kind, header, body))
        return;
    if (header.status_code() == orrery::rpc::codes::UnknownMethod) {
        // A name the caller chose: keyed by what every such call shares.
        m_call->unknown(QStringLiteral("unknown method"));
    } else if (header.status_code() == orrery::rpc::codes::Unauthenticated) {
        // The handler's own name for it where the service has no descriptor to name it by.
        const std::string named = orrery::rpc::takeRefusedCall();
        VLOG_REFUSED("Refused {} from a PHP node without a negotiated client (client id {})",
                     named.empty() ? m_method : QString::fromStdString(named), m_client_id);
    }
}

} // namespace ZMQ::rpc
