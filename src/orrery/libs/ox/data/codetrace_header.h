#pragma once
// The header of a code-trace dump: the 36 header bytes of the dump file, laid out and in their final
// (big-endian) byte order.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <QtCore/QMetaType>
#include <QtCore/QSharedData>

#include <array>
#include <cstdint>

namespace vorn::protobuf::CT {
class Header;
}
namespace orrery::rpc::codetrace::v1 {
class NotifyRequest;
}

namespace orrery::data::codetrace {

namespace detail {

struct OX_EXPORT Header : public QSharedData {
    enum Reason : uint8_t { ReasonUser = 0, ReasonEvent = 1, ReasonRequest = 2, ReasonUnknown = 3 };
    static constexpr std::size_t Size = 36;

    php::RequestId request_id;
    uint8_t dump_reason = ReasonUnknown;
    std::array<uint8_t, Size> header{};

    Header();
    Header(const vorn::protobuf::CT::Header& msg, php::RequestId id);
    explicit Header(const orrery::rpc::codetrace::v1::NotifyRequest& msg);
};

} // namespace detail

class OX_EXPORT Header : public SharedRecord<detail::Header> {
public:
    using SharedRecord::SharedRecord;
    Header(const vorn::protobuf::CT::Header& msg, php::RequestId id) : SharedRecord(new detail::Header(msg, id)) {}
    explicit Header(const orrery::rpc::codetrace::v1::NotifyRequest& msg) : SharedRecord(new detail::Header(msg)) {}
};

} // namespace orrery::data::codetrace

Q_DECLARE_METATYPE(orrery::data::codetrace::Header)
