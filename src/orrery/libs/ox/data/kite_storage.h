#pragma once
// The user storage that a request filled: a name space and entries of key and JSON texts.

#include "data/php_request_id.h"
#include "data/shared_record.h"
#include "ox_export.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QSharedData>
#include <QtCore/QString>

namespace vorn::protobuf::Kite {
class Storage;
}
namespace orrery::rpc::kite::v1 {
class NotifyRequest;
}

namespace orrery::data::kite {

struct StorageEntry {
    QString key;
    QList<QByteArray> data; // each a JSON text
};

namespace detail {

struct OX_EXPORT Storage : public QSharedData {
    php::RequestId request_id;
    QString name_space;
    QList<StorageEntry> entries;

    Storage() = default;
    Storage(const vorn::protobuf::Kite::Storage& msg, php::RequestId id);
    explicit Storage(const orrery::rpc::kite::v1::NotifyRequest& msg);
};

} // namespace detail

class OX_EXPORT Storage : public SharedRecord<detail::Storage> {
public:
    using SharedRecord::SharedRecord;
    Storage(const vorn::protobuf::Kite::Storage& msg, php::RequestId id) : SharedRecord(new detail::Storage(msg, id)) {}
    explicit Storage(const orrery::rpc::kite::v1::NotifyRequest& msg) : SharedRecord(new detail::Storage(msg)) {}
};

} // namespace orrery::data::kite

Q_DECLARE_METATYPE(orrery::data::kite::Storage)
