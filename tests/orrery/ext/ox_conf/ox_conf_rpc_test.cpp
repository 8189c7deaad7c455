// The configuration service for PHP nodes, driven directly over a store on SQLite.

#include "conf_neighbours.h"
#include "conf_test_support.h"

#include <ox_conf_rpc.h>

using namespace conftest;
namespace pb = orrery::rpc::config::v1;
using Conf::rpc::Status;
namespace codes = Conf::rpc::codes;

namespace {

class ConfRpc : public StoreFixture
{
protected:
    std::unique_ptr<Conf::rpc::Config> service;
    Conf::rpc::CallContext context;

    void SetUp() override
    {
        StoreFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        open_store();
        service = std::make_unique<Conf::rpc::Config>(store.get());
        ASSERT_TRUE(service->init());
    }

    void TearDown() override
    {
        service.reset();
        StoreFixture::TearDown();
    }

    Status get_value(const char* ns, const char* key, pb::GetValueResponse& response)
    {
        pb::GetValueRequest request;
        request.mutable_ns()->set_name(ns);
        request.mutable_key()->set_name(key);
        return service->GetValue(context, request, response);
    }

    Status get_values(std::initializer_list<const char*> names, pb::GetValuesResponse& response)
    {
        pb::GetValuesRequest request;
        for (const char* name : names)
            request.add_namespaces()->set_name(name);
        return service->GetValues(context, request, response);
    }
};

TEST_P(ConfRpc, PlainValuesMapToTheirCases)
{
    struct Case {
        QVariant value;
        pb::Value::ValueCase expected; // VALUE_NOT_SET: unsupported
    };
    const Case cases[] = {
        {QVariant(true), pb::Value::kBoolValue},
        {QVariant(-3), pb::Value::kIntValue},
        {QVariant(qint64(-1) << 40), pb::Value::kIntValue},
        {QVariant(3u), pb::Value::kUintValue},
        {QVariant(quint64(1) << 63), pb::Value::kUintValue},
        {QVariant(2.5), pb::Value::kDoubleValue},
        {QVariant(QStringLiteral("grüße")), pb::Value::kStringValue},
        {QVariant(QByteArray("\0\1", 2)), pb::Value::kBytesValue},
        {QVariant(QVariantList{1}), pb::Value::VALUE_NOT_SET},
        {QVariant(QStringList{"a"}), pb::Value::VALUE_NOT_SET},
        {QVariant(1.5f), pb::Value::VALUE_NOT_SET},
        {QVariant(QChar('x')), pb::Value::VALUE_NOT_SET},
    };
    for (const Case& c : cases) {
        store->setValue("t", "k", c.value);
        pb::GetValueResponse response;
        const Status status = get_value("t", "k", response);
        if (c.expected == pb::Value::VALUE_NOT_SET) {
            EXPECT_EQ(status.code, codes::NotFound) << c.value.typeName();
            EXPECT_TRUE(log.contains("Unsupported config value type for key 't.k'"));
            continue;
        }
        ASSERT_TRUE(status.isOk()) << c.value.typeName();
        EXPECT_EQ(response.value().value_case(), c.expected) << c.value.typeName();
        EXPECT_EQ(response.value().ns().name(), "t");
        EXPECT_EQ(response.value().key().name(), "k");
        // And back through SetValue, as a node would store it.
        pb::SetValueRequest set;
        set.mutable_ns()->set_name("back");
        set.mutable_key()->set_name("k");
        *set.mutable_value() = response.value();
        pb::SetValueResponse set_response;
        ASSERT_TRUE(service->SetValue(context, set, set_response).isOk());
        EXPECT_EQ(set_response.conf_id(), store->confId());
        const QVariant back = *store->getValue("back", "k");
        EXPECT_EQ(back.toString(), c.value.toString()) << c.value.typeName();
    }
}

TEST_P(ConfRpc, MissingAndJsonValues)
{
    pb::GetValueResponse response;
    Status status = get_value("nowhere", "x", response);
    EXPECT_EQ(status.code, codes::NotFound);
    EXPECT_EQ(status.message, "config value not found");

    store->setJsonValue("a", "j", "{\"x\":1}");
    status = get_value("a", "j", response);
    ASSERT_TRUE(status.isOk());
    EXPECT_EQ(response.value().json_value(), "{\"x\":1}");

    // JSON text goes to the store unparsed; no case stores an empty entry.
    pb::SetValueRequest set;
    set.mutable_ns()->set_name("a");
    set.mutable_key()->set_name("raw");
    set.mutable_value()->set_json_value("not json");
    pb::SetValueResponse set_response;
    ASSERT_TRUE(service->SetValue(context, set, set_response).isOk());
    EXPECT_EQ(store->getJsonValue("a", "raw"), "not json");
    set.mutable_value()->clear_value();
    ASSERT_TRUE(service->SetValue(context, set, set_response).isOk());
    EXPECT_FALSE(store->getValue("a", "raw")->isValid());
    EXPECT_TRUE(store->getJsonValue("a", "raw")->isEmpty());
}

TEST_P(ConfRpc, ListsAndValuesOfNamespaces)
{
    pb::GetValuesResponse all;
    Status status = get_values({}, all);
    EXPECT_EQ(status.code, codes::Failed) << "no change stored yet";
    EXPECT_EQ(status.message, "failed to get config values");

    store->setValue("n1", "a", 1);
    store->setValue("n1", "b", 2);
    store->setValue("n2", "a", 3);

    pb::GetValuesResponse both;
    ASSERT_TRUE(get_values({"n2", "n1", "empty"}, both).isOk());
    ASSERT_EQ(both.values().entries_size(), 2);
    EXPECT_EQ(both.values().entries(0).ns().name(), "n2");
    EXPECT_EQ(both.values().entries(1).ns().name(), "n1");
    EXPECT_EQ(both.values().entries(1).values_size(), 2);
    EXPECT_EQ(both.values().conf_id(), 3u);

    pb::GetValuesResponse none;
    ASSERT_TRUE(get_values({"empty"}, none).isOk());
    EXPECT_EQ(none.values().entries_size(), 0);

    pb::GetKeysRequest keys_request;
    keys_request.mutable_ns()->set_name("n1");
    pb::GetKeysResponse keys;
    ASSERT_TRUE(service->GetKeys(context, keys_request, keys).isOk());
    EXPECT_EQ(keys.keys_size(), 2);
    keys_request.mutable_ns()->set_name("missing");
    pb::GetKeysResponse no_keys;
    ASSERT_TRUE(service->GetKeys(context, keys_request, no_keys).isOk());
    EXPECT_EQ(no_keys.keys_size(), 0);

    pb::GetNamespacesResponse names;
    ASSERT_TRUE(service->GetNamespaces(context, {}, names).isOk());
    EXPECT_EQ(names.namespaces_size(), 2);

    pb::GetConfIdResponse id;
    ASSERT_TRUE(service->GetConfId(context, {}, id).isOk());
    EXPECT_EQ(id.conf_id(), 3u);
    pb::GetSystemUuidResponse uuid;
    ASSERT_TRUE(service->GetSystemUuid(context, {}, uuid).isOk());
    EXPECT_EQ(QString::fromStdString(uuid.system_uuid()), store->systemUuid());
}

TEST_P(ConfRpc, UpdateTopicFollowsTheChanges)
{
    Application app;
    service->registerService(&app);
    EXPECT_TRUE(log.contains("No IVornRPC interface, config RPC service will not be available"));

    UpdateCounter counter;
    service->attach(&counter);
    QObject::connect(store.get(), &VornPHPX::IConfig::changed, store.get(), [this] { service->confChanged(); });
    EXPECT_FALSE(service->isNewerThan(0)) << "no change seen yet";

    orrery::wire::v1::UpdateRequest request;
    request.set_topic_mask(1);
    orrery::wire::v1::UpdateReply reply;
    EXPECT_FALSE(service->fillUpdate(request, reply)) << "nothing stored yet";
    EXPECT_EQ(reply.updates_size(), 0);

    const quint64 before = counter.counter;
    store->setValue("a", "b", 1);
    EXPECT_EQ(service->generation(), before + 1);
    EXPECT_TRUE(service->isNewerThan(before));
    EXPECT_FALSE(service->isNewerThan(before + 1));

    request.set_topic_mask(0);
    EXPECT_FALSE(service->fillUpdate(request, reply));
    EXPECT_EQ(reply.updates_size(), 0);

    request.set_topic_mask(1 | 4);
    ASSERT_TRUE(service->fillUpdate(request, reply));
    ASSERT_EQ(reply.updates_size(), 1);
    EXPECT_EQ(reply.updates(0).topic(), 1);
    pb::Values values;
    ASSERT_TRUE(values.ParseFromString(reply.updates(0).payload()));
    EXPECT_EQ(values.conf_id(), store->confId());
    ASSERT_EQ(values.entries_size(), 1);
    EXPECT_EQ(values.entries(0).values(0).int_value(), 1);

    service->unregisterService();
    store->setValue("a", "b", 2);
    EXPECT_EQ(service->generation(), before + 1) << "unlinked: no new update id";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ConfRpc, ::testing::Values(Type::Sqlite), engine_name);

} // namespace
