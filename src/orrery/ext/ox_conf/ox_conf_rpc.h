#pragma once
// The configuration service for PHP nodes of the v3 RPC protocol, and the provider of update
// topic 1, which hands a node the complete configuration after every change.

#include "orrery/rpc/config/v1/config.pb.h"
#include "orrery/wire/v1/update.pb.h"

#include <vrpc.h>
#include <vrpc_services.h>

#include <QVariant>

#include <atomic>
#include <cstdint>
#include <string>

namespace VornPHPX {
class IApplication;
class IConfig;
class IVornRPC;
} // namespace VornPHPX

namespace orrery::rpc::config::v1 {

// Service base of the configuration service: its name and its seven methods, numbered from 1.
// SetValue is served only to callers with a negotiated client record.
class ConfigService : public orrery::rpc::ServiceBase
{
public:
    static constexpr const char* ServiceName = "orrery.rpc.config.v1.ConfigService";
    enum Method : uint32_t {
        MethodGetSystemUuid = 1,
        MethodGetConfId = 2,
        MethodGetNamespaces = 3,
        MethodGetKeys = 4,
        MethodGetValues = 5,
        MethodGetValue = 6,
        MethodSetValue = 7
    };
    std::string name() const override { return ServiceName; }

    virtual orrery::rpc::Status GetSystemUuid(orrery::rpc::CallContext& context, const GetSystemUuidRequest& request,
                                              GetSystemUuidResponse& response) = 0;
    virtual orrery::rpc::Status GetConfId(orrery::rpc::CallContext& context, const GetConfIdRequest& request,
                                          GetConfIdResponse& response) = 0;
    virtual orrery::rpc::Status GetNamespaces(orrery::rpc::CallContext& context, const GetNamespacesRequest& request,
                                              GetNamespacesResponse& response) = 0;
    virtual orrery::rpc::Status GetKeys(orrery::rpc::CallContext& context, const GetKeysRequest& request,
                                        GetKeysResponse& response) = 0;
    virtual orrery::rpc::Status GetValues(orrery::rpc::CallContext& context, const GetValuesRequest& request,
                                          GetValuesResponse& response) = 0;
    virtual orrery::rpc::Status GetValue(orrery::rpc::CallContext& context, const GetValueRequest& request,
                                         GetValueResponse& response) = 0;
    virtual orrery::rpc::Status SetValue(orrery::rpc::CallContext& context, const SetValueRequest& request,
                                         SetValueResponse& response) = 0;

protected:
    std::unordered_map<uint32_t, orrery::rpc::Registry::Handler> methods() override
    {
        using orrery::rpc::makeChangingHandler;
        using orrery::rpc::makeHandler;
        // Any caller may read; only a negotiated node may change the store.
        return {{MethodGetSystemUuid, makeHandler(this, &ConfigService::GetSystemUuid)},
                {MethodGetConfId, makeHandler(this, &ConfigService::GetConfId)},
                {MethodGetNamespaces, makeHandler(this, &ConfigService::GetNamespaces)},
                {MethodGetKeys, makeHandler(this, &ConfigService::GetKeys)},
                {MethodGetValues, makeHandler(this, &ConfigService::GetValues)},
                {MethodGetValue, makeHandler(this, &ConfigService::GetValue)},
                {MethodSetValue, makeChangingHandler(this, &ConfigService::SetValue, "SetValue")}};
    }
};

} // namespace orrery::rpc::config::v1

namespace Conf::rpc {

namespace pb = orrery::rpc::config::v1;
using orrery::rpc::CallContext;
using orrery::rpc::Status;

// The codes the handlers answer besides success.
namespace codes {
constexpr int32_t Ok = orrery::rpc::codes::Ok;
constexpr int32_t NotFound = 5;
constexpr int32_t Failed = 9;
} // namespace codes

// Sets the value case of `out` from a plain store value; false for a type without a case.
bool to_protobuf_value(const QVariant& value, pb::Value& out);
// The plain value for a value case; invalid when no case is set. The JSON case is not converted.
QVariant from_protobuf_value(const pb::Value& value);

class Config : public pb::ConfigService, public orrery::rpc::TopicUpdateProvider
{
public:
    static constexpr int k_topic = 1;

    explicit Config(VornPHPX::IConfig* store);
    ~Config() override;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    bool init() { return true; }
    // Always true: without the node link the daemon runs on without this service.
    bool registerService(VornPHPX::IApplication* app);
    void unregisterService();
    // Links the node link's update counter, which numbers the configuration changes.
    void attach(VornPHPX::IVornRPC* rpc) { m_rpc = rpc; }
    void finalize() {}
    // On every change of the store: takes a fresh update id while linked.
    void confChanged();

    Status GetSystemUuid(CallContext& context, const pb::GetSystemUuidRequest& request,
                                 pb::GetSystemUuidResponse& response) override;
    Status GetConfId(CallContext& context, const pb::GetConfIdRequest& request,
                             pb::GetConfIdResponse& response) override;
    Status GetNamespaces(CallContext& context, const pb::GetNamespacesRequest& request,
                                 pb::GetNamespacesResponse& response) override;
    Status GetKeys(CallContext& context, const pb::GetKeysRequest& request, pb::GetKeysResponse& response) override;
    Status GetValues(CallContext& context, const pb::GetValuesRequest& request,
                             pb::GetValuesResponse& response) override;
    Status GetValue(CallContext& context, const pb::GetValueRequest& request,
                            pb::GetValueResponse& response) override;
    Status SetValue(CallContext& context, const pb::SetValueRequest& request,
                            pb::SetValueResponse& response) override;

    // Appends the values of one namespace, or of all, to `values`; false when the store failed.
    bool get_conf_values(pb::Values& values, const std::optional<QString>& ns) const;

    // Update topic 1, asked on the node link's worker thread.
    bool isNewerThan(uint64_t update_id) const { return m_generation.load() > update_id; }
    bool fillUpdate(const orrery::wire::v1::UpdateRequest& request, orrery::wire::v1::UpdateReply& reply);

    // The same, as the node link's update mechanism asks: the topic-mask value 0 means all topics.
    bool hasUpdatesSince(uint64_t since) const override { return isNewerThan(since); }
    bool fillUpdates(const orrery::rpc::UpdatesRequest& request, orrery::rpc::UpdatesReply& reply) override;

    uint64_t generation() const { return m_generation.load(); }

private:
    VornPHPX::IConfig* m_store;
    VornPHPX::IVornRPC* m_rpc = nullptr;
    // Written on the main thread, read on the node link's worker.
    std::atomic<uint64_t> m_generation{0};
};

} // namespace Conf::rpc
