#pragma once
// The watch commands' wait for notifications: messages read from the tool's connection until
// Ctrl-C, each handed to the client that subscribed. Ctrl-C only sets the stop flag while the loop
// runs; before and after, it has its default action.

#include <QJsonObject>

#include <functional>

namespace OrreryCtl {

class Socket;

// Switches the connection to JSON-RPC and hands every message that is a JSON object to
// `on_message` until Ctrl-C. The SIGINT handler is restored also when a failure leaves the loop.
// Throws VException: `parse_error` for a message that is no JSON object, "Connection to the Orrery
// daemon closed" when the daemon closes the connection, and what `on_message` or the socket throws.
void run_event_loop(Socket& socket, const char* parse_error, const std::function<void(const QJsonObject&)>& on_message);

} // namespace OrreryCtl
