#include "data/php_superglobals.h"

#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

namespace orrery::data::php::detail {

namespace {

php::VVal legacyValue(const vorn::protobuf::VornPHP::VVal& msg)
{
    return php::VVal(new detail::VVal(msg));
}

php::VVal arrayValue(php::VornArray array)
{
    return php::VVal(new detail::VVal(std::move(array)));
}

php::VornArray decode(const orrery::rpc::php::v1::VornArray& msg)
{
    return php::VornArray(new detail::VornArray(msg));
}

} // namespace

// At request start a variable that changed later reports its old value, which is the start value.
Superglobals::Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, init_t) : request_id(id)
{
    variables.data()->pairs.reserve(std::size_t(msg.entry_size()));
    for (const auto& entry : msg.entry()) {
        php::VornArray vars;
        vars.data()->pairs.reserve(std::size_t(entry.variable_size()));
        for (const auto& var : entry.variable())
            vars.push_back(php::VVal(var.name()), legacyValue(var.has_old_value() ? var.old_value() : var.value()));
        variables.push_back(php::VVal(entry.name()), arrayValue(std::move(vars)));
    }
}

Superglobals::Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, change_t) : request_id(id)
{
    variables.data()->pairs.reserve(std::size_t(msg.entry_size()));
    for (const auto& entry : msg.entry()) {
        php::VornArray vars;
        for (const auto& var : entry.variable()) {
            if (var.has_old_value())
                vars.push_back(php::VVal(var.name()), legacyValue(var.value()));
        }
        variables.push_back(php::VVal(entry.name()), arrayValue(std::move(vars)));
    }
}

Superglobals::Superglobals(const vorn::protobuf::Monitor::Superglobals& msg, RequestId id) : request_id(id)
{
    variables.data()->pairs.reserve(std::size_t(msg.entry_size()));
    for (const auto& entry : msg.entry()) {
        php::VornArray vars;
        vars.data()->pairs.reserve(std::size_t(entry.variable_size()));
        for (const auto& var : entry.variable())
            vars.push_back(php::VVal(var.name()), legacyValue(var.value()));
        variables.push_back(php::VVal(entry.name()), arrayValue(std::move(vars)));
    }
}

Superglobals::Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, init_t)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rinit() && msg.rinit().has_superglobals())
        variables = decode(msg.rinit().superglobals());
}

Superglobals::Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, change_t)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rshutdown() && msg.rshutdown().has_superglobals())
        variables = decode(msg.rshutdown().superglobals());
}

} // namespace orrery::data::php::detail
