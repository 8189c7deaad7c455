#include "data/php_superglobals.h"

#include "data/php_cut_budget.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"
#include "vorn/monitor.pb.h"

#include <optional>
#include <string_view>

namespace orrery::data::php::detail {

namespace {

using LegacyValue = vorn::protobuf::VornPHP::VVal;

php::VVal arrayValue(php::VornArray array)
{
    return php::VVal(new detail::VVal(std::move(array)));
}

// The text of a legacy string value, which a cut may shorten; none for the other types.
std::optional<std::string_view> legacyText(const LegacyValue& value)
{
    if (value.type() == 3 && value.value_case() == LegacyValue::kStringValue)
        return std::string_view(value.string_value());
    return std::nullopt;
}

qsizetype legacyChars(const LegacyValue& value)
{
    if (value.type() == 6 && value.value_case() == LegacyValue::kJsonValue)
        return qsizetype(value.json_value().size());
    const auto text = legacyText(value);
    return text ? qsizetype(text->size()) : 0;
}

// The entries of a legacy superglobals message, each variable's value as `pick` chooses it (null
// leaves the variable out), as far as `max_chars` goes.
template <class Entries, class Pick>
php::VornArray legacyVariables(const Entries& entries, qsizetype max_chars, Pick pick)
{
    using Fit = CutBudget::Fit;
    CutBudget budget(max_chars);
    php::VornArray variables;
    variables.data()->pairs.reserve(budget.maxEntries(std::size_t(entries.size())));
    for (const auto& entry : entries) {
        const Fit head = budget.take(CutBudget::EntryChars + qsizetype(entry.name().size()));
        php::VornArray vars;
        if (head == Fit::Whole) {
            vars.data()->pairs.reserve(budget.maxEntries(std::size_t(entry.variable_size())));
        } else if (head == Fit::Cut) {
            const php::VVal name = budget.cutName(entry.name());
            // A head that does not fit holds one variable: the marker.
            vars.push_back(php::VVal(std::string_view()), budget.cutValue(nullptr));
            variables.push_back(name, arrayValue(vars));
        }
        for (const auto& var : entry.variable()) {
            const LegacyValue* value = pick(var);
            if (!value)
                continue;
            const Fit fit = budget.take(CutBudget::EntryChars + qsizetype(var.name().size()) + legacyChars(*value));
            if (fit == Fit::Whole) {
                vars.push_back(php::VVal(var.name()), php::VVal(new detail::VVal(*value)));
            } else if (fit == Fit::Cut) {
                const php::VVal name = budget.cutName(var.name());
                const auto text = legacyText(*value);
                vars.push_back(name, budget.cutValue(text ? &*text : nullptr));
            }
        }
        if (head == Fit::Whole)
            variables.push_back(php::VVal(entry.name()), arrayValue(std::move(vars)));
    }
    budget.finish();
    return variables;
}

php::VornArray decode(const orrery::rpc::php::v1::VornArray& msg, qsizetype max_chars)
{
    CutBudget budget(max_chars);
    php::VornArray variables(new detail::VornArray(msg, budget, 2));
    budget.finish();
    return variables;
}

} // namespace

// At request start a variable that changed later reports its old value, which is the start value.
Superglobals::Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, init_t, qsizetype max_chars)
    : request_id(id)
    , variables(legacyVariables(msg.entry(), max_chars,
                                [](const auto& var) { return var.has_old_value() ? &var.old_value() : &var.value(); }))
{
}

Superglobals::Superglobals(const vorn::protobuf::Kite::Superglobals& msg, RequestId id, change_t, qsizetype max_chars)
    : request_id(id)
    , variables(legacyVariables(msg.entry(), max_chars,
                                [](const auto& var) { return var.has_old_value() ? &var.value() : nullptr; }))
{
}

Superglobals::Superglobals(const vorn::protobuf::Monitor::Superglobals& msg, RequestId id, qsizetype max_chars)
    : request_id(id), variables(legacyVariables(msg.entry(), max_chars, [](const auto& var) { return &var.value(); }))
{
}

Superglobals::Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, init_t, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rinit() && msg.rinit().has_superglobals())
        variables = decode(msg.rinit().superglobals(), max_chars);
}

Superglobals::Superglobals(const orrery::rpc::php::v1::NotifyRequest& msg, change_t, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rshutdown() && msg.rshutdown().has_superglobals())
        variables = decode(msg.rshutdown().superglobals(), max_chars);
}

} // namespace orrery::data::php::detail
