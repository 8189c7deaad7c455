#pragma once
// The one JSON-RPC exchange of every client object (fleet, monitoring, job queue): the request
// takes the connection's next id, notifications that arrive meanwhile are passed over, and the
// reply's "result" comes back, or a VException with the reply's error.

#include <vexception.h>

#include <QJsonValue>
#include <QString>

namespace OrreryCtl {

class Socket;

// The daemon answered with an error: its text is the reply's, as `call` words it. Every other
// failure of an exchange (connection, time-out, a reply that cannot be read) is a plain VException.
class DaemonError : public VException
{
public:
    using VException::VException;
};

// The fleet and monitoring clients send their requests indented over several lines, the
// job-queue client on one line.
enum class RequestLayout { Indented, Compact };

// How long a call waits for its reply. A call that changes state or moves a whole configuration
// may take the daemon longer, and after a time-out the daemon may still carry it out.
struct Wait {
    int timeout_ms;
    bool changes;
};
inline constexpr Wait READ_WAIT{1000, false};
inline constexpr Wait CHANGE_WAIT{30000, true};

// Added to the time-out text of a call that changes state.
inline constexpr char UNKNOWN_OUTCOME[] = "The outcome is unknown; check before repeating the command";

struct CallOptions {
    RequestLayout layout = RequestLayout::Indented;
    // The daemon's error text after "Error: " (fleet, monitoring), or as received (job queue).
    bool prefix_error = true;
    // A reply without "result" fails; otherwise the result is undefined then.
    bool needs_result = true;
    Wait wait = READ_WAIT;
};

// Switches the connection to JSON-RPC, sends {"id", "method", "params"} ("params" left out when
// null or undefined) and takes the next message that carries no "event" as the reply. Throws
// VException: "Failed to parse response from Orrery daemon", DaemonError with the error's "message"
// (after "Error: " when asked; control characters escaped), "Missing 'result' in the response", or what
// the socket throws; a time-out of a changing call adds UNKNOWN_OUTCOME.
QJsonValue call(Socket& socket, const QString& method, const QJsonValue& params, const CallOptions& options);

// Indented or compact, a result needed, the read wait, "Error: " before the daemon's text.
QJsonValue call(Socket& socket, const QString& method, const QJsonValue& params, RequestLayout layout);

} // namespace OrreryCtl
