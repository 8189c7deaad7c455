/*
 * Fills a response-body record from the legacy message or the v1 notification. The constructors
 * without separate bytes fetch them from the message and delegate to those that take a view, where
 * the text is cut and the remaining fields are read.
 */
#include "data/php_response_body.h"

#include "data/proto_util.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"

namespace orrery::data::php::detail {

using namespace orrery::data::internal;

namespace {

// Needs no presence checks: unset submessages read as defaults and give an empty view. The view
// borrows the message's storage.
std::string_view v1Body(const orrery::rpc::php::v1::NotifyRequest& msg)
{
    return msg.rshutdown().response().body().body();
}

} // namespace

ResponseBody::ResponseBody(const vorn::protobuf::Kite::ResponseBody& msg, RequestId id, qsizetype max_chars)
    : ResponseBody(msg, msg.body(), id, max_chars)
{
}

ResponseBody::ResponseBody(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars)
    : ResponseBody(msg, v1Body(msg), max_chars)
{
}

ResponseBody::ResponseBody(const vorn::protobuf::Kite::ResponseBody& msg, std::string_view text, RequestId id,
                           qsizetype max_chars)
    : request_id(id)
    , content_type(utf8(msg.content_type()))
    , body(Orrery::DataBound::cut(QByteArrayView(text), max_chars))
{
}

ResponseBody::ResponseBody(const orrery::rpc::php::v1::NotifyRequest& msg, std::string_view text, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    // Without a body in the message the record keeps its id and nothing else, even if the caller
    // passed bytes in `text`.
    if (!msg.has_rshutdown() || !msg.rshutdown().has_response() || !msg.rshutdown().response().has_body())
        return;
    const auto& b = msg.rshutdown().response().body();
    content_type = utf8(b.content_type());
    body = Orrery::DataBound::cut(QByteArrayView(text), max_chars);
    content_length = int64_t(b.content_length());
}

} // namespace orrery::data::php::detail
