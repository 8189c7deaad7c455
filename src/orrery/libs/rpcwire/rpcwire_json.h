#pragma once
// Compact JSON text of replies and notifications, byte for byte what QJsonDocument::toJson(Compact)
// writes (member order, escapes, numbers), into one buffer: Qt's writer makes a buffer for every
// string and number, and that was the larger part of a small reply's cost.

#include "rpcwire_export.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

namespace RpcWire {

RPCWIRE_EXPORT QByteArray compactJson(const QJsonObject& object);
RPCWIRE_EXPORT QByteArray compactJson(const QJsonArray& array);

} // namespace RpcWire
