/*
 * Fills a posted-body record from either the legacy message or the v1 notification. For each kind,
 * the constructor without separate bytes takes them from the message and delegates to the one that
 * is given them, so both paths share one cut.
 */
#include "data/php_post_data.h"

#include "data/proto_util.h"
#include "orrery/php.pb.h"
#include "vorn/kite.pb.h"

namespace orrery::data::php::detail {

using namespace orrery::data::internal;

namespace {

// An unset submessage reads as its default instance, so this gives an empty view without presence
// checks. The view points into the message, which must outlive its use.
std::string_view v1Data(const orrery::rpc::php::v1::NotifyRequest& msg)
{
    return msg.rinit().request().post_data().data();
}

} // namespace

PostData::PostData(const vorn::protobuf::Kite::RawPostData& msg, RequestId id, qsizetype max_chars)
    : PostData(msg, msg.data(), id, max_chars)
{
}

PostData::PostData(const orrery::rpc::php::v1::NotifyRequest& msg, qsizetype max_chars)
    : PostData(msg, v1Data(msg), max_chars)
{
}

PostData::PostData(const vorn::protobuf::Kite::RawPostData& msg, std::string_view text, RequestId id, qsizetype max_chars)
    : request_id(id)
    , content_type(utf8(msg.content_type()))
    , content_length(msg.content_length())
    , data(Orrery::DataBound::cut(QByteArrayView(text), max_chars))
{
}

PostData::PostData(const orrery::rpc::php::v1::NotifyRequest& msg, std::string_view text, qsizetype max_chars)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (!msg.has_rinit() || !msg.rinit().has_request() || !msg.rinit().request().has_post_data())
        return;
    const auto& post = msg.rinit().request().post_data();
    content_type = utf8(post.content_type());
    data = Orrery::DataBound::cut(QByteArrayView(text), max_chars);
    // Taken from the message, not from the text, so a cut does not change it.
    content_length = int64_t(post.content_length());
}

} // namespace orrery::data::php::detail
