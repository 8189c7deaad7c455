#include "ox_zmq_socket.h"

#include "iapplication.h"
#include "iphprequest.h"
#include "irequestidholder.h"
#include "ox_zmq_args.h"
#include "ox_zmq_feeds.h"
#include "ox_zmq_frame_classifier.h"
#include "ox_zmq_handoff.h"
#include "ox_zmq_node_data_collector.h"
#include "ox_zmq_peer_filter.h"
#include "ox_zmq_rpc_clients.h"
#include "ox_zmq_rpc_codetrace.h"
#include "ox_zmq_rpc_daemon.h"
#include "ox_zmq_rpc_ivornrpc.h"
#include "ox_zmq_rpc_kite.h"
#include "ox_zmq_rpc_monitor.h"
#include "ox_zmq_rpc_php.h"
#include "ox_zmq_session.h"
#include "ox_zmq_zap_handler.h"
#include "ox_zmq_zeromq.h"

#include <vrpc_services.h>

#include "ox_data_bound.h"

#include "data/records.h"
#include "vorn/config.pb.h"
#include "vorn/vornphp.pb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>

#include <VLogger.h>
#include <VUtils.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

namespace ZMQ {

namespace {

constexpr int kPollTimeoutMs = 1000;
constexpr int kReceiveTimeoutMs = 1000;
constexpr int kMaxUnpolledMessages = 64;
constexpr int kZapEnforceDomain = 93; // ZMQ_ZAP_ENFORCE_DOMAIN, a draft option in libzmq 4.3
// Publications each carry the whole configuration; beyond this many pending only the newest count.
constexpr std::size_t kMaxPendingPublications = 64;
// The answer to a message refused at the decode pool's bound, as the code-trace intake answers
// what it cannot take.
constexpr const char* kPoolFull = "Too many large messages wait to be decoded";
constexpr int32_t kPoolFullCode = 5;

// Messages that a peer may pipeline on one connection before ZeroMQ stops reading it (a node's
// request socket sends one at a time): with the decode pool's bound per connection, what one peer
// can make the daemon hold in frames is this many of its largest frames, not a thousand.
constexpr int kReceiveHighWaterMark = 16;
// The largest frame that any bound lets through: a code-trace part or a body at the largest data
// bound a directive allows, with room for the header. A larger one ends the peer's connection.
constexpr int64_t kMaxFrameBytes = (int64_t(Orrery::DataBound::MaxMiB) << 20) + 64 * 1024;
// The answer to a message whose reply could not be built.
constexpr const char* kOutOfMemory = "Out of memory";

const char* errorText(int code)
{
    return code == 0 ? "" : zmq_strerror(code);
}

template <class Interface> Interface* lookup(VornPHPX::IApplication* app, const char* name, const char* iid)
{
    QObject* object = app->getInterface(name);
    if (!object)
        return nullptr;
    if (void* cast = object->qt_metacast(iid))
        return static_cast<Interface*>(cast);
    return qobject_cast<Interface*>(object);
}

// Connects a signal of the worker to the feed signal of the same record, through the hand-off.
template <class Feed, class Base, class... SignalArgs, class... FeedArgs>
void relay(SocketServer* server, void (SocketServer::*signal)(SignalArgs...), Handoff* handoff, Feed* feed,
           void (Base::*feedSignal)(FeedArgs...))
{
    Base* target = feed;
    QObject::connect(
        server, signal, server,
        [handoff, target, feedSignal](SignalArgs... args) {
            handoff->post([target, feedSignal, args...] { (target->*feedSignal)(args...); });
        },
        Qt::DirectConnection);
}

} // namespace

SocketServer::SocketServer(Args* args, QObject* parent) : QThread(parent), m_args(args)
{
    m_context = zmq_ctx_new();
    // Busy nodes keep one I/O thread fully occupied with their connections' reads and writes; a
    // second one takes half of the connections.
    zmq_ctx_set(m_context, ZMQ_IO_THREADS, 2);
    // 0 means "no client" on the wire.
    do
        m_nextRpcClientId = QRandomGenerator::system()->generate();
    while (m_nextRpcClientId == 0);

    orrery::data::registerMetaTypes();
    qRegisterMetaType<Orrery::MessageType>("Orrery::MessageType");
    qRegisterMetaType<ZMQ::NodeData>("ZMQ::NodeData");

    m_nodeRegistry = std::make_unique<NodeDataCollector>(*m_args);
    m_fleet = std::make_unique<Session>(*m_nodeRegistry);

    // An expired request ends like an RSHUTDOWN, on the worker thread where expiry runs.
    connect(&m_tracker, &RequestTracker::expired, this, &SocketServer::php_rshutdown, Qt::DirectConnection);

    m_phpReal = std::make_unique<PhpReal>();
    m_kiteReal = std::make_unique<KiteReal>();
    m_monitorReal = std::make_unique<MonitorReal>();
    m_ctReal = std::make_unique<CTReal>();

    // Every record crosses to the main thread through the hand-off, where the feed object emits it.
    m_handoff = std::make_unique<Handoff>();
    // The worker wakes the main thread before it waits for the nodes (see pollOnce).
    m_handoff->defer_wakeups_from(this);
    Handoff* handoff = m_handoff.get();
    using VornPHPX::IPhpReal;
    PhpReal* php = m_phpReal.get();
    relay(this, &SocketServer::php_rinit, handoff, php, &IPhpReal::rinit);
    relay(this, &SocketServer::php_rinit_data, handoff, php, &IPhpReal::rinit_data);
    relay(this, &SocketServer::php_rshutdown_data, handoff, php, &IPhpReal::rshutdown_data);
    relay(this, &SocketServer::php_rshutdown, handoff, php, &IPhpReal::rshutdown);
    relay(this, &SocketServer::php_job_scheduled, handoff, php, &IPhpReal::job_scheduled);
    relay(this, &SocketServer::php_error, handoff, php, &IPhpReal::php_error);
    relay(this, &SocketServer::php_superglobals, handoff, php, &IPhpReal::superglobals);
    relay(this, &SocketServer::php_superglobals_changed, handoff, php, &IPhpReal::superglobals_changed);
    relay(this, &SocketServer::php_request_headers, handoff, php, &IPhpReal::request_headers);
    relay(this, &SocketServer::php_post_data, handoff, php, &IPhpReal::post_data);
    relay(this, &SocketServer::php_response_headers, handoff, php, &IPhpReal::response_headers);
    relay(this, &SocketServer::php_response_body, handoff, php, &IPhpReal::response_body);

    KiteReal* kite = m_kiteReal.get();
    relay(this, &SocketServer::kite_functions, handoff, kite, &VornPHPX::IKiteReal::functions);
    relay(this, &SocketServer::kite_storage, handoff, kite, &VornPHPX::IKiteReal::storage);
    relay(this, &SocketServer::kite_sql_queries, handoff, kite, &VornPHPX::IKiteReal::sql_queries);

    relay(this, &SocketServer::monitor_event, handoff, m_monitorReal.get(), &VornPHPX::IMonitorReal::monitor_event);

    using VornPHPX::ICodeTracingReal;
    CTReal* ct = m_ctReal.get();
    relay(this, &SocketServer::codetrace_requested, handoff, ct, &ICodeTracingReal::requested);
    relay(this, &SocketServer::codetrace_header, handoff, ct, &ICodeTracingReal::header);
    relay(this, &SocketServer::codetrace_data, handoff, ct, &ICodeTracingReal::data);
    relay(this, &SocketServer::codetrace_add_data, handoff, ct, &ICodeTracingReal::add_data);
    relay(this, &SocketServer::codetrace_refused, handoff, ct, &ICodeTracingReal::refused);
    m_tracker.dumps().setLimitSource(m_ctReal.get());
    m_tracker.storage().setBoundSources(m_phpReal.get(), m_monitorReal.get(), m_kiteReal.get());
    m_tracker.setIdleTimeout(m_args->phpRequestIdleTimeout);
    m_tracker.storage().setDataBound(m_args->maxRequestDataChars);

    m_zeromq = std::make_unique<ZeroMQ>();
    m_vornRpc = std::make_unique<rpc::VornRPC>();
    m_requestIds = std::make_unique<RequestIdCounter>();

    // Made up front: under memory pressure the answer must not need memory of its own. Its time stamp
    // is the start's, which a node does not read.
    const auto nack = makeNack(kOutOfMemory);
    m_outOfMemoryNack.assign(reinterpret_cast<const char*>(nack->data()), nack->size());
    m_outOfMemoryRpc = statusReply(orrery::rpc::codes::Refused, kOutOfMemory);

    m_zap = std::make_unique<ZapHandler>(m_args->allowedPeers);
    m_send = [this](Outbound& out) { return sendOutbound(out); };
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_pool = std::make_unique<DecodePool>(DecodePool::threadsFor(QThread::idealThreadCount()), DecodePool::Bounds{});
}

SocketServer::~SocketServer()
{
    // Normally stopped in preFinalize already.
    m_stop = true;
    requestInterruption();
    wakeWorker();
    wait();

    m_pool.reset();
    m_vornRpc.reset();
    m_zeromq.reset();
    m_fleet.reset();
    m_nodeRegistry.reset();
    m_handoff.reset();
    m_ctReal.reset();
    m_monitorReal.reset();
    m_kiteReal.reset();
    m_phpReal.reset();
    m_publications.clear();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_context) {
        while (zmq_ctx_term(m_context) != 0 && zmq_errno() == EINTR) {
        }
    }
}

bool SocketServer::initialize(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize 0MQ socket server");
    if (!m_fleet->init(app))
        return false;
    app->registerInterface("IPhpReal", m_phpReal.get());
    app->registerInterface("IKiteReal", m_kiteReal.get());
    app->registerInterface("IMonitorReal", m_monitorReal.get());
    app->registerInterface("ICodeTracingReal", m_ctReal.get());
    app->registerInterface("IZeroMQ", m_zeromq.get());
    app->registerInterface("IVornRPC", m_vornRpc.get());
    return true;
}

bool SocketServer::postInit(VornPHPX::IApplication* app)
{
    m_phpRequest = lookup<VornPHPX::IPhpRequest>(app, "IPhpRequest", VornPHPX_IPhpRequest_iid);
    if (m_phpRequest) {
        VLOG(VLogger::Info, "Using the IPhpRequest interface for request ID values");
    } else {
        VLOG(VLogger::Info, "Using internal counter for request ID values");
        // Before the first id: every store has made itself known in its init.
        if (!m_requestIds->open(m_args->requestIdFile,
                                lookup<VornPHPX::IRequestIdHolder>(app, "IRequestIdHolder", VornPHPX_IRequestIdHolder_iid)))
            return false;
    }

    m_config = lookup<VornPHPX::IConfig>(app, "IConfig", VornPHPX_IConfig_iid);
    if (!m_config) {
        VLOG(VLogger::Error, "No IConfig interface");
        return false;
    }
    connect(m_config, &VornPHPX::IConfig::changed, this, &SocketServer::confChanged);
    if (!m_nodeRegistry->init(app))
        return false;
    if (!m_fleet->post_init(app))
        return false;

    if (m_wakeFd < 0) {
        VLOG(VLogger::Error, "0MQ socket worker cannot create its wake-up descriptor : {}", strerror(errno));
        return false;
    }

    // The worker binds before this returns, so that an endpoint that cannot be bound fails the
    // start (the event loop does not run yet and would ignore an exit request).
    {
        QMutexLocker locker(&m_startLock);
        m_startState = StartState::Pending;
        m_firstBind = true;
    }
    m_stop = false;
    // The stop of the intake goes before every plug-in's preFinalize (see endIntake).
    connect(app, &VornPHPX::IApplication::terminating, this, &SocketServer::endIntake);
    start(QThread::InheritPriority);
    QMutexLocker locker(&m_startLock);
    while (m_startState == StartState::Pending)
        m_startCondition.wait(&m_startLock);
    if (m_startState == StartState::Failed) {
        locker.unlock();
        wait();
        return false;
    }
    return true;
}

void SocketServer::wakeWorker()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void SocketServer::preFinalize()
{
    m_nodeRegistry->finalize();
    if (m_fleet)
        m_fleet->pre_finalize();
    if (m_config)
        disconnect(m_config, nullptr, this, nullptr);
    // Done already at terminating; here for a start that failed after postInit.
    endIntake();
    // No id is taken any more.
    m_requestIds->close();
    m_phpRequest = nullptr;
    m_config = nullptr;
}

void SocketServer::endIntake()
{
    m_stop = true;
    // A handler in the middle of a long reply gives up at its next check.
    requestInterruption();
    wakeWorker();
    wait();
    // Every message the worker answered reaches its receivers before they stop: the records it
    // emitted are still on their way to the main thread.
    m_handoff->deliver();
}

void SocketServer::finalize(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Finalize 0MQ socket server");
    app->unregisterInterface("IVornRPC", m_vornRpc.get());
    app->unregisterInterface("IZeroMQ", m_zeromq.get());
    app->unregisterInterface("ICodeTracingReal", m_ctReal.get());
    app->unregisterInterface("IMonitorReal", m_monitorReal.get());
    app->unregisterInterface("IKiteReal", m_kiteReal.get());
    app->unregisterInterface("IPhpReal", m_phpReal.get());
    if (m_fleet) {
        m_fleet->finalize();
        m_fleet.reset();
    }
}

void SocketServer::stop()
{
    m_stop = true;
    wakeWorker();
}

void SocketServer::reportStart(StartState state)
{
    QMutexLocker locker(&m_startLock);
    m_firstBind = false;
    if (m_startState != StartState::Pending)
        return;
    m_startState = state;
    m_startCondition.wakeAll();
}

void SocketServer::run()
{
    VLOG(VLogger::Info, "Running the 0MQ socket worker thread");
    for (;;) {
        if (m_stop) {
            VLOG(VLogger::Info, "Exiting the 0MQ socket worker thread");
            break;
        }
        if (!bindSockets()) {
            closeSockets();
            VLOG(VLogger::Error, "0MQ socket worker thread failed to initialize");
            break;
        }
        reportStart(StartState::Listening);

        bool failed = false;
        while (!m_stop) {
            const bool ok = pollOnce();
            checkRequestExpiry();
            if (const VTime::Timestamp now = VTime::monotonicClock(); m_memoryHolders.due(now)) {
                LinkLock::Held held(m_linkLock);
                m_memoryHolders.turn(m_tracker, now);
            }
            if (!ok) {
                failed = true;
                break;
            }
        }
        closeSockets();
        m_handoff->flush();
        if (failed) {
            VLOG(VLogger::Info, "0MQ socket worker thread is re-connecting");
            QThread::sleep(1);
        }
    }
    reportStart(StartState::Failed);
}

bool SocketServer::bindSockets()
{
    VLOG(VLogger::Trace, "Initialize 0MQ socket server worker thread");
    if (!initRpcServer())
        return false;
    // Bound before the node sockets, so that no connection is ever accepted unchecked.
    if (!m_zap->bind(m_context))
        return false;

    // Peers are checked through ZeroMQ's authentication hand-shake; the wire stays the NULL
    // mechanism that the nodes speak.
    auto prepare = [](SocketHolder& holder, const QByteArray& endpoint) {
        zmq_setsockopt(holder.socket, ZMQ_ZAP_DOMAIN, ZapHandler::Domain, strlen(ZapHandler::Domain));
        const int enforce = 1;
        zmq_setsockopt(holder.socket, kZapEnforceDomain, &enforce, sizeof enforce);
        // Without it an IPv6 endpoint ("tcp://[::1]:5555") fails to bind with ENODEV. Only there:
        // on an IPv4 or wildcard endpoint it would show IPv4 peers as mapped IPv6 addresses.
        if (endpoint.contains('[')) {
            const int ipv6 = 1;
            zmq_setsockopt(holder.socket, ZMQ_IPV6, &ipv6, sizeof ipv6);
        }
    };
    auto bind = [this, &prepare](std::unique_ptr<SocketHolder>& holder, int type, const QByteArray& endpoint,
                                 const char* failure) {
        holder = std::make_unique<SocketHolder>();
        holder->socket = zmq_socket(m_context, type);
        if (holder->socket) {
            prepare(*holder, endpoint);
            if (zmq_bind(holder->socket, endpoint.constData()) == 0)
                return true;
            holder->error = zmq_errno();
        } else {
            holder->error = ENOTSOCK;
        }
        VLOG(VLogger::Error, failure, endpoint, holder->error, errorText(holder->error));
        // While postInit waits for the first bind, its failure fails the start instead.
        bool first = false;
        {
            QMutexLocker locker(&m_startLock);
            first = m_firstBind;
        }
        if (!first)
            QCoreApplication::exit(1);
        return false;
    };

    // A router socket, which the nodes' request sockets talk to as to a reply socket, so that the
    // worker reads the next message while the pool decodes a large one.
    if (!bind(m_rep, ZMQ_ROUTER, m_args->endpoint, "Failed to bind 0MQ REP socket to {} : ({}) {}"))
        return false;
    const int timeout = kReceiveTimeoutMs;
    if (zmq_setsockopt(m_rep->socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout) != 0)
        m_rep->error = zmq_errno();
    // Frames wait in ZeroMQ's queues before the worker reads them: bounded per peer in messages,
    // and each message in bytes.
    const int highWaterMark = kReceiveHighWaterMark;
    if (zmq_setsockopt(m_rep->socket, ZMQ_RCVHWM, &highWaterMark, sizeof highWaterMark) != 0)
        m_rep->error = zmq_errno();
    const int64_t maxFrame = kMaxFrameBytes;
    if (zmq_setsockopt(m_rep->socket, ZMQ_MAXMSGSIZE, &maxFrame, sizeof maxFrame) != 0)
        m_rep->error = zmq_errno();
    // Always: the console shows where the daemon listens, not only the log file.
    VLOG(VLogger::Always, "0MQ REP socket is listening on {}", m_args->endpoint);

    if (!bind(m_pub, ZMQ_PUB, m_args->pubEndpoint, "Failed to bind 0MQ PUB socket to {} : ({}) {}"))
        return false;
    VLOG(VLogger::Always, "0MQ PUB socket is listening on {}", m_args->pubEndpoint);
    return true;
}

void SocketServer::closeSockets()
{
    VLOG(VLogger::Trace, "Finalize 0MQ socket server worker thread");
    // What the pool took is handled, its records handed on and its replies sent while the socket
    // is still there; the RPC server goes only after that.
    m_pool->waitIdle();
    m_replies.close(m_rep && m_rep->socket ? &m_send : nullptr);
    if (m_pub) {
        if (m_pub->socket) {
            if (zmq_unbind(m_pub->socket, m_args->pubEndpoint.constData()) != 0)
                m_pub->error = zmq_errno();
            zmq_close(m_pub->socket);
        }
        m_pub.reset();
        VLOG(VLogger::Info, "0MQ PUB socket closed");
    }
    if (m_rep) {
        if (m_rep->socket) {
            if (zmq_unbind(m_rep->socket, m_args->endpoint.constData()) != 0)
                m_rep->error = zmq_errno();
            zmq_close(m_rep->socket);
        }
        m_rep.reset();
        VLOG(VLogger::Info, "0MQ REP socket closed");
    }
    m_zap->close();
    finalizeRpcServer();
}

bool SocketServer::sendRaw(SocketHolder& holder, zmq_msg_t* msg)
{
    if (!holder.socket) {
        holder.error = ENOTSOCK;
        return false;
    }
    for (;;) {
        if (zmq_msg_send(msg, holder.socket, 0) > 0)
            return true;
        holder.error = zmq_errno();
        if (holder.error != EINTR)
            return false;
    }
}

bool SocketServer::sendReply(Outbound& out, Orrery::Message& message)
{
    return sendBody(out, message.zmq(), false);
}

bool SocketServer::sendBody(Outbound& out, ZMQ::Message& body, bool rpc)
{
    if (body.valid()) {
        out.body = std::move(body);
        out.replied = true;
        return true;
    }
    // A reply that could not be built is answered as out of memory: the node may send its message
    // again, and the sockets, which did nothing wrong, stay.
    const std::string& answer = rpc ? m_outOfMemoryRpc : m_outOfMemoryNack;
    ZMQ::Message small(answer.size());
    if (small.valid()) {
        std::memcpy(small.data(), answer.data(), answer.size());
        out.body = std::move(small);
        out.replied = true;
    }
    return true;
}

bool SocketServer::sendEnvelope(std::vector<ZMQ::Message>& envelope)
{
    for (ZMQ::Message& part : envelope) {
        zmq_msg_t copy;
        zmq_msg_init(&copy);
        zmq_msg_copy(&copy, part.handle());
        for (;;) {
            if (zmq_msg_send(&copy, m_rep->socket, ZMQ_SNDMORE) >= 0)
                break;
            m_rep->error = zmq_errno();
            if (m_rep->error != EINTR) {
                zmq_msg_close(&copy);
                return false;
            }
        }
    }
    return true;
}

std::unique_ptr<Orrery::Message> SocketServer::makeAck()
{
    return std::make_unique<Orrery::Message>(Orrery::MessageType::ACK, std::size_t(0));
}

std::string SocketServer::statusReply(int32_t code, const char* text)
{
    orrery::rpc::frame::ReplyHeader header;
    header.set_status_code(code);
    header.set_status_message(text);
    return orrery::rpc::FrameCodec::encode(orrery::rpc::FrameCodec::KindReply, header, {});
}

std::unique_ptr<Orrery::Message> SocketServer::makeNack(const std::string& text)
{
    vorn::protobuf::VornPHP::Error error;
    error.set_text(text);
    return std::make_unique<Orrery::Message>(Orrery::MessageType::NACK, error);
}

bool SocketServer::sendNack(Outbound& out, const char* text)
{
    auto nack = makeNack(text);
    return sendReply(out, *nack);
}

QString SocketServer::nodeWarningKey(QAnyStringView kind, const QString& peer)
{
    QString key = kind.toString();
    if (!peer.isEmpty())
        key += QLatin1String(" from ") + peer;
    return key;
}

void SocketServer::logMessageHex(const Orrery::Message& message) const
{
    if (!VLogger::admits(VLogger::Info))
        return;
    const std::size_t size = message.size();
    VLOG(VLogger::Info, "Message [{}]: {}", size, VUtils::toHexStr(message.data(), std::min<std::size_t>(size, 64)));
}

bool SocketServer::pollOnce()
{
    // The replies that the decode pool filled go out first.
    if (m_replies.anyFilled() && !m_replies.sendFilled(m_send))
        return false;
    Inbound message;
    bool received = false;
    if (!receiveNext(message, received))
        return false;
    return !received || dispatch(std::move(message));
}

bool SocketServer::receiveNext(Inbound& message, bool& received_one)
{
    int received = -1;
    // While the nodes keep the socket busy (the last step took a message), the next message is
    // taken without a poll, which costs a system call; the authentication socket and the wake-up
    // are still polled at least every kMaxUnpolledMessages messages.
    if (m_unpolled > 0 && m_unpolled < kMaxUnpolledMessages) {
        received = zmq_msg_recv(message.first.handle(), m_rep->socket, ZMQ_DONTWAIT);
        if (received < 0) {
            const int error = zmq_errno();
            if (error != EAGAIN && error != EINTR) {
                m_rep->error = error;
                VLOG(VLogger::Warning, "0MQ socket worker failed to read the socket : {}", errorText(error));
                return false;
            }
        } else {
            ++m_unpolled;
        }
    }
    if (received < 0) {
        m_unpolled = 0;
        // What this streak of messages emitted goes to the main thread now, before the wait.
        m_handoff->flush();
        zmq_pollitem_t items[3] = {
            {m_rep->socket, 0, ZMQ_POLLIN, 0},
            {m_zap->socket(), 0, ZMQ_POLLIN, 0},
            {nullptr, m_wakeFd, ZMQ_POLLIN, 0},
        };
        if (zmq_poll(items, 3, kPollTimeoutMs) < 0) {
            m_rep->error = zmq_errno();
            if (m_rep->error == EINTR)
                return true;
            VLOG(VLogger::Warning, "0MQ socket worker failed to poll : {}", errorText(m_rep->error));
            return false;
        }
        if (items[1].revents & ZMQ_POLLIN)
            m_zap->answerPending();
        if (items[2].revents & ZMQ_POLLIN) {
            sendPublications();
            if (!m_replies.sendFilled(m_send))
                return false;
        }
        if (!(items[0].revents & ZMQ_POLLIN))
            return true;

        received = zmq_msg_recv(message.first.handle(), m_rep->socket, 0);
        if (received < 0) {
            m_rep->error = zmq_errno();
            // Nothing came after all: there is nobody to answer.
            if (m_rep->error == EAGAIN || m_rep->error == EINTR)
                return true;
            VLOG(VLogger::Warning, "0MQ socket worker failed to read the socket : {}", errorText(m_rep->error));
            return false;
        }
        m_unpolled = 1;
    }
    if (!receiveRest(message))
        return false;
    // A message without the envelope of a request socket is dropped unanswered, as a reply socket
    // drops it.
    received_one = !message.envelope.empty();
    return true;
}

bool SocketServer::dispatch(Inbound&& message)
{
    const std::string lane(static_cast<const char*>(message.envelope.front().data()),
                           message.envelope.front().size());
    const bool pooled = forPool(lane, message.first);
    if (!pooled && !m_replies.owes(lane)) {
        // Nothing of this peer's is owed: its reply goes out as soon as it is built.
        Outbound out;
        out.envelope = std::move(message.envelope);
        bool ok = false;
        {
            LinkLock::Held held(m_linkLock);
            ok = handleBody(out, std::move(message.first), std::move(message.further));
        }
        return ok && sendOutbound(out);
    }
    // The reply waits behind the peer's earlier ones.
    const OutboundPtr out = m_replies.add(lane);
    out->envelope = std::move(message.envelope);
    if (pooled)
        return handOff(lane, out, std::move(message));
    {
        LinkLock::Held held(m_linkLock);
        out->failed = !handleBody(*out, std::move(message.first), std::move(message.further));
    }
    out->done.store(true, std::memory_order_release);
    return flushLane(lane);
}

bool SocketServer::receiveRest(Inbound& message)
{
    // The first frame read is the peer's routing id; the envelope goes on up to the empty
    // delimiter, and the body follows it.
    bool more = zmq_msg_more(message.first.handle()) != 0;
    bool inEnvelope = true;
    std::vector<ZMQ::Message> body;
    message.envelope.push_back(std::move(message.first));
    while (more) {
        ZMQ::Message part;
        if (zmq_msg_recv(part.handle(), m_rep->socket, 0) < 0) {
            // The peer owes the rest of a message it began: start afresh.
            m_rep->error = zmq_errno();
            VLOG(VLogger::Warning, "0MQ socket worker failed to read the socket : {}", errorText(m_rep->error));
            return false;
        }
        more = zmq_msg_more(part.handle()) != 0;
        if (inEnvelope) {
            inEnvelope = part.size() != 0;
            message.envelope.push_back(std::move(part));
        } else {
            body.push_back(std::move(part));
        }
    }
    if (inEnvelope) {
        VLOG(VLogger::Debug, "0MQ socket worker dropped a message without an envelope");
        message.envelope.clear();
        return true;
    }
    if (body.empty()) {
        body.emplace_back();
    }
    message.first = std::move(body.front());
    message.further.reserve(body.size() - 1);
    for (std::size_t i = 1; i < body.size(); ++i)
        message.further.push_back(std::move(body[i]));
    return true;
}

bool SocketServer::forPool(const std::string& lane, const ZMQ::Message& first) const
{
    // Whatever the peer sends behind a message on the pool is handled after it, in its order.
    return FrameClassifier::isLargeRequestData(first) || m_pool->busy(lane);
}

bool SocketServer::handOff(const std::string& lane, const OutboundPtr& out, Inbound&& message)
{
    qint64 bytes = qint64(message.first.size());
    for (const ZMQ::Message& part : message.further)
        bytes += qint64(part.size());
    const QString peer = PeerFilter::shareOf(message.first.handle());
    auto shared = std::make_shared<Inbound>(std::move(message));
    const bool taken = m_pool->submit(lane, peer, bytes, [this, shared, out, lane] {
        // A share of each frame, so that a large frame's memory goes back to the system after the
        // link lock is let go of, not under it: its pages take a while to free.
        std::vector<ZMQ::Message> frames(1 + shared->further.size());
        zmq_msg_copy(frames[0].handle(), shared->first.handle());
        for (std::size_t i = 0; i < shared->further.size(); ++i)
            zmq_msg_copy(frames[i + 1].handle(), shared->further[i].handle());
        bool ok = true;
        {
            LinkLock::Held held(m_linkLock);
            ok = handleBody(*out, std::move(shared->first), std::move(shared->further));
        }
        out->failed = !ok;
        out->done.store(true, std::memory_order_release);
        m_replies.filled(lane);
        wakeWorker();
    });
    if (taken)
        return true;

    // Past the pool's bound the message is refused, as storage refuses what it cannot take: the
    // node may send it again later.
    VLOG_RATED(m_poolRefusals, {}, VLogger::Warning,
               "0MQ socket worker refused a large message: too many wait to be decoded");
    const std::size_t size = shared->first.size();
    const auto* bytes0 = static_cast<const uint8_t*>(shared->first.data());
    if (FrameClassifier::looksRpc(bytes0, size)) {
        const std::string reply = statusReply(kPoolFullCode, kPoolFull);
        ZMQ::Message body(reply.size());
        if (body.valid())
            std::memcpy(body.data(), reply.data(), reply.size());
        sendBody(*out, body, true);
    } else {
        sendNack(*out, kPoolFull);
    }
    out->done.store(true, std::memory_order_release);
    return flushLane(lane);
}

bool SocketServer::flushLane(const std::string& lane)
{
    return m_replies.flush(lane, m_send);
}

bool SocketServer::sendOutbound(Outbound& out)
{
    if (!out.replied)
        return true;
    if (!m_rep || !sendEnvelope(out.envelope) || !sendRaw(*m_rep, out.body.handle())) {
        VLOG(VLogger::Warning, "0MQ socket worker failed to send a reply: {}", errorText(m_rep ? m_rep->error : ENOTSOCK));
        return false;
    }
    return true;
}

bool SocketServer::handleBody(Outbound& out, ZMQ::Message&& first, std::vector<ZMQ::Message>&& further)
{
    // What the message's peer may make the daemon hold counts against its address's shares.
    const QString share = PeerFilter::shareOf(first.handle());
    out.peer = share;
    Orrery::Message frame(std::move(first));
    if (!frame.valid()) {
        VLOG_RATED(m_nodeWarnings, nodeWarningKey("Invalid messages", share), VLogger::Warning,
                   "0MQ socket worker received an invalid message");
        return false;
    }
    if (frame.size() == 0)
        return sendNack(out, "Empty message");

    const uint8_t* bytes = frame.data();
    const std::size_t size = frame.size();
    if (FrameClassifier::isRpc(bytes, size))
        return handleRpcMessage(out, std::move(frame.zmq()), std::move(further));

    // A frame shorter than the header is refused; the sockets did nothing wrong. Debug only: a
    // peer can send such frames as fast as it likes.
    if (size < Orrery::Message::HeaderSize) {
        VLOG(VLogger::Debug, "0MQ socket worker received a message shorter than its header ({} bytes)", size);
        return sendNack(out, "Invalid message");
    }
    if (frame.headerVersion() != Orrery::Message::HeaderVersion) {
        logMessageHex(frame);
        VLOG_RATED(m_nodeWarnings, nodeWarningKey("Messages with a wrong version number", share), VLogger::Warning,
                   "0MQ socket worker received a message with wrong version number; expected {}, received {}",
                   Orrery::Message::HeaderVersion, frame.headerVersion());
        return sendNack(out, "Invalid message version");
    }
    if (frame.apiVersion() != Orrery::Message::ApiVersion) {
        logMessageHex(frame);
        logWrongApiVersion(frame, share);
        return sendNack(out, "Invalid API version");
    }
    return handleLegacyMessage(out, frame);
}

void SocketServer::confChanged(VornPHPX::IConfig::ConfID_t /*id*/)
{
    if (!m_config || !isRunning())
        return;
    vorn::protobuf::Config::Set set;
    fillConfigSet(set);
    auto message = std::make_unique<Orrery::Message>(Orrery::MessageType::CONF, set);
    {
        QMutexLocker locker(&m_publicationsLock);
        if (m_publications.size() >= kMaxPendingPublications)
            m_publications.pop_front();
        m_publications.push_back(std::move(message));
    }
    wakeWorker();
}

void SocketServer::sendPublications()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    std::deque<std::unique_ptr<Orrery::Message>> pending;
    {
        QMutexLocker locker(&m_publicationsLock);
        pending.swap(m_publications);
    }
    for (auto& message : pending) {
        if (!m_pub || !message->valid())
            continue;
        if (!sendRaw(*m_pub, message->zmq().handle()))
            VLOG(VLogger::Warning, "0MQ socket worker failed to send CONF: {}", errorText(m_pub->error));
    }
}

void SocketServer::checkRequestExpiry()
{
    const VTime::Timestamp now = VTime::monotonicClock();
    if (now < m_nextIdleDumpCheck && now < m_nextExpiryCheck)
        return;
    LinkLock::Held held(m_linkLock);
    // Dumps that stopped receiving, or never end, are rolled back within a second of their time-out.
    if (now >= m_nextIdleDumpCheck) {
        m_nextIdleDumpCheck = now + VTime::Duration(1, 0);
        for (const qint64 id : m_tracker.dumps().expire(now))
            emit codetrace_refused(orrery::data::php::RequestId(id));
        m_tracker.expireIdle(now);
    }
    if (now < m_nextExpiryCheck)
        return;
    const VTime::Duration timeout = m_args->phpRequestTimeout;
    if (m_tracker.expireRequests(timeout)) {
        // More expired: the next slice on the worker's next turn, after the messages waiting now,
        // and without waiting out the poll when none are.
        m_nextExpiryCheck = now;
        wakeWorker();
        return;
    }
    const VTime::Duration interval = std::clamp(timeout / 10, VTime::Duration(1, 0), VTime::Duration(60, 0));
    m_nextExpiryCheck = now + interval;
}

void SocketServer::emitPostData(const orrery::data::php::PostData& data)
{
    if (data->data.size() <= m_args->maxRequestDataChars) {
        emit php_post_data(data);
        return;
    }
    auto* cut = new orrery::data::php::detail::PostData(*data);
    cut->data = Orrery::DataBound::cut(data->data, m_args->maxRequestDataChars);
    emit php_post_data(charged(orrery::data::php::PostData(cut), data.charge()));
}

void SocketServer::emitResponseBody(const orrery::data::php::ResponseBody& data)
{
    if (data->body.size() <= m_args->maxRequestDataChars) {
        emit php_response_body(data);
        return;
    }
    auto* cut = new orrery::data::php::detail::ResponseBody(*data);
    cut->body = Orrery::DataBound::cut(data->body, m_args->maxRequestDataChars);
    emit php_response_body(charged(orrery::data::php::ResponseBody(cut), data.charge()));
}

} // namespace ZMQ
