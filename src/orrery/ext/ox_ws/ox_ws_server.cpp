#include "ox_ws_server.h"

#include "ox_ws_checkedsocket.h"

#include <iapplication.h>
#include <isession.h>
#include <ox_acceptor.h>
#include <ox_install_dirs.h>
#include <ox_listen_address.h>
#include <ox_memory_limit.h>
#include <vexception.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <VLogger.h>
#include <fmt/format.h>
#include <unistd.h>

namespace WS {

namespace {

// How long a client closed for its missing login may take to answer the close.
constexpr int CLOSE_GRACE_MS = 5000;

template <typename Socket> QString ends_of(const Socket& socket)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(socket.peerAddress().toString())
        .arg(socket.peerPort())
        .arg(socket.localAddress().toString())
        .arg(socket.localPort());
}

QString client_name(const QWebSocket& connection)
{
    return QStringLiteral("Websocket client %1:%2").arg(connection.peerAddress().toString()).arg(connection.peerPort());
}

bool is_wildcard(const QHostAddress& address)
{
    return address == QHostAddress::Any || address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

QString existing_file(const QString& configured, const char* what)
{
    const QString path = resolve_config_path(configured);
    if (!QFileInfo::exists(path))
        throw VException(fmt::format("{} '{}' does not exist", what, configured));
    return path;
}

QList<QSslCertificate> read_certificates(const QString& path, const char* what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VException(fmt::format("failed to open {} '{}': {}", what, path, file.errorString()));
    return QSslCertificate::fromDevice(&file, QSsl::Pem);
}

// Ends the connection at once, dropping what waits to go out beneath the library: the library's own
// abort closes the socket it was given, which waits for what it holds.
void abort_connection(QWebSocket* connection, CheckedSocket* socket)
{
    if (socket)
        socket->abort_connection();
    else
        connection->abort();
}

} // namespace

QString resolve_config_path(const QString& name)
{
    if (QFileInfo(name).isRelative())
        return QStringLiteral("%1/%2").arg(VornPHPX::etc_dir(), name);
    return name;
}

QString listen_url(const Interface& iface)
{
    return QStringLiteral("%1://%2").arg(iface.tls ? QLatin1String("wss") : QLatin1String("ws"),
                                         VornPHPX::listen_address_text(iface.address, iface.port));
}

QSslConfiguration tls_configuration(const TlsSettings& tls)
{
    const QString cert_path = existing_file(tls.certificate_file, "certificate file");
    const QString key_path = existing_file(tls.private_key_file, "private key file");
    QString chain_path;
    if (tls.chain_file)
        chain_path = existing_file(*tls.chain_file, "chain file");

    if (QFileInfo(key_path).permissions() & QFileDevice::ReadOther)
        VLOG(VLogger::Warning,
             "Private key file '{}' is world-readable; consider changing its permissions to protect the key",
             key_path);

    QList<QSslCertificate> chain = read_certificates(cert_path, "certificate file");
    if (chain.isEmpty())
        throw VException(fmt::format("no PEM certificate found in '{}'", cert_path));
    if (tls.chain_file)
        chain += read_certificates(chain_path, "chain file");

    const QSslCertificate& leaf = chain.first();
    if (leaf.isNull())
        throw VException(fmt::format("leaf certificate in '{}' is invalid", cert_path));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (now < leaf.effectiveDate() || now > leaf.expiryDate())
        throw VException(fmt::format("certificate in '{}' is not within its validity period ({} to {})", cert_path,
                                     leaf.effectiveDate().toString(Qt::ISODate),
                                     leaf.expiryDate().toString(Qt::ISODate)));

    QFile key_file(key_path);
    if (!key_file.open(QIODevice::ReadOnly))
        throw VException(fmt::format("failed to open private key file '{}': {}", key_path, key_file.errorString()));
    const QByteArray pem = key_file.readAll();
    const QByteArray passphrase = tls.passphrase.value_or(QByteArray());
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, passphrase);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey, passphrase);
    if (key.isNull())
        throw VException(fmt::format(
            "could not load private key from '{}' (unsupported algorithm, corrupt file, or wrong passphrase)", key_path));

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(tls.minimum_protocol);
    return config;
}

Server::Server(const Args& args, QObject* parent)
    : QObject(parent),
      m_args(args),
      m_policy(args.allowed_origins, args.allowed_hosts),
      m_login(args.login),
      m_timer(new QTimer(this)),
      m_output_bound(args.output, QStringLiteral("Websocket clients"))
{
    m_timer->setInterval(KEEPALIVE_TICK_MS);
    connect(m_timer, &QTimer::timeout, this, &Server::timerTimeout);
    m_timer->start();
}

Server::~Server()
{
    // Connections and listeners die with us as children; their last signals must not reach a half-destroyed server.
    for (QWebSocket* connection : findChildren<QWebSocket*>())
        disconnect(connection, nullptr, this, nullptr);
    for (QWebSocketServer* listener : findChildren<QWebSocketServer*>())
        disconnect(listener, nullptr, this, nullptr);
}

bool Server::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize websocket server");
    connect(app, &VornPHPX::IApplication::ready, this, &Server::ready);
    connect(app, &VornPHPX::IApplication::terminating, this, &Server::terminating);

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

    for (const Interface& iface : m_args.interfaces) {
        auto* listener = new QWebSocketServer(m_args.server_name,
                                              iface.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode,
                                              this);
        if (iface.tls) {
            try {
                listener->setSslConfiguration(tls_configuration(*iface.tls));
            } catch (const VException& e) {
                VLOG(VLogger::Error, "Failed to initialise websocket interface '{}': {}", iface.name, e.what());
                delete listener;
                return false;
            }
        }
        connect(listener, &QWebSocketServer::newConnection, this, &Server::newConnection);
        connect(listener, &QWebSocketServer::closed, this, &Server::connectionClosed);
        const QString url = listen_url(iface);
        if (!listener->listen(iface.address, iface.port)) {
            VLOG(VLogger::Error, "Websocket server failed to start listening on {} : {}", url, listener->errorString());
            disconnect(listener, nullptr, this, nullptr);
            delete listener;
            return false;
        }
        // For good: the acceptor accepts, and hands each connection over once it is set up.
        listener->pauseAccepting();
        m_listeners.append(listener);
        Admission& admission = m_admission[listener];
        admission.url = url;
        admission.acceptor =
            new VornPHPX::Acceptor(listener->socketDescriptor(), QStringLiteral("Websocket server ") + url, this);
        connect(admission.acceptor, &VornPHPX::Acceptor::accepted, this,
                [this, listener](qintptr descriptor) { accept_connection(listener, descriptor); });
        admission.acceptor->follow_memory_limit();
        // Always: the console shows where the daemon listens, not only the log file.
        VLOG(VLogger::Always, "Websocket server interface '{}' is listening on {}", iface.name, url);
        if (!iface.tls && is_wildcard(iface.address))
            VLOG(VLogger::Warning,
                 "Websocket server interface '{}' listens on every interface without TLS: passwords cross the "
                 "network in the clear",
                 iface.name);
    }
    return true;
}

void Server::finalize()
{
    VLOG(VLogger::Trace, "Finalize websocket server");
    const QList<QWebSocketServer*> listeners = m_listeners;
    for (QWebSocketServer* listener : listeners) {
        Admission& admission = m_admission[listener];
        delete admission.acceptor; // before its descriptor goes
        admission.acceptor = nullptr;
        listener->close();
    }
    m_listeners.clear();
    m_session = nullptr;
    m_output_bound.tell_untold();
    m_warnings->flush();
}

void Server::ready()
{
    for (const Admission& admission : std::as_const(m_admission))
        if (admission.acceptor)
            admission.acceptor->set_accepting(true);
}

void Server::terminating()
{
    for (const Admission& admission : std::as_const(m_admission))
        if (admission.acceptor)
            admission.acceptor->set_accepting(false);
}

void Server::accept_connection(QWebSocketServer* listener, qintptr descriptor)
{
    // A login answered after its message (a password checked on the pool) frees its place now.
    m_login.refresh([this](QObject* connection) { return m_session && m_session->isLoggedIn(connection); });

    QTcpSocket* connection = listener->secureMode() == QWebSocketServer::SecureMode ? new QSslSocket(this)
                                                                                   : new QTcpSocket(this);
    if (!connection->setSocketDescriptor(descriptor)) {
        VLOG_RATED(*m_warnings, "Websocket clients that could not be set up", VLogger::Warning,
                   "Websocket client could not be set up: {}", connection->errorString());
        ::close(int(descriptor));
        delete connection;
        return;
    }
    const auto logging_in = [this](QObject* waiting) { return m_session && m_session->isLoggingIn(waiting); };
    if (const auto eviction = m_login.admit(connection, connection->peerAddress(), listener, logging_in)) {
        make_room(*eviction, m_admission.value(listener).url);
        // Every connection that could have made room is logging in: the newcomer goes.
        if (eviction->connection == connection) {
            connection->deleteLater();
            return;
        }
    }
    const QString ends = ends_of(*connection);
    m_handshaking.insert(ends, connection);
    // The listener object outlives its connections as our child; only its key is used here.
    connect(connection, &QObject::destroyed, this, [this, connection, ends] {
        m_login.forget(connection);
        if (m_handshaking.value(ends) == connection)
            m_handshaking.remove(ends);
    });
    auto* tls = qobject_cast<QSslSocket*>(connection);
    if (!tls) {
        auto* checked = new CheckedSocket(connection, m_policy);
        checked->set_warnings(m_warnings);
        listener->handleConnection(checked);
        return;
    }
    tls->setSslConfiguration(listener->sslConfiguration());
    connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        for (const QSslError& e : errors)
            VLOG_RATED(*m_warnings, "WebSocket SSL errors", VLogger::Warning,
                       "WebSocket SSL error: {}", e.errorString());
    });
    connect(tls, &QSslSocket::peerVerifyError, this, [this](const QSslError& e) {
        VLOG_RATED(*m_warnings, "WebSocket peer verify errors", VLogger::Warning, "WebSocket peer verify error: {}",
                   e.errorString());
    });
    // Until the TLS handshake ends the connection is ours; then the WebSocket library's.
    const QMetaObject::Connection dropped = connect(tls, &QAbstractSocket::disconnected, tls, &QObject::deleteLater);
    connect(tls, &QSslSocket::encrypted, this, [this, listener, tls, dropped] {
        disconnect(dropped);
        auto* checked = new CheckedSocket(tls, m_policy);
        checked->set_warnings(m_warnings);
        listener->handleConnection(checked);
    });
    // A client that never finishes the TLS handshake gets as long as one that never finishes the WebSocket one.
    QTimer::singleShot(listener->handshakeTimeoutMS(), tls, [tls] {
        if (!tls->isEncrypted())
            tls->abort();
    });
    tls->startServerEncryption();
}

void Server::newConnection()
{
    if (!m_session) {
        VLOG(VLogger::Error, "No ISession interface");
        return;
    }
    auto* listener = qobject_cast<QWebSocketServer*>(sender());
    if (!listener) {
        VLOG(VLogger::Warning, "Unknown websocket server");
        return;
    }
    QWebSocket* connection = listener->nextPendingConnection();
    if (!connection)
        return;
    connection->setParent(this);
    connection->setMaxAllowedIncomingFrameSize(quint64(VornPHPX::MESSAGE_SIZE_LIMIT));
    connection->setMaxAllowedIncomingMessageSize(quint64(VornPHPX::MESSAGE_SIZE_LIMIT));
    const QString address = connection->peerAddress().toString();
    const quint16 port = connection->peerPort();
    VLOG(VLogger::Info, "Websocket client {}:{} connected", address, port);

    // The login clock and count of the accepted socket go on with the connection. The accepted
    // socket's parent is the checked socket beneath the library's connection.
    QPointer<CheckedSocket> checked;
    if (QTcpSocket* accepted = m_handshaking.take(ends_of(*connection))) {
        m_login.rename(accepted, connection);
        checked = qobject_cast<CheckedSocket*>(accepted->parent());
    }
    connect(connection, &QObject::destroyed, this, [this, connection] { m_login.forget(connection); });

    VornPHPX::Session session = m_session->addClient(
        connection, [server = QPointer<Server>(this)](QObject& client, const QByteArray& json,
                                                      VornPHPX::ISession::Delivery delivery) {
            return server && server->send(client, json, delivery);
        });
    if (session.isNull()) {
        VLOG(VLogger::Warning, "Failed to create session for the websocket client {}:{}", address, port);
        connection->close(QWebSocketProtocol::CloseCodeNormal, QString());
        connection->deleteLater();
        return;
    }
    const QNetworkRequest request = connection->request();
    session->peer_kind = VornPHPX::SessionData::WebSocketPeer;
    session->peer_address = address;
    session->peer_port = port;
    session->x_forwarded_for = QString::fromLatin1(request.rawHeader("X-Forwarded-For"));
    session->x_real_ip = QString::fromLatin1(request.rawHeader("X-Real-IP"));
    session->forwarded = QString::fromLatin1(request.rawHeader("Forwarded"));

    ClientState state;
    state.socket = checked;
    state.reader = std::make_shared<VornPHPX::OutputBound::Reader>(
        [server = QPointer<Server>(this), connection] {
            if (server)
                server->close_unread(connection);
        },
        client_name(*connection));
    // The session manager tells what this connection's batches hold through it.
    state.reader->attach(connection);
    m_clients.insert(connection, state);
    connect(connection, &QWebSocket::bytesWritten, this, [this, connection] {
        const auto written = m_clients.find(connection);
        if (written == m_clients.end())
            return;
        written->reader->set_waiting(connection->bytesToWrite());
        if (written->input_held && !written->reader->holds_input()) {
            written->input_held = false;
            apply_pause(*written);
        }
    });
    m_session->setRoom(connection, [server = QPointer<Server>(this), connection](qint64 bytes) {
        return server && server->room_for(connection, bytes);
    });
    connect(connection, &QWebSocket::textMessageReceived, this, &Server::textMessageReceived);
    connect(connection, &QWebSocket::binaryMessageReceived, this, &Server::binaryMessageReceived);
    connect(connection, &QWebSocket::disconnected, this, &Server::clientDisconnected);
    connect(connection, &QWebSocket::pong, this, &Server::clientPong);
    if (checked)
        attach(connection, checked);
}

void Server::attach(QWebSocket* connection, CheckedSocket* socket)
{
    // The socket is the connection's child: these go with it.
    CheckedSocket::Hooks hooks;
    hooks.message = [this, connection](const FrameCheck::Message& message) { text_message(connection, message); };
    hooks.logged_in = [this, connection] { return m_session && m_session->isLoggedIn(connection); };
    hooks.holding = [this, connection](qint64 bytes) {
        const auto it = m_clients.find(connection);
        return it == m_clients.end() || it->reader->set_input(bytes);
    };
    hooks.own_frame = [this, connection](qint64 bytes) { return own_frame(connection, bytes); };
    hooks.own_written = [this, connection](qint64 queued) {
        if (const auto it = m_clients.find(connection); it != m_clients.end()) {
            it->reader->queued(queued);
            it->reader->set_waiting(connection->bytesToWrite());
        }
    };
    socket->attach(std::move(hooks));
}

bool Server::own_frame(QWebSocket* connection, qint64 bytes)
{
    const auto it = m_clients.find(connection);
    // Closed already and out of the map: its close frame goes, with nothing behind it.
    if (it == m_clients.end())
        return true;
    if (it->closing)
        return false;
    it->reader->set_waiting(connection->bytesToWrite());
    if (it->pinging)
        return true;
    if (it->reader->judge(m_output_bound, bytes, VornPHPX::ISession::Delivery::Reply) ==
        VornPHPX::OutputBound::Verdict::Send)
        return true;
    close_unread(connection);
    return false;
}

bool Server::send(QObject& client, const QByteArray& json, VornPHPX::ISession::Delivery delivery)
{
    auto* connection = qobject_cast<QWebSocket*>(&client);
    if (!connection) {
        VLOG(VLogger::Warning, "Invalid client");
        return false;
    }
    const auto it = m_clients.find(connection);
    if (it != m_clients.end() && it->closing)
        return false;
    VornPHPX::OutputBound::Reader* reader = it != m_clients.end() ? it->reader.get() : nullptr;
    VornPHPX::OutputBound::Verdict verdict = VornPHPX::OutputBound::Verdict::Send;
    if (reader) {
        verdict = reader->judge(m_output_bound, json.size(), delivery);
    } else {
        // Not entered yet or gone: judged alone.
        const qint64 waiting = connection->bytesToWrite();
        verdict = m_output_bound.judge(waiting, json.size(), delivery);
        m_output_bound.tell(verdict, waiting, json.size(), client_name(*connection));
    }
    switch (verdict) {
    case VornPHPX::OutputBound::Verdict::Send:
        break;
    case VornPHPX::OutputBound::Verdict::Drop:
        return false;
    case VornPHPX::OutputBound::Verdict::Close:
        close_unread(connection);
        return false;
    }
    const qint64 before = connection->bytesToWrite();
    CheckedSocket* socket = it != m_clients.end() ? it->socket.data() : nullptr;
    if (socket && connection->state() == QAbstractSocket::ConnectedState) {
        if (!socket->send_text(json))
            return false;
    } else {
        connection->sendTextMessage(QString::fromUtf8(json));
    }
    if (reader) {
        const qint64 after = connection->bytesToWrite();
        reader->queued(std::max<qint64>(0, after - before));
        reader->set_waiting(after);
    }
    return true;
}

bool Server::room_for(QWebSocket* connection, qint64 bytes)
{
    const auto it = m_clients.constFind(connection);
    if (it == m_clients.cend() || it->closing)
        return false;
    if (it->reader->room_for(m_output_bound, bytes))
        return true;
    close_unread(connection);
    return false;
}

void Server::close_unread(QWebSocket* connection)
{
    QPointer<CheckedSocket> socket;
    if (const auto it = m_clients.find(connection); it != m_clients.end()) {
        it->closing = true;
        socket = it->socket;
        // Its bytes are dropped with it.
        it->reader->release();
    }
    // Not now: the session manager is in the middle of this client's record. At once then, not
    // after a closing handshake that a client that does not read never completes.
    QMetaObject::invokeMethod(
        connection, [connection, socket] { abort_connection(connection, socket.data()); }, Qt::QueuedConnection);
}

void Server::pause(QObject* client, bool paused)
{
    // Only a key: an object told of through a queued signal may be gone, or another transport's.
    const auto it = m_clients.find(static_cast<QWebSocket*>(client));
    if (it == m_clients.end())
        return;
    it->batch_paused = paused;
    // A batch answered whose reply the client has not taken: nothing more of it is read until it has.
    if (!paused && it->reader->holds_input())
        it->input_held = true;
    apply_pause(*it);
}

void Server::apply_pause(const ClientState& state)
{
    if (state.socket)
        state.socket->set_paused(state.batch_paused || state.input_held);
}

void Server::connectionClosed()
{
    VLOG(VLogger::Info, "Websocket server closed");
    // Every listener's clients go, not only the closed one's.
    const QList<QWebSocket*> connections = m_clients.keys();
    m_clients.clear();
    for (QWebSocket* connection : connections) {
        m_login.forget(connection);
        connection->close(QWebSocketProtocol::CloseCodeNormal, QString());
        if (m_session)
            m_session->removeClient(connection);
        connection->deleteLater();
    }
}

void Server::clientDisconnected()
{
    auto* connection = qobject_cast<QWebSocket*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Unknown client disconnected");
        return;
    }
    VLOG(VLogger::Info, "Websocket client {}:{} disconnected", connection->peerAddress().toString(),
         connection->peerPort());
    if (connection->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
        VLOG_RATED(*m_warnings, QStringLiteral("Websocket clients closed from ") + connection->peerAddress().toString(),
                   VLogger::Warning, "Websocket client {}:{} closed: message too big",
                   connection->peerAddress().toString(), connection->peerPort());
    m_login.forget(connection);
    if (m_clients.remove(connection) > 0 && m_session)
        m_session->removeClient(connection);
    connection->deleteLater();
}

void Server::textMessageReceived(const QString& text)
{
    // Text messages come from the checked socket beneath the library as the bytes that came; this
    // is for a connection without one.
    auto* connection = qobject_cast<QWebSocket*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Message from an invalid client");
        return;
    }
    QByteArray utf8 = text.toUtf8();
    const RpcWire::MessageCost cost = RpcWire::MessageCost::of(utf8);
    text_message(connection, FrameCheck::Message{std::move(utf8), cost});
}

void Server::text_message(QWebSocket* connection, const FrameCheck::Message& message)
{
    if (auto it = m_clients.find(connection); it != m_clients.end()) {
        it->countdown = KEEPALIVE_TICKS;
        it->ping_pending = false;
    }
    if (message.cost.utf8_bytes() == 0) {
        // Echoed as a reply under the bound like any other: a peer sending empty frames without
        // reading must not grow the daemon.
        send(*connection, QByteArray(), VornPHPX::ISession::Delivery::Reply);
        return;
    }
    if (m_session) {
        if (!m_login.logged_in(connection) && VornPHPX::LoginWait::asks_to_log_in(QByteArrayView(message.utf8)))
            m_login.set_asking(connection);
        // Walked as it came: the session manager does not walk it again, and refuses it unparsed when
        // the walk found it too deep or too costly.
        m_session->handleWalkedMessage(connection, message.utf8, message.cost, false);
        if (m_clients.contains(connection))
            m_login.set_logged_in(connection, m_session->isLoggedIn(connection));
    }
}

void Server::binaryMessageReceived(const QByteArray& /*bytes*/)
{
    // The API speaks text only.
}

void Server::clientPong(quint64 elapsedTime, const QByteArray& /*payload*/)
{
    auto* connection = qobject_cast<QWebSocket*>(sender());
    if (!connection) {
        VLOG(VLogger::Warning, "Pong from an unknown client");
        return;
    }
    VLOG(VLogger::Trace, "PONG from {}:{} elapsed {} msec", connection->peerAddress().toString(),
         connection->peerPort(), elapsedTime);
    // Only a message restarts the countdown: a client that merely answers pings keeps being pinged.
    if (auto it = m_clients.find(connection); it != m_clients.end())
        it->ping_pending = false;
}

void Server::timerTimeout()
{
    QList<QWebSocket*> timed_out;
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        QWebSocket* connection = it.key();
        ClientState& state = it.value();
        if (state.countdown <= 0) {
            VLOG(VLogger::Warning, "Unexpected WebSocket client {}:{} with zero ping count",
                 connection->peerAddress().toString(), connection->peerPort());
            state.countdown = KEEPALIVE_TICKS;
            continue;
        }
        // Measured afresh: the tally is only as new as the socket's last signal.
        state.reader->set_waiting(connection->bytesToWrite());
        // Output that waits and does not move ends the client, whatever it sends meanwhile.
        const int quiet = state.reader->tick();
        if (quiet >= VornPHPX::OutputBound::Reader::STALLED_TICKS) {
            timed_out.append(connection);
            continue;
        }
        // Not read while the daemon is past its soft memory limit: its messages and pongs wait unseen.
        if (Orrery::MemoryLimit::Input::stopped())
            continue;
        if (--state.countdown > 0)
            continue;
        if (state.ping_pending) {
            // Its pong waits behind what the client is still reading: output that moved within the
            // countdown answers for it.
            if (state.reader->waiting() > 0 && quiet < KEEPALIVE_TICKS) {
                state.countdown = KEEPALIVE_TICKS;
                continue;
            }
            timed_out.append(connection);
            continue;
        }
        VLOG(VLogger::Trace, "PING to {}:{}", connection->peerAddress().toString(), connection->peerPort());
        state.ping_pending = true;
        state.countdown = KEEPALIVE_TICKS;
        state.pinging = true;
        connection->ping(QByteArray());
        state.pinging = false;
    }
    // Closing can report the disconnect at once, so the map is not walked while it happens.
    for (QWebSocket* connection : std::as_const(timed_out))
        drop_client(connection);
    close_overdue_clients();
}

void Server::close_overdue_clients()
{
    const QList<QObject*> overdue =
        m_login.overdue([this](QObject* connection) { return m_session && m_session->isLoggedIn(connection); });
    // Every entry is alive: each is forgotten when its object goes.
    for (QObject* object : overdue) {
        m_login.forget(object);
        auto* connection = qobject_cast<QWebSocket*>(object);
        if (!connection) {
            // Still in its handshake, which has a time-out of its own.
            if (auto* socket = qobject_cast<QTcpSocket*>(object))
                socket->abort();
            continue;
        }
        // One warning per interval, the others at info level (see the TCP server).
        const auto told = m_login.notice_overdue();
        VLOG(told.warn ? VLogger::Warning : VLogger::Info,
             "Websocket client {}:{} did not log in within {} s; closing it ({} more closed since the last warning)",
             connection->peerAddress().toString(), connection->peerPort(), m_login.timeout_ms() / 1000,
             told.unwarned);
        const bool known = m_clients.contains(connection);
        const ClientState state = m_clients.take(connection);
        if (known && m_session)
            m_session->removeClient(connection);
        close_client(connection, state);
    }
}

void Server::make_room(const VornPHPX::LoginWait::Eviction& eviction, const QString& url)
{
    QObject* object = eviction.connection;
    auto* socket = qobject_cast<QAbstractSocket*>(object);
    auto* connection = qobject_cast<QWebSocket*>(object);
    const QHostAddress address = connection ? connection->peerAddress() : socket ? socket->peerAddress() : QHostAddress();
    const quint16 port = connection ? connection->peerPort() : socket ? socket->peerPort() : 0;
    const QString holder = eviction.full == VornPHPX::LoginWait::Eviction::Full::Address
                               ? QStringLiteral("from ") + eviction.network
                               : QStringLiteral("on ") + url;
    VLOG(eviction.warn ? VLogger::Warning : VLogger::Debug,
         "Websocket client {}:{} closed to make room: {} connections {} have not logged in ({} more closed since the "
         "last warning)",
         address.toString(), port, eviction.held, holder, eviction.unwarned);
    if (!connection) {
        // Still in its handshake.
        if (socket)
            socket->abort();
        return;
    }
    const bool known = m_clients.contains(connection);
    const ClientState state = m_clients.take(connection);
    if (known && m_session)
        m_session->removeClient(connection);
    // At once, not after a closing handshake: the place is needed now.
    abort_connection(connection, state.socket.data());
}

void Server::drop_client(QWebSocket* connection)
{
    const ClientState state = m_clients.take(connection);
    if (m_session)
        m_session->removeClient(connection);
    VLOG_RATED(*m_warnings, QStringLiteral("Websocket clients timed out from ") + connection->peerAddress().toString(),
               VLogger::Warning, "Websocket client {}:{} timeout", connection->peerAddress().toString(),
               connection->peerPort());
    close_client(connection, state);
}

void Server::close_client(QWebSocket* connection, const ClientState& state)
{
    if (connection->bytesToWrite() > 0) {
        // It has not taken what it was sent: a close frame behind that would wait as long, holding
        // it all. At once then; it sees an abnormal end after what it has read.
        abort_connection(connection, state.socket.data());
        if (state.reader)
            state.reader->release();
    } else {
        connection->close(QWebSocketProtocol::CloseCodeNormal, QString());
        // A client that does not answer the close goes all the same.
        QTimer::singleShot(CLOSE_GRACE_MS, connection, [connection, socket = state.socket] {
            abort_connection(connection, socket.data());
        });
    }
    // Its part of the tally goes only with its bytes.
    if (state.reader)
        state.reader->set_waiting(connection->bytesToWrite());
}

} // namespace WS
