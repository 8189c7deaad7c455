#pragma once
// The socket server: a thread (the socket worker) that owns the ZeroMQ sockets facing the PHP
// nodes. It answers every message on the node socket, turns request data into shared records
// emitted as signals, publishes configuration changes on the publish socket, and rebuilds its
// sockets after a failure. Large request-data, node-data and job-queue messages are handled on a
// small decode pool, and so is whatever a node connection sends behind one of them, in order, while
// the worker goes on with the other nodes. Every reply, built on whichever thread, goes out through
// the worker, which alone touches the sockets, in the order of each connection's messages. It also
// owns the node link's other components and registers its interfaces with the application.

#include "iconfig.h"
#include <ox_legacy_message.h>
#include "ox_zmq_decode_failures.h"
#include <ox_rate_warning.h>
#include "ox_zmq_decode_pool.h"
#include "ox_zmq_link_lock.h"
#include "ox_zmq_reply_lanes.h"
#include "ox_zmq_rpc_refusals.h"
#include "ox_zmq_memory_holders.h"
#include "ox_zmq_request_tracker.h"

#include "data/codetrace_chunk.h"
#include "data/codetrace_header.h"
#include "data/kite_functions.h"
#include "data/kite_sql.h"
#include "data/kite_storage.h"
#include "data/monitor_event.h"
#include "data/php_error.h"
#include "data/php_headers.h"
#include "data/php_post_data.h"
#include "data/php_request_id.h"
#include "data/php_response_body.h"
#include "data/php_rinit.h"
#include "data/php_rshutdown.h"
#include "data/php_superglobals.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QWaitCondition>
#include <QHash>

#include <VTime.h>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

namespace vorn::protobuf::Config {
class Set;
}

namespace orrery::transport {
class Server;
}

namespace VornPHPX {
class IApplication;
class IPhpRequest;
} // namespace VornPHPX

namespace ZMQ {

struct Args;
class ZeroMQ;
class PhpReal;
class KiteReal;
class MonitorReal;
class CTReal;
class Handoff;
class NodeDataCollector;
class Session;
class RequestIdCounter;
class ZapHandler;

namespace rpc {
class VornRPC;
class ClientProvider;
class DaemonService;
class PhpService;
class KiteService;
class MonitorService;
class CodetraceService;
} // namespace rpc

class SocketServer : public QThread {
    Q_OBJECT
public:
    // One socket and the error code (errno) of the last operation on it.
    struct SocketHolder {
        void* socket = nullptr;
        int error = 0;
    };

    // The worker's state after its first bind, which postInit waits for.
    enum class StartState { Pending, Listening, Failed };

    explicit SocketServer(Args* args, QObject* parent = nullptr);
    ~SocketServer() override;

    bool initialize(VornPHPX::IApplication* app);
    bool postInit(VornPHPX::IApplication* app);
    // The first step of the daemon's stop (IApplication::terminating), before any plug-in's
    // preFinalize: the worker stops taking messages and is joined, and what it handed off reaches
    // its receivers while every one of them still listens, whatever the order of the plug-ins.
    // Does nothing once done.
    void endIntake();
    void preFinalize();
    void finalize(VornPHPX::IApplication* app);

    RequestTracker& requestTracker() { return m_tracker; }
    NodeDataCollector& nodeRegistry() { return *m_nodeRegistry; }

signals:
    void php_rinit(orrery::data::php::RequestId id);
    void php_rinit_data(const orrery::data::php::RInit& data);
    void php_rshutdown_data(const orrery::data::php::RShutdown& data);
    void php_rshutdown(orrery::data::php::RequestId id);
    void php_job_scheduled(orrery::data::php::RequestId request_id, qint64 job_id);
    void php_error(const orrery::data::php::ErrorData& data);
    void php_superglobals(const orrery::data::php::Superglobals& data);
    void php_superglobals_changed(const orrery::data::php::Superglobals& data);
    void php_request_headers(const orrery::data::php::RequestHeaders& data);
    void php_post_data(const orrery::data::php::PostData& data);
    void php_response_headers(const orrery::data::php::ResponseHeaders& data);
    void php_response_body(const orrery::data::php::ResponseBody& data);
    void kite_functions(const orrery::data::kite::Functions& data);
    void kite_storage(const orrery::data::kite::Storage& data);
    void kite_sql_queries(const orrery::data::kite::SqlQueries& data);
    void monitor_event(const orrery::data::monitor::Event& event);
    void codetrace_requested(orrery::data::php::RequestId id);
    void codetrace_header(const orrery::data::codetrace::Header& data);
    void codetrace_data(const orrery::data::codetrace::Data& data);
    void codetrace_add_data(const orrery::data::codetrace::AddData& data);
    void codetrace_refused(orrery::data::php::RequestId id);

public slots:
    void stop();

private slots:
    void confChanged(VornPHPX::IConfig::ConfID_t id);

protected:
    void run() override;

private:
    // A message as received: its envelope (the peer's routing id up to the empty delimiter, which
    // the reply repeats) and its body's frames.
    struct Inbound {
        std::vector<ZMQ::Message> envelope;
        ZMQ::Message first;
        std::vector<ZMQ::Message> further;
    };
    using Outbound = ZMQ::Outbound;
    using OutboundPtr = ReplyLanes::OutboundPtr;

    // Worker thread: sockets and the loop.
    bool bindSockets();
    bool initRpcServer();
    bool handleRpcMessage(Outbound& out, ZMQ::Message&& first, std::vector<ZMQ::Message>&& further);
    // One turn of the worker: the filled replies sent, then one message received, classified,
    // handled or handed to the decode pool, and its peer's replies flushed. False when the sockets
    // must be rebuilt.
    bool pollOnce();
    // The next whole message, after a poll when the last turn took none; `received` false when
    // none came (or it had no envelope, and is dropped unanswered).
    bool receiveNext(Inbound& message, bool& received);
    // The message handled on the worker, or handed to the decode pool behind its peer's earlier
    // ones.
    bool dispatch(Inbound&& message);
    // The rest of the message after its first frame; false when the socket must be rebuilt.
    bool receiveRest(Inbound& message);
    // A message's body, on the worker or on a decode thread, under the link lock; its reply goes
    // into `out`. False when the sockets must be rebuilt.
    bool handleBody(Outbound& out, ZMQ::Message&& first, std::vector<ZMQ::Message>&& further);
    // Whether the message goes to the decode pool: large request data, node data or a job-queue
    // call (FrameClassifier), or any message of a peer with one there.
    bool forPool(const std::string& lane, const ZMQ::Message& first) const;
    bool handOff(const std::string& lane, const OutboundPtr& out, Inbound&& message);
    // Sends the peer's replies that are filled, up to the first that is not; false when one failed.
    bool flushLane(const std::string& lane);
    // Worker: sends one filled reply; false when the socket failed.
    bool sendOutbound(Outbound& out);
    // Keeps a reply body in `out`; a body that could not be built (allocation) becomes the small
    // out-of-memory answer of its protocol. Never touches the sockets.
    bool sendBody(Outbound& out, ZMQ::Message& body, bool rpc);
    bool sendEnvelope(std::vector<ZMQ::Message>& envelope);
    void checkRequestExpiry();
    void closeSockets();
    void finalizeRpcServer();
    bool sendReply(Outbound& out, Orrery::Message& message);
    bool sendRaw(SocketHolder& holder, zmq_msg_t* msg);
    void sendPublications();
    // Ends the worker's current poll early (stop, publications).
    void wakeWorker();
    void reportStart(StartState state);
    void logMessageHex(const Orrery::Message& message) const;

    // Worker thread: legacy frames.
    bool handleLegacyMessage(Outbound& out, Orrery::Message& frame);
    bool handleRequestId(Outbound& out);
    // `peer` is the message's (Outbound::peer).
    std::unique_ptr<Orrery::Message> handleLogin(const Orrery::Message& frame, const QString& peer);
    std::unique_ptr<Orrery::Message> handlePhpMessage(Orrery::Message& frame, const QString& peer);
    std::unique_ptr<Orrery::Message> handleKiteMessage(Orrery::Message& frame, const QString& peer);
    std::unique_ptr<Orrery::Message> handleMonitorMessage(Orrery::Message& frame, const QString& peer);
    std::unique_ptr<Orrery::Message> handleCodeTraceMessage(Orrery::Message& frame, const QString& peer);
    void logWrongApiVersion(const Orrery::Message& frame, const QString& peer);
    bool sendNack(Outbound& out, const char* text);
    // Worker thread: the body cut at the history's bound, so that the main thread never holds (nor
    // copies, nor frees) more of it than the history stores.
    void emitPostData(const orrery::data::php::PostData& data);
    void emitResponseBody(const orrery::data::php::ResponseBody& data);

public:
    // Fills the set with every configuration value and the configuration id; any thread.
    void fillConfigSet(vorn::protobuf::Config::Set& set);
    // The reply to one legacy frame of request data or of a type that a registered handler
    // serves; sends nothing. Only on the thread that owns the request tracker (the worker).
    std::unique_ptr<Orrery::Message> dispatchMessage(Orrery::Message& frame, const QString& peer = {});
    // The key of a warning a node can repeat: its kind, from its peer ("Unknown messages from
    // 10.0.0.0/24"), which also names the count line.
    static QString nodeWarningKey(QAnyStringView kind, const QString& peer);
    static std::unique_ptr<Orrery::Message> makeAck();
    static std::unique_ptr<Orrery::Message> makeNack(const std::string& text);
    // The answer to a legacy message whose decode could not allocate, counted.
    std::unique_ptr<Orrery::Message> outOfMemory(int type);
    // A version-3 reply frame that carries only its status: the answer to a call that was not run
    // (refused at a bound, or not decoded for want of memory).
    static std::string statusReply(int32_t code, const char* text);

private:
    Args* m_args;
    void* m_context = nullptr;
    std::unique_ptr<SocketHolder> m_rep;
    std::unique_ptr<SocketHolder> m_pub;
    // ZeroMQ's authentication hand-shake asks it whether a peer may connect.
    std::unique_ptr<ZapHandler> m_zap;

    std::unique_ptr<NodeDataCollector> m_nodeRegistry;
    std::unique_ptr<Session> m_fleet;
    std::unique_ptr<ZeroMQ> m_zeromq;
    std::unique_ptr<PhpReal> m_phpReal;
    std::unique_ptr<KiteReal> m_kiteReal;
    std::unique_ptr<MonitorReal> m_monitorReal;
    std::unique_ptr<CTReal> m_ctReal;
    std::unique_ptr<Handoff> m_handoff;

    // Held by whichever thread handles a message; decodes run outside it.
    LinkLock m_linkLock;
    std::unique_ptr<DecodePool> m_pool;
    // Each peer's replies still owed, in the order its messages came.
    ReplyLanes m_replies;
    // The worker's sender of a filled reply, for m_replies.
    ReplyLanes::Send m_send;
    // The answers to a message whose reply could not be built, made up front; each fits in a
    // ZeroMQ message's own space, so that sending one allocates nothing.
    std::string m_outOfMemoryNack;
    std::string m_outOfMemoryRpc;
    static constexpr qint64 RefusalWarningIntervalMs = 60000;
    // Messages refused at the decode pool's bound: one warning a minute, with the count.
    Orrery::RateWarning m_poolRefusals{"0MQ socket worker refused large messages", RefusalWarningIntervalMs};

    VornPHPX::IPhpRequest* m_phpRequest = nullptr;
    VornPHPX::IConfig* m_config = nullptr;

    std::atomic<bool> m_stop{false};
    // One request-id counter for the legacy and the v3 path; outlives RPC-server rebuilds.
    std::unique_ptr<RequestIdCounter> m_requestIds;
    // The v3 RPC server, rebuilt with the sockets; client ids keep counting across rebuilds.
    std::unique_ptr<rpc::VornRPC> m_vornRpc;
    std::unique_ptr<orrery::transport::Server> m_rpcServer;
    std::unique_ptr<rpc::ClientProvider> m_rpcClients;
    std::unique_ptr<rpc::DaemonService> m_rpcDaemon;
    std::unique_ptr<rpc::PhpService> m_rpcPhp;
    std::unique_ptr<rpc::KiteService> m_rpcKite;
    std::unique_ptr<rpc::MonitorService> m_rpcMonitor;
    std::unique_ptr<rpc::CodetraceService> m_rpcCodetrace;
    // Starts each daemon run at an unpredictable base: an id from an earlier run (or a guessed
    // small one) names no client of this run.
    quint32 m_nextRpcClientId = 1;
    QSet<QByteArray> m_warnedHosts;
    RequestTracker m_tracker;
    // Its requests as holders at the daemon's hard memory limit.
    MemoryHolders m_memoryHolders{[this] { wakeWorker(); }};
    VTime::Timestamp m_nextExpiryCheck;
    VTime::Timestamp m_nextIdleDumpCheck;
    // Messages taken one after the other without a poll (pollOnce).
    int m_unpolled = 0;

    // Configuration publications built on the main thread and sent by the worker, which alone
    // touches the publish socket; the event descriptor wakes the worker's poll.
    QMutex m_publicationsLock;
    std::deque<std::unique_ptr<Orrery::Message>> m_publications;
    int m_wakeFd = -1;

    // postInit waits for the outcome of the first bind, so that a busy endpoint fails the start.
    QMutex m_startLock;
    QWaitCondition m_startCondition;
    StartState m_startState = StartState::Pending;
    bool m_firstBind = true;

    // Messages answered as malformed because their decode ran out of memory.
    DecodeFailures m_decodeFailures;
    // The version-3 calls' refusals, told at their boundary.
    rpc::CallRefusals m_callRefusals;
    // What a node can repeat per frame (an invalid frame, an unknown request id): the first of each
    // kind from each peer told in full, the others counted (keys made by nodeWarningKey).
    Orrery::RateWarning m_nodeWarnings{std::string()};
};

} // namespace ZMQ
