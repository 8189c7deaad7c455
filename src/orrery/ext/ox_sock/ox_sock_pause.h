#pragma once
// Pausing a client's reading, the same for both line servers: the client's record marks it, the
// connection stops reading, and when the pause ends the lines that came before it are served first.

#include "ox_sock_connection.h"

#include <QObject>

namespace Socket {

template <class Clients, class Serve> void pause_reading(Clients& clients, QObject* client, bool paused, Serve serve)
{
    // Only a key: an object told of through a queued signal may be gone, or another transport's.
    auto* connection = static_cast<Connection*>(client);
    const auto it = clients.find(connection);
    if (it == clients.end() || it->paused == paused)
        return;
    it->paused = paused;
    connection->set_reading(!paused);
    // The lines that came before the pause go first, then the kernel's.
    if (!paused)
        serve(connection);
}

} // namespace Socket
