#pragma once
// Pausing a client's reading, the same for both line servers: the client's record marks it, the
// connection stops reading, and when the pause ends the lines that came before it are served first.
// Reading also waits while a reply of the client waits in the daemon behind more than 1 MiB (the
// client does not read what it asked for): it resumes as that reply goes.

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
    connection->set_reading(!paused && !it->output->holds_input());
    // The lines that came before the pause go first, then the kernel's.
    if (!paused)
        serve(connection);
}

// Whether the connection may read now; stops its reading when its output holds the input.
template <class Client> bool may_read(Connection* connection, const Client& client)
{
    if (!client.output->holds_input())
        return true;
    connection->set_reading(false);
    return false;
}

// Reading again once the output holds the input no longer, unless a batch holds it.
template <class Clients, class Serve> void resume_when_free(Clients& clients, Connection* connection, Serve serve)
{
    const auto it = clients.find(connection);
    if (it == clients.end())
        return;
    it->output->on_input_free([&clients, connection, serve] {
        const auto found = clients.find(connection);
        if (found == clients.end() || found->paused || found->output->holds_input())
            return;
        connection->set_reading(true);
        serve(connection);
    });
}

} // namespace Socket
