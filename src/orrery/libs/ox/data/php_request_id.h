#pragma once
// The id of one PHP request as the node link assigned it; 0 when a message carried none.

#include "ox_export.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QMetaType>

#include <cstdint>

namespace orrery::rpc::php::v1 {
class RequestId;
}

namespace orrery::data::php {

class OX_EXPORT RequestId {
public:
    constexpr RequestId() = default;
    constexpr RequestId(int64_t id) : m_id(id) {} // NOLINT: built from an integer on purpose
    explicit RequestId(const orrery::rpc::php::v1::RequestId& msg);

    constexpr int64_t value() const { return m_id; }
    constexpr bool operator==(const RequestId&) const = default;
    constexpr auto operator<=>(const RequestId&) const = default;

private:
    int64_t m_id = 0;
};

inline size_t qHash(RequestId id, size_t seed = 0) noexcept
{
    return ::qHash(id.value(), seed);
}

} // namespace orrery::data::php

Q_DECLARE_METATYPE(orrery::data::php::RequestId)
