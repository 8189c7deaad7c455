#pragma once
// One JSON-RPC request to the daemon and its reply, for the modules' wrapper objects: the request
// takes the connection's next id, the reply must be an object with "result".

#include <QJsonValue>
#include <QString>

namespace OrreryCtl {

class Socket;

// The fleet and monitoring wrappers send their requests indented over several lines, the
// job-queue wrapper on one line.
enum class RequestLayout { Indented, Compact };

// Switches the connection to JSON-RPC, sends {"id", "method", "params"} ("params" left out when
// null or undefined) and returns the reply's "result". Throws VException: "Failed to parse response from
// Orrery daemon", "Error: {}" with the error's message, "Missing 'result' in the response", or
// what the socket throws.
QJsonValue call(Socket& socket, const QString& method, const QJsonValue& params, RequestLayout layout);

} // namespace OrreryCtl
