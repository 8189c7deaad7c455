#pragma once
// Compact JSON text of replies and notifications, byte for byte what QJsonDocument::toJson(Compact)
// writes (member order, escapes, numbers), into one buffer: Qt's writer makes a buffer for every
// string and number, and that was the larger part of a small reply's cost. The one difference is
// -0.0 (json_number), which a QJsonValue cannot hold.

#include "rpcwire_export.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

namespace RpcWire {

RPCWIRE_EXPORT QByteArray compactJson(const QJsonObject& object);
RPCWIRE_EXPORT QByteArray compactJson(const QJsonArray& array);

// A number as the writer gives it back, -0.0 included: QJsonValue keeps a double without a fraction
// as an integer, which has no sign of zero. -0.0 becomes a NaN of a payload of its own (any other
// NaN is written as null), which the writer writes as -0.0.
RPCWIRE_EXPORT QJsonValue json_number(double value);

// A stored JSON text as a value of a reply: its value (any kind, a bare scalar included) when
// QJsonValue holds every part of it as written; otherwise, for text that is no JSON (NaN), nests
// deeper than the parser goes, or holds an integer past 64 bits, a number too large or small for a
// double or -0 within it, the text itself as a string.
RPCWIRE_EXPORT QJsonValue json_text_value(QByteArrayView text);

} // namespace RpcWire
