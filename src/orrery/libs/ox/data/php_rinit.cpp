/*
 * Builds the request-start record from the legacy or the v1 message and then limits the length of
 * its method. Both constructors copy the fields first and call cutMethod() last, since it changes
 * the method and names the node in its warning. The times of past warnings are kept in one table
 * for the whole process, guarded by a mutex.
 */
#include "data/php_rinit.h"

#include "data/proto_util.h"
#include "ox_utils.h"
#include "orrery/php.pb.h"
#include "vorn/vornphp.pb.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>

#include <VLogger.h>
#include <VTime.h>

namespace orrery::data::php::detail {

using namespace orrery::data::internal;

namespace {

constexpr int64_t k_warning_interval_sec = 60;
constexpr qsizetype k_warned_nodes_max = 4096;

// Whether the node's over-long method may be warned about now: once a minute per node.
bool mayWarnAboutMethod(const QString& node)
{
    static QMutex lock;
    static QHash<QString, int64_t> last;
    const int64_t now = VTime::monotonicClock().sec;
    QMutexLocker guard(&lock);
    const auto it = last.constFind(node);
    // With a warning at second 100, calls up to second 159 are refused and one at 160 passes.
    if (it != last.cend() && now - *it < k_warning_interval_sec)
        return false;
    // Node names come from the nodes: the table of warned ones stays bounded.
    if (last.size() >= k_warned_nodes_max)
        last.clear();
    // Only a granted warning stores its time, so refused calls do not prolong the wait.
    last.insert(node, now);
    return true;
}

} // namespace

void RInit::cutMethod()
{
    if (method.size() <= MethodWidth)
        return;
    // Must come before the truncation, as the message reports the full length and text.
    if (mayWarnAboutMethod(node_name))
        VLOG(VLogger::Warning, "HTTP method of {} characters from the node '{}' cut to {}: '{}'", method.size(),
             Orrery::log_text(node_name), MethodWidth, Orrery::log_text(method));
    // A surrogate pair is not split.
    qsizetype width = MethodWidth;
    // If the 16th unit is a high surrogate, its partner is the 17th and would be lost; the method
    // is then cut to 15 units.
    if (method.at(width - 1).isHighSurrogate())
        --width;
    method.truncate(width);
}

// The version's suffix and build and the traceparent keep their defaults here.
RInit::RInit(const vorn::protobuf::VornPHP::RInitData& msg, RequestId id)
    : request_id(id)
    , node_name(utf8(msg.node_name()))
    , method(utf8(msg.method()))
    , target(utf8(msg.target()))
    , pid(msg.pid())
{
    if (msg.has_time())
        time = timestamp(msg.time());
    if (msg.has_php_version()) {
        php_version.major = msg.php_version().major();
        php_version.minor = msg.php_version().minor();
        php_version.release = msg.php_version().release();
    }
    // The legacy message cannot tell an empty token from none.
    if (!msg.kite_token().empty())
        kite_token = bytes(msg.kite_token());
    cutMethod();
}

RInit::RInit(const orrery::rpc::php::v1::NotifyRequest& msg)
    : request_id(msg.has_request_id() ? RequestId(msg.request_id()) : RequestId())
{
    if (msg.has_time())
        time = timestamp(msg.time());
    // The id and time are already set; the method is still empty, so there is nothing to cut.
    if (!msg.has_rinit())
        return;
    const auto& data = msg.rinit();
    if (data.has_info()) {
        const auto& info = data.info();
        node_name = utf8(info.node_name());
        pid = info.pid();
        if (info.has_php_version()) {
            const auto& v = info.php_version();
            php_version.suffix = utf8(v.suffix());
            php_version.major = v.major();
            php_version.minor = v.minor();
            // The v1 patch number shares the field of the legacy release number.
            php_version.release = v.patch();
            php_version.build = v.build();
        }
    }
    if (data.has_request()) {
        const auto& request = data.request();
        method = utf8(request.method());
        target = utf8(request.target());
        // Here presence is explicit, so an empty token that was sent stays distinct from a missing
        // one.
        if (request.has_kite_token())
            kite_token = bytes(request.kite_token());
        if (request.has_traceparent())
            traceparent = bytes(request.traceparent());
    }
    cutMethod();
}

} // namespace orrery::data::php::detail
