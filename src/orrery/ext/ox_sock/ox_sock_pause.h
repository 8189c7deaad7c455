#pragma once
// Pausing a client's reading, the same for both line servers: the client's record marks it, the
// connection stops reading, and when the pause ends the lines that came before it are served first.
// After a batch, reading also waits while the batch's reply waits in the daemon behind more than
// 1 MiB (the client does not read what it asked for): it resumes as that reply goes. So batches
// that are never read cost no more than one kernel buffer's worth each.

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
    // A batch answered whose reply the client has not taken: nothing more of it is read until it has.
    if (!paused && it->output->holds_input())
        it->held = true;
    connection->set_reading(!paused && !it->held);
    // The lines that came before the pause go first, then the kernel's.
    if (!paused && !it->held)
        serve(connection);
}

// Reading again once the output holds the input no longer, unless a batch holds it.
template <class Clients, class Serve> void resume_when_free(Clients& clients, Connection* connection, Serve serve)
{
    const auto it = clients.find(connection);
    if (it == clients.end())
        return;
    it->output->on_input_free([&clients, connection, serve] {
        const auto found = clients.find(connection);
        if (found == clients.end() || !found->held || found->output->holds_input())
            return;
        found->held = false;
        if (found->paused)
            return;
        connection->set_reading(true);
        serve(connection);
    });
}

} // namespace Socket
