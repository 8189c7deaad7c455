#include "ox_sock_tcpserver.h"
#include "ox_sock_pause.h"

#include <ox_listen_address.h>

#include <iapplication.h>
#include <isession.h>
#include <ox_acceptor.h>

#include <QTcpServer>
#include <QTimer>

#include <VLogger.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Socket {

namespace {

bool is_wildcard(const QHostAddress& address)
{
    return address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

// The peer's address and port of a connected TCP socket; null and 0 when the kernel tells none.
std::pair<QHostAddress, quint16> peer_of(int descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {QHostAddress(), 0};
    quint16 port = 0;
    if (address.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    else if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return {QHostAddress(reinterpret_cast<const sockaddr*>(&address)), port};
}

} // namespace

TcpServer::TcpServer(const Args& args, QObject* parent)
    : QObject(parent), m_args(args), m_login(args.login), m_login_timer(new QTimer(this)),
      m_output_bound(std::make_shared<VornPHPX::OutputBound>(args.output, QStringLiteral("TCP/IP socket clients"))),
      m_memory_input([this](bool stop) {
          for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it)
              it.key()->set_held(stop);
      })
{
    m_login_timer->setInterval(LOGIN_TICK_MS);
    connect(m_login_timer, &QTimer::timeout, this, &TcpServer::close_overdue_clients);
    connect(m_login_timer, &QTimer::timeout, this, &TcpServer::close_stalled_clients);
    m_login_timer->start();
}

TcpServer::~TcpServer()
{
    for (Connection* connection : findChildren<Connection*>()) {
        disconnect(connection, nullptr, this, nullptr);
        connection->on_input(nullptr);
    }
    qDeleteAll(m_listeners);
}

bool TcpServer::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initializing TCP/IP socket server");
    connect(app, &VornPHPX::IApplication::ready, this, &TcpServer::ready);
    connect(app, &VornPHPX::IApplication::terminating, this, &TcpServer::terminating);
    QObject* found = app->getInterface("ISession");
    m_session = found ? qobject_cast<VornPHPX::ISession*>(found) : nullptr;
    if (!m_session) {
        VLOG(VLogger::Error, "No ISession interface");
        return false;
    }
    // A login that a user manager answered later shows at the next tick.
    connect(m_session, &VornPHPX::ISession::sessionCreated, this, [this] { m_login.note_login(); });
    connect(m_session, &VornPHPX::ISession::clientBusy, this, [this](QObject* client) { pause(client, true); });
    // Not inside the session manager's pass: it may still be on the stack.
    connect(m_session, &VornPHPX::ISession::clientIdle, this, [this](QObject* client) { pause(client, false); },
            Qt::QueuedConnection);
    for (const QString& text : m_args.interfaces) {
        QHostAddress address;
        quint16 port = 0;
        if (!VornPHPX::parse_listen_address(text, address, port)) {
            VLOG(VLogger::Error, "Invalid TCP/IP socket server interface '{}'", text);
            return false;
        }
        auto* server = new QTcpServer(this);
        if (!server->listen(address, port)) {
            VLOG(VLogger::Error, "TCP/IP socket server failed to start listening on tcp://{}: {}",
                 VornPHPX::listen_address_text(address, port), server->errorString());
            delete server;
            return false;
        }
        // For good: Qt's own accepting spins or stops at the descriptor limit; the acceptor takes over.
        server->pauseAccepting();
        auto* listener = new Listener;
        listener->server = server;
        listener->url = QStringLiteral("tcp://") + VornPHPX::listen_address_text(address, port);
        listener->acceptor = new VornPHPX::Acceptor(server->socketDescriptor(),
                                                    QStringLiteral("TCP/IP socket server ") + listener->url, this);
        connect(listener->acceptor, &VornPHPX::Acceptor::accepted, this, &TcpServer::new_connection);
        listener->acceptor->follow_memory_limit();
        m_listeners.append(listener);
        // Always: the console shows where the daemon listens, not only the log file.
        VLOG(VLogger::Always, "TCP/IP socket server is listening on {}", listener->url);
        if (is_wildcard(address))
            VLOG(VLogger::Warning,
                 "TCP/IP socket server interface '{}' listens on every interface without TLS: passwords cross "
                 "the network in the clear",
                 text);
    }
    return true;
}

void TcpServer::finalize()
{
    VLOG(VLogger::Trace, "Finalizing TCP/IP socket server");
    // Closing can report the disconnect at once, which edits the map and hands the session back.
    const QList<Connection*> connections = m_clients.keys();
    for (Connection* connection : connections) {
        connection->close();
        connection->deleteLater();
    }
    m_clients.clear();
    for (Listener* listener : std::as_const(m_listeners)) {
        delete listener->acceptor; // before its descriptor goes
        listener->server->close();
        delete listener->server;
        delete listener;
    }
    m_listeners.clear();
    m_session = nullptr;
    m_output_bound->tell_untold();
}

void TcpServer::ready()
{
    for (Listener* listener : std::as_const(m_listeners))
        listener->acceptor->set_accepting(true);
}

void TcpServer::terminating()
{
    for (Listener* listener : std::as_const(m_listeners))
        listener->acceptor->set_accepting(false);
}

void TcpServer::new_connection(qintptr descriptor)
{
    Listener* listener = nullptr;
    for (Listener* l : std::as_const(m_listeners))
        if (l->acceptor == sender())
            listener = l;
    if (!listener) {
        VLOG(VLogger::Warning, "Unknown TCP/IP socket server");
        ::close(int(descriptor));
        return;
    }
    if (!m_session) {
        VLOG(VLogger::Error, "No ISession interface");
        ::close(int(descriptor));
        return;
    }
    const auto [peer, port] = peer_of(int(descriptor));
    const QString address = peer.toString();
    auto* connection = new Connection(int(descriptor), this);
    connection->set_held(Orrery::MemoryLimit::Input::stopped());
    VLOG(VLogger::Info, "TCP/IP socket client {}:{} connected", address, port);

    // A login answered after its message (a password checked on the pool) frees its place now.
    m_login.refresh([this](QObject* waiting_one) { return m_session->isLoggedIn(waiting_one); });
    const auto logging_in = [this](QObject* waiting) { return m_session->isLoggingIn(waiting); };
    if (const auto eviction = m_login.admit(connection, peer, listener, logging_in)) {
        make_room(*eviction, *listener);
        // Every connection that could have made room is logging in: the newcomer goes.
        if (eviction->connection == connection) {
            connection->deleteLater();
            return;
        }
    }

    const OutputPtr output = std::make_shared<Output>(
        connection, m_output_bound, QStringLiteral("TCP/IP socket client %1:%2").arg(address).arg(port));
    VornPHPX::Session session = m_session->addClient(connection, framed_sender(output));
    if (session.isNull()) {
        VLOG(VLogger::Warning, "Failed to create session for the TCP/IP socket client {}:{}", address, port);
        m_login.forget(connection);
        connection->close();
        connection->deleteLater();
        return;
    }
    m_session->setRoom(connection, [output](qint64 bytes) { return output->room_for(bytes); });
    session->peer_kind = VornPHPX::SessionData::TcpPeer;
    session->peer_address = address;
    session->peer_port = port;
    session->x_forwarded_for.clear();
    session->x_real_ip.clear();
    session->forwarded.clear();

    Client client;
    client.output = output;
    client.listener = listener;
    client.address = address;
    client.port = port;
    m_clients.insert(connection, client);
    connect(connection, &Connection::disconnected, this, &TcpServer::client_disconnected);
    resume_when_free(m_clients, connection, [this](Connection* c) { serve_lines(c); });
    // Dropped in the destructor, with the signals.
    connection->on_input([this, connection] { client_ready_read(connection); });
}

void TcpServer::client_ready_read(Connection* connection)
{
    auto it = m_clients.find(connection);
    if (it == m_clients.end()) {
        VLOG(VLogger::Warning, "Unknown client ready to read");
        connection->close();
        return;
    }
    // Held here: handling a message may remove the entry, and what it answered must still go out.
    const OutputPtr output = it->output;
    switch (connection->receive(it->reader)) {
    case Connection::Received::Data:
        break;
    case Connection::Received::Nothing:
        return;
    case Connection::Received::Overflow:
        VLOG(VLogger::Warning, "Buffer overflow");
        connection->close();
        return;
    case Connection::Received::End:
        connection->close();
        return;
    }
    serve_lines(connection);
}

void TcpServer::serve_lines(Connection* connection)
{
    auto it = m_clients.find(connection);
    if (it == m_clients.end())
        return;
    const OutputPtr output = it->output;
    {
        const Output::Pass pass(*output);
        for (;;) {
            // Looked up again for every message: handling one may run code that changes the map.
            it = m_clients.find(connection);
            if (it == m_clients.end())
                return;
            if (it->paused || it->held)
                break;
            qsizetype budget = it->reader.pending();
            it->reader.set_cost_bound(output->message_cost_bound());
            const LineReader::Step step = it->reader.frame(budget);
            if (step == LineReader::Step::More)
                break;
            switch (step) {
            case LineReader::Step::Overflow:
                VLOG(VLogger::Warning, "Buffer overflow");
                // What the pass gathered first: replies before the overflow still arrive.
                output->close_pass();
                connection->close();
                return;
            case LineReader::Step::Complete:
                if (m_session) {
                    const LineReader::Message message = it->reader.take_message();
                    // Handed on: the session manager counts it from here.
                    if (!output->set_input(it->reader.held()))
                        return;
                    if (!m_login.logged_in(connection) && VornPHPX::LoginWait::asks_to_log_in(message.utf8))
                        m_login.set_asking(connection);
                    m_session->handleWalkedMessage(connection, message.utf8, message.cost, false);
                    if (m_clients.contains(connection))
                        m_login.set_logged_in(connection, m_session->isLoggedIn(connection));
                }
                break;
            case LineReader::Step::Idle:
                output->write("\n");
                break;
            case LineReader::Step::More:
                break;
            }
        }
        // What the framing holds now counts for the connection: a message coming in pieces included.
        if (!output->set_input(it->reader.held()))
            return;
    }
    // Out at once: a client that shut its side after its request is dropped when that end is read,
    // and what is still buffered then is lost.
    connection->flush();
}

void TcpServer::pause(QObject* client, bool paused)
{
    pause_reading(m_clients, client, paused, [this](Connection* connection) { serve_lines(connection); });
}

void TcpServer::make_room(const VornPHPX::LoginWait::Eviction& eviction, const Listener& listener)
{
    auto* connection = static_cast<Connection*>(eviction.connection);
    const auto it = m_clients.constFind(connection);
    const QString holder = eviction.full == VornPHPX::LoginWait::Eviction::Full::Address
                               ? QStringLiteral("from ") + eviction.network
                               : QStringLiteral("on ") + listener.url;
    VLOG(eviction.warn ? VLogger::Warning : VLogger::Debug,
         "TCP/IP socket client {}:{} closed to make room: {} connections {} have not logged in ({} more closed "
         "since the last warning)",
         it != m_clients.cend() ? it->address : eviction.network, it != m_clients.cend() ? it->port : quint16(0),
         eviction.held, holder, eviction.unwarned);
    // Reports the disconnect at once, which hands the session back.
    connection->abort();
}

void TcpServer::close_overdue_clients()
{
    const QList<QObject*> overdue =
        m_login.overdue([this](QObject* connection) { return m_session && m_session->isLoggedIn(connection); });
    // Closing can report the disconnect at once, so the list is taken before any closes.
    for (QObject* object : overdue) {
        const auto it = m_clients.constFind(static_cast<Connection*>(object));
        if (it == m_clients.cend()) {
            m_login.forget(object);
            continue;
        }
        // A host that opens connections and never logs in must not fill the log: one warning per
        // interval, the others at info level.
        const auto told = m_login.notice_overdue();
        VLOG(told.warn ? VLogger::Warning : VLogger::Info,
             "TCP/IP socket client {}:{} did not log in within {} s; closing it ({} more closed since the last "
             "warning)",
             it->address, it->port, m_login.timeout_ms() / 1000, told.unwarned);
        it.key()->abort();
    }
}

void TcpServer::close_stalled_clients()
{
    QList<Connection*> stalled;
    for (auto it = m_clients.cbegin(); it != m_clients.cend(); ++it)
        if (it->output->tick() >= VornPHPX::OutputBound::Reader::STALLED_TICKS)
            stalled.append(it.key());
    // Closing reports the disconnect at once, which edits the map.
    for (Connection* connection : std::as_const(stalled)) {
        const auto it = m_clients.constFind(connection);
        if (it == m_clients.cend())
            continue;
        VLOG(VLogger::Warning,
             "TCP/IP socket client {}:{} does not read: {} bytes have waited for it for {} s without moving; closing it",
             it->address, it->port, it->output->unsent(), VornPHPX::OutputBound::Reader::STALLED_TICKS);
        // What waits goes first: handing it to the closing socket would copy it only to drop it.
        it->output->close_unread();
    }
}

void TcpServer::client_disconnected()
{
    auto* connection = qobject_cast<Connection*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Unknown client disconnected");
        return;
    }
    const auto it = m_clients.constFind(connection);
    const bool known = it != m_clients.cend();
    VLOG(VLogger::Info, "TCP/IP socket client {}:{} disconnected", known ? it->address : QString(),
         known ? it->port : quint16(0));
    m_login.forget(connection);
    if (known) {
        m_clients.erase(it);
        if (m_session)
            m_session->removeClient(connection);
    }
    connection->deleteLater();
}

} // namespace Socket
