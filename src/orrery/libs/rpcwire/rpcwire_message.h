#pragma once
// The three message shapes of our JSON-RPC dialect. There is no protocol-version member, and a
// notification names its event under "event".

#include "rpcwire_export.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace RpcWire {

// The error codes the namespaces answer with: -32000 for a refused session or right, and the
// JSON-RPC codes of an unknown method, a refused parameter and an internal failure.
enum ErrorCode : int {
    ServerError = -32000,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
};

// {"id": id, "result": result}; an undefined result is left out. Every response carries an id, as
// JSON-RPC 2.0 asks: an undefined one (the request had none, or was not read) is written null.
RPCWIRE_EXPORT std::unique_ptr<QJsonObject> createResponse(const QJsonValue& id, const QJsonValue& result);

// {"id": id, "error": {"code", "message", "data"}}; the id as above, "message" only when not empty,
// "data" only when neither undefined nor null.
RPCWIRE_EXPORT std::unique_ptr<QJsonObject> createResponse(const QJsonValue& id, int code, const QString& message,
                                                           const QJsonValue& data);

// {"event": event, "params": params}.
RPCWIRE_EXPORT std::unique_ptr<QJsonObject> createNotification(const QString& event, const QJsonValue& params);

// The sections an "info" request asks for: all of them without "params" or "sections", the
// listed names otherwise (unchecked); no value when "params" or "sections" has the wrong shape.
RPCWIRE_EXPORT std::optional<QList<QString>> parseInfoSections(const QJsonObject& request, const QList<QString>& all);

// The text of a parameter value for messages and log lines: a string as it is, a number in its
// shortest form that reads back the same, a boolean as "true" or "false", anything else empty.
RPCWIRE_EXPORT QString json_value_text(const QJsonValue& value);

} // namespace RpcWire
