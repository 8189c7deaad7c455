/*
 * Reads or writes one key of a namespace in the daemon's store, with one request per call over the
 * caller's socket.
 */
#include "orreryctl_conf_value.h"

#include "orreryctl_rpc.h"
#include "orreryctl_text.h"

#include <vexception.h>

#include <QJsonArray>
#include <QJsonObject>

namespace OrreryCtl {

std::optional<QJsonValue> get_conf_value(Socket& socket, const QString& ns, const QString& key)
{
    const QJsonArray entries =
        call(socket, QStringLiteral("conf.get"), QJsonObject{{QStringLiteral("ns"), ns}, {QStringLiteral("key"), key}},
             RequestLayout::Indented)
            .toArray();
    // toArray() gives an empty array for an answer of another type, so that also counts as no
    // value.
    if (entries.isEmpty())
        return std::nullopt;
    const QJsonObject entry = entries.first().toObject();
    // Presence is tested, not content: an entry whose value is null returns a JSON null, not
    // nullopt.
    if (!entry.contains(QStringLiteral("value")))
        throw VException("Missing 'value' in the response");
    return entry.value(QStringLiteral("value"));
}

quint32 set_conf_value(Socket& socket, const QString& ns, const QString& key, const QJsonValue& value)
{
    CallOptions options;
    options.wait = CHANGE_WAIT;
    const QJsonObject result =
        call(socket, QStringLiteral("conf.set"),
             QJsonObject{{QStringLiteral("ns"), ns}, {QStringLiteral("key"), key}, {QStringLiteral("value"), value}}, options)
            .toObject();
    // An answer that is no object became an empty one above and so ends here too.
    if (!result.contains(QStringLiteral("cid")))
        throw VException("Missing 'cid' value in the response");
    return quint32(json_to_int64(result.value(QStringLiteral("cid"))));
}

} // namespace OrreryCtl
