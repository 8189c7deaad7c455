#include "orreryctl_event_loop.h"

#include "orreryctl_console.h"
#include "orreryctl_socket.h"

#include <vexception.h>

#include <QJsonDocument>

namespace OrreryCtl {

namespace {

class SigintGuard
{
public:
    SigintGuard() { install_sigint_handler(); }
    ~SigintGuard() { restore_sigint_handler(); }
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;
};

bool stopped()
{
    return sigint_received.load(std::memory_order_relaxed);
}

} // namespace

void run_event_loop(Socket& socket, const char* parse_error, const std::function<void(const QJsonObject&)>& on_message)
{
    socket.switch_to_json_rpc();
    const SigintGuard guard;
    while (!stopped()) {
        const QByteArray message = socket.receive_until_stopped();
        if (message.isNull()) {
            // Without Ctrl-C the wait ends only when the daemon has gone: no more events can come,
            // and waiting for Ctrl-C would only hide that.
            if (!stopped())
                throw VException("Connection to the Orrery daemon closed");
            continue;
        }
        const QJsonDocument document = QJsonDocument::fromJson(message);
        if (!document.isObject())
            throw VException(parse_error);
        on_message(document.object());
    }
}

} // namespace OrreryCtl
