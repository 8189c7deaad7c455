#include "ox_default_json.h"

#include "iconfig.h"

namespace Orrery {

DefaultJson store_default_json(VornPHPX::IConfig& config, const QString& ns, const QString& key,
                               const QJsonDocument& document)
{
    // Compared as documents: a database may store JSON in a layout of its own.
    if (const std::optional<QByteArray> stored = config.getJsonValue(ns, key);
        stored && QJsonDocument::fromJson(*stored) == document)
        return DefaultJson::Unchanged;
    return config.setJsonValue(ns, key, document.toJson(QJsonDocument::Compact)) == 0 ? DefaultJson::Failed
                                                                                         : DefaultJson::Stored;
}

} // namespace Orrery
