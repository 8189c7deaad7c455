#pragma once
// The configuration service for PHP nodes of the v3 RPC protocol, and the provider of update
// topic 1, which hands a node the complete configuration after every change.

#include "orrery/rpc/config/v1/config.pb.h"
#include "orrery/wire/v1/update.pb.h"

#include <QVariant>

#include <atomic>
#include <cstdint>
#include <string>

namespace VornPHPX {
class IApplication;
class IConfig;
class IVornRPC;
} // namespace VornPHPX

namespace Conf::rpc {

namespace pb = orrery::rpc::config::v1;

// What the node link passes to a handler about the call; the handlers here answer every node alike.
struct CallContext {
};

// A handler's result: 1 success, 5 not found, 9 failure, with a message for the failures.
struct Status {
    enum Code : int32_t { Ok = 1, NotFound = 5, Failed = 9 };
    int32_t code = Ok;
    std::string message;

    static Status ok() { return {}; }
    bool isOk() const { return code == Ok; }
};

// Sets the value case of `out` from a plain store value; false for a type without a case.
bool to_protobuf_value(const QVariant& value, pb::Value& out);
// The plain value for a value case; invalid when no case is set. The JSON case is not converted.
QVariant from_protobuf_value(const pb::Value& value);

class Config
{
public:
    static constexpr int k_topic = 1;
    static constexpr const char* k_service_name = "orrery.rpc.config.v1.ConfigService";

    explicit Config(VornPHPX::IConfig* store);
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    const char* name() const { return k_service_name; }

    bool init() { return true; }
    // Always true: without the node link the daemon runs on without this service.
    bool registerService(VornPHPX::IApplication* app);
    void unregisterService();
    // Links the node link's update counter, which numbers the configuration changes.
    void attach(VornPHPX::IVornRPC* rpc) { m_rpc = rpc; }
    void finalize() {}
    // On every change of the store: takes a fresh update id while linked.
    void confChanged();

    virtual Status GetSystemUuid(CallContext& context, const pb::GetSystemUuidRequest& request,
                                 pb::GetSystemUuidResponse& response);
    virtual Status GetConfId(CallContext& context, const pb::GetConfIdRequest& request,
                             pb::GetConfIdResponse& response);
    virtual Status GetNamespaces(CallContext& context, const pb::GetNamespacesRequest& request,
                                 pb::GetNamespacesResponse& response);
    virtual Status GetKeys(CallContext& context, const pb::GetKeysRequest& request, pb::GetKeysResponse& response);
    virtual Status GetValues(CallContext& context, const pb::GetValuesRequest& request,
                             pb::GetValuesResponse& response);
    virtual Status GetValue(CallContext& context, const pb::GetValueRequest& request,
                            pb::GetValueResponse& response);
    virtual Status SetValue(CallContext& context, const pb::SetValueRequest& request,
                            pb::SetValueResponse& response);

    // Appends the values of one namespace, or of all, to `values`; false when the store failed.
    bool get_conf_values(pb::Values& values, const std::optional<QString>& ns) const;

    // Update topic 1, asked on the node link's worker thread.
    bool isNewerThan(uint64_t update_id) const { return m_generation.load() > update_id; }
    bool fillUpdate(const orrery::wire::v1::UpdateRequest& request, orrery::wire::v1::UpdateReply& reply);

    uint64_t generation() const { return m_generation.load(); }

private:
    VornPHPX::IConfig* m_store;
    VornPHPX::IVornRPC* m_rpc = nullptr;
    // Written on the main thread, read on the node link's worker.
    std::atomic<uint64_t> m_generation{0};
};

} // namespace Conf::rpc
