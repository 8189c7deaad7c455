#pragma once
// The values that the tool reads and writes whole in the daemon's configuration store (the tracked
// INI directives, the monitoring rules), over the fleet and monitoring clients' exchange: indented
// requests, "Error: " before the daemon's text.

#include <QJsonValue>
#include <QString>

#include <optional>

namespace OrreryCtl {

class Socket;

// "conf.get": the "value" of the first entry of the answer; no value when the answer lists none.
// Throws "Missing 'value' in the response" for an entry without one, and what the exchange throws.
std::optional<QJsonValue> get_conf_value(Socket& socket, const QString& ns, const QString& key);

// "conf.set" with the value as given; the store's new configuration id. Waits as long as calls that
// change state do. Throws "Missing 'cid' value in the response", and what the exchange throws.
quint32 set_conf_value(Socket& socket, const QString& ns, const QString& key, const QJsonValue& value);

} // namespace OrreryCtl
