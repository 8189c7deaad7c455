#pragma once
// Direct conversion between Qt variants and the value messages of both node-protocol families, for
// the single values (job variables, queue defaults) that travel as variants. Maps and lists go as
// JSON text.

#include "ox_export.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace vorn::protobuf::VornPHP {
class VVal;
}
namespace orrery::rpc::php::v1 {
class VVal;
}

namespace VornPHPX {

OX_EXPORT void to_protobuf_vval(vorn::protobuf::VornPHP::VVal& out, const QVariant& v);
OX_EXPORT void to_protobuf_vval(vorn::protobuf::VornPHP::VVal& out, const QMap<QString, QVariant>& map);
OX_EXPORT void to_protobuf_vval(vorn::protobuf::VornPHP::VVal& out, const QList<QVariant>& list);
OX_EXPORT void to_protobuf_vval(orrery::rpc::php::v1::VVal& out, const QVariant& v);
OX_EXPORT void to_protobuf_vval(orrery::rpc::php::v1::VVal& out, const QMap<QString, QVariant>& map);
OX_EXPORT void to_protobuf_vval(orrery::rpc::php::v1::VVal& out, const QList<QVariant>& list);

OX_EXPORT QVariant qvariant_from_protobuf_vval(const vorn::protobuf::VornPHP::VVal& in);
OX_EXPORT QVariant qvariant_from_protobuf_vval(const orrery::rpc::php::v1::VVal& in);

} // namespace VornPHPX
