#pragma once
// A default JSON document (a default data file's: the node link's INI directives, monitoring's rules,
// code tracing's traced functions) stored in the configuration store, unless the store holds the same
// document already: storing it again would change nothing but announce a new configuration (a new
// CONF ID, a reload by each reader, a message to every node), and a caller may repeat the call as
// fast as it likes.

#include "ox_export.h"

#include <QJsonDocument>
#include <QString>

namespace VornPHPX {
class IConfig;
}

namespace Orrery {

enum class DefaultJson { Stored, Unchanged, Failed };

OX_EXPORT DefaultJson store_default_json(VornPHPX::IConfig& config, const QString& ns, const QString& key,
                                         const QJsonDocument& document);

} // namespace Orrery
