#include "data/php_headers.h"

#include "data/php_cut_budget.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"

#include <optional>
#include <string_view>

namespace orrery::data::php::detail {

namespace {

// "Name: value" lines; a line without ": " becomes a name with an undefined value. No trimming,
// no case folding.
template <class Lines>
php::VornArray splitHeaderLines(const Lines& lines, qsizetype max_chars)
{
    using Fit = CutBudget::Fit;
    CutBudget budget(max_chars);
    php::VornArray headers;
    headers.data()->pairs.reserve(budget.maxEntries(std::size_t(lines.size())));
    for (const std::string& line : lines) {
        const std::string_view view(line);
        const auto p = view.find(": ");
        const std::string_view name = view.substr(0, p);
        const std::optional<std::string_view> value =
            p == std::string_view::npos ? std::nullopt : std::optional(view.substr(p + 2));
        const Fit fit = budget.take(CutBudget::EntryChars + qsizetype(name.size()) + qsizetype(value ? value->size() : 0));
        if (fit == Fit::Whole) {
            headers.push_back(php::VVal(name), value ? php::VVal(*value) : php::VVal());
        } else if (fit == Fit::Cut) {
            const php::VVal cut_name = budget.cutName(name);
            headers.push_back(cut_name, budget.cutValue(value ? &*value : nullptr));
        }
    }
    budget.finish();
    return headers;
}

php::VornArray decode(const orrery::rpc::php::v1::VornArray& msg, qsizetype max_chars)
{
    CutBudget budget(max_chars);
    php::VornArray headers(new detail::VornArray(msg, budget));
    budget.finish();
    return headers;
}

} // namespace

RequestHeaders::RequestHeaders(const vorn::protobuf::Kite::RequestHeaders& msg, RequestId id, qsizetype max_chars)
    : request_id(id), headers(splitHeaderLines(msg.header(), max_chars))
{
}

RequestHeaders::RequestHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rinit() && msg.rinit().has_request() && msg.rinit().request().has_headers())
        headers = decode(msg.rinit().request().headers(), max_chars);
}

ResponseHeaders::ResponseHeaders(const vorn::protobuf::Kite::ResponseHeaders& msg, RequestId id, qsizetype max_chars)
    : request_id(id), headers(splitHeaderLines(msg.header(), max_chars))
{
}

ResponseHeaders::ResponseHeaders(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_rshutdown() && msg.rshutdown().has_response() && msg.rshutdown().response().has_headers())
        headers = decode(msg.rshutdown().response().headers(), max_chars);
}

} // namespace orrery::data::php::detail
