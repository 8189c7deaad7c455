#pragma once
// The job-queue requests of the legacy node protocol (message types 36 to 53): one handler,
// registered with the node link as "JobQueue", that the node link calls on its worker thread with
// each frame of that range. Each request becomes one manager operation; the reply carries its
// result, or a NACK with the refusal's text and kind.

#include "ox_jq_attributes.h"

#include <memory>

namespace Orrery {
class Message;
}

namespace vorn::protobuf::JQ {
class AttrList;
}

namespace VornPHPX {
class IApplication;
class IZeroMQ;
} // namespace VornPHPX

namespace JQ {

class Manager;

// Every entry of a legacy attribute list converted under its code; code 0 is also the ID when it
// reads as an integer (a number, or a text of digits).
Attributes attributes_of(const vorn::protobuf::JQ::AttrList& list);

class ZeroMQ
{
public:
    static constexpr char HandlerName[] = "JobQueue";

    explicit ZeroMQ(Manager* manager) : m_manager(manager) {}
    ZeroMQ(const ZeroMQ&) = delete;
    ZeroMQ& operator=(const ZeroMQ&) = delete;

    bool init(VornPHPX::IApplication*) { return true; }
    // Always true: without the node link the job queue runs on without the legacy requests.
    bool post_init(VornPHPX::IApplication* app);
    void pre_finalize();
    void finalize() {}
    bool registered() const { return m_zeromq != nullptr; }

    // One frame in; the reply, or null when there is none to give (the node link then answers).
    std::unique_ptr<Orrery::Message> handle(Orrery::Message&& frame);

private:
    Manager* m_manager;
    VornPHPX::IZeroMQ* m_zeromq = nullptr;
};

} // namespace JQ
