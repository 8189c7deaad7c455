#pragma once
// The session manager, registered as "ISession": one record per API connection with its current
// session, the JSON-RPC dispatch by namespace, the `session` namespace with the login flow, and the
// timer that expires inactive sessions and abandoned logins.

#include "ox_sess_clock.h"
#include "ox_sess_held_work.h"
#include "ox_sess_message_parser.h"

#include <isession.h>
#include <ox_auth.h>
#include <ox_namespace_service.h>
#include <ox_rate_warning.h>
#include <ox_refusal_log.h>

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <list>
#include <map>
#include <memory>
#include <optional>

namespace RpcWire {
class MessageCost;
}

namespace VornPHPX {
class IApplication;
class IConfig;
class IUserManager;
} // namespace VornPHPX

namespace Session {

class Args;
class UserDb;

class Manager : public VornPHPX::ISession
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ISession)
public:
    // Every method of the `session` namespace; none needs a permission bit.
    static VornPHPX::NamespaceMethods session_methods();

    struct Client {
        VornPHPX::Session session;
        QPointer<QObject> client;
        Sender send_function;
        bool debug = false;
        // What it sent that waits its turn: while its login is pending, behind a batch or a parse.
        HeldWork held;
        // What its answered batches hold while the pool frees them (estimated).
        qint64 disposing = 0;
        // What the message being parsed in place takes, charged for the time of its parse.
        qint64 parsing = 0;
    };

    // Bounds of what one connection may send while its login is pending; past them a request is
    // answered at once with "Authentication pending".
    static constexpr qsizetype MAX_HELD_MESSAGES = HeldWork::MAX_MESSAGES;
    static constexpr qsizetype MAX_HELD_BYTES = HeldWork::MAX_BYTES;

    // What one message may hold until it is parsed (RpcWire::MessageCost::held_bytes: its bytes and
    // the parse), for a logged-in session and before a login; past it the message
    // is refused unparsed with -32600 "Message too large". Before a login a connection may call
    // little more than the `session` namespace: a batch of some 30,000 such calls fits.
    static constexpr qint64 MAX_MESSAGE_COST = VornPHPX::MESSAGE_COST_LIMIT;
    static constexpr qint64 MAX_ANONYMOUS_MESSAGE_COST = VornPHPX::ANONYMOUS_MESSAGE_COST_LIMIT;
    // A message that costs less than this is not charged while it is parsed in place: its parse is
    // gone before the main thread turns, one at a time.
    static constexpr qint64 UNCHARGED_COST = 64 * 1024;

    struct Handler {
        QString name;
        unsigned service_id = 0;
        VornPHPX::ISession::Handler handler;
        int flags = 0;
    };

    struct PendingAuthentication {
        int kind = 0;
        QJsonObject request;
        VornPHPX::Session session;
        QString user;
        QString secret;
        QString provider;
        QString restore_id;
        int duration = 86400;
        qint64 requested_at = 0;
        bool debug = false;
        // This login among all: its answer carries the number (VornPHPX::SessionData::login_attempt),
        // so that a late answer of an earlier login of the session is not taken for it.
        quint64 attempt = 0;
    };

    explicit Manager(const Args& args);
    ~Manager() override;

    bool init(VornPHPX::IApplication* app);
    bool postInit(VornPHPX::IApplication* app);
    void preFinalize();
    void finalize(VornPHPX::IApplication* app);

    bool registerHandler(const QString& ns, unsigned serviceId, VornPHPX::ISession::Handler handler,
                         int flags) override;
    bool unregisterHandler(const QString& ns) override;
    bool sendMessage(const VornPHPX::Session& session, const QJsonObject& message) override;
    bool sendText(const VornPHPX::Session& session, const QByteArray& compact_json, Delivery delivery) override;
    bool sendResult(const VornPHPX::Session& session, const QJsonValue& id, const QJsonValue& result) override;
    bool sendError(const VornPHPX::Session& session, const QJsonValue& id, int code, const QString& message,
                   const QJsonValue& data) override;
    VornPHPX::Session addClient(QObject* client, Sender sender) override;
    VornPHPX::Session createSystemSession(const VornPHPX::Auth::User& user, QIODevice* device,
                                          Sender sender) override;
    bool removeClient(QObject* client) override;
    bool handleMessage(QObject* client, const QString& text, bool system) override;
    bool handleUtf8Message(QObject* client, const QByteArray& utf8, bool system) override;
    bool handleWalkedMessage(QObject* client, const QByteArray& utf8, const RpcWire::MessageCost& cost,
                             bool system) override;
    bool isLoggedIn(const QObject* client) const override;
    bool isLoggingIn(const QObject* client) const override;
    void setRoom(QObject* client, Room room) override;

    // How long one pass over a batch runs before the main thread serves others. The passes of all
    // batches under way share one round: with many of them, each pass is shorter, down to the least
    // that still does more than its own posting, so that a round of them all stays short.
    static constexpr qint64 BATCH_SLICE_NS = 1'000'000;
    static constexpr qint64 BATCH_ROUND_NS = 10'000'000;
    static constexpr qint64 BATCH_MIN_SLICE_NS = 250'000;

    std::unique_ptr<QJsonObject> dispatch(const VornPHPX::Session& session, const QJsonObject& request);

    // For tests and the daemon-less harness: the clock, and the interfaces postInit would look up.
    void set_clock(Clock clock) { m_clock = std::move(clock); }
    void set_user_manager(VornPHPX::IUserManager* user_manager);
    void set_config(VornPHPX::IConfig* config) { m_config = config; }
    // The local user database, read again every second for the users of live sessions: a user
    // disabled or removed there loses its sessions, changed groups change the rights at once.
    void set_user_db(UserDb* users) { m_users = users; }
    qsizetype client_count() const { return qsizetype(m_clients.size()); }
    qsizetype pending_count() const { return qsizetype(m_pending.size()); }

public slots:
    void timerTimeout();
    void auth_ok(VornPHPX::Session sid, VornPHPX::Auth::User user);
    void auth_failed(VornPHPX::Session sid, VornPHPX::Auth::Failure err);

private:
    using ClientList = std::list<Client>;

    Client* find_client(const QObject* client);
    Client* find_client(const VornPHPX::Session& session);
    Client* find_client_by_sid(const QByteArray& sid);
    void remove_record(const Client* record);
    void refresh_users();
    // Ends every session of the local user: an active connection goes back to a temporary session
    // (it must log in again), an inactive session is removed.
    void end_user_sessions(quint32 uid, const char* reason);
    bool send_to_client(Client& client, const QJsonObject& message, Delivery delivery);
    bool send_array_to_client(Client& client, const QJsonArray& array);
    bool send_text(Client& client, const QByteArray& json, Delivery delivery);
    void reply(QObject* client, const QJsonObject& message);
    bool login_pending(const VornPHPX::Session& session) const;
    // Handles the connection's held messages in order until none is left or a login is pending; a
    // long batch in slices, each pass after the first posted (`resumed`).
    void run_held(QObject* client, bool resumed = false);
    // The client object of the session's record; null when there is none.
    QObject* client_object(const VornPHPX::Session& session);
    // Answers a message that the connection sent past the bounds of its held ones.
    void refuse_held(Client& client, const QJsonDocument& document);
    // Whether a message of `bytes` that the connection sends now passes the bounds of its held ones.
    bool past_held_bounds(const Client& client, qsizetype bytes) const;
    // Posts the connection's next pass (a batch's next slice) to a later turn of the event loop.
    void post_slice(QObject* client);
    // Answers the batch that the pass has run to its end.
    void answer_batch(Client& client, QObject* object);
    // Tells the connection's transport what its batches hold now, after every change. False when
    // that made it the reader to let go: its held messages are dropped, the transport closes it.
    bool count_held(Client& client);
    // Tells the transport's reader of the connection whether it is logged in now (after every change
    // of its session's user): readers that are not share a smaller bound.
    static void tell_login(const Client& client);
    // Drops the connection's held messages and batch; its parses on the pool with them.
    void drop_held(Client& client);
    void cancel_parses(const HeldWork& held);
    // One message, its bytes walked: refused, answered at once, or held.
    bool handle_message(QObject* client, const QByteArray& utf8, const RpcWire::MessageCost& cost, bool system);
    // The parsed message as the dispatch takes it: null when it is no JSON-RPC message (logged).
    QJsonDocument message_document(const MessageParser::Parsed& parsed, QByteArrayView utf8);
    // A message parsed on the pool takes its place among the connection's held ones.
    // `memory`: what its document holds.
    void take_parsed(QObject* client, quint64 parse, const MessageParser::Parsed& parsed, qint64 memory);
    // The bound on one message's parse for the connection: smaller before a login.
    qint64 message_bound(const Client& client) const;
    // Answers a message past that bound, unparsed.
    void refuse_costly(Client& client, const RpcWire::MessageCost& cost);
    // Answers a message nested past what the parser takes, unparsed, as the parser would.
    void refuse_too_deep(Client& client);
    // Answers a message with one error, with the id the walk found at the top of an object.
    void refuse_unparsed(Client& client, const RpcWire::MessageCost& cost, int code, const char* message,
                         const QJsonValue& data);
    // Warns once per login of a connection sending past the bounds of its held messages.
    void note_held_overflow(Client& client);
    qint64 now() const { return m_clock().sec; }

    static VornPHPX::Session new_temporary_session();
    // The temporary session that follows `ended` on its connection. It keeps the connection's peer
    // (kind, address, port, proxy headers): the bounds on logins key on the address, and without it
    // every login after a logout would count as a peer of its own.
    static VornPHPX::Session next_temporary_session(const VornPHPX::Session& ended);
    // A session taken over by another connection (a restore) describes that connection's peer now.
    static void take_peer(VornPHPX::SessionData& to, const VornPHPX::SessionData& from);

    // The `session` namespace.
    std::unique_ptr<QJsonObject> handle_session_method(const VornPHPX::Session& session, const QString& method,
                                                       const QJsonObject& request);
    std::unique_ptr<QJsonObject> session_create(const VornPHPX::Session& session, const QJsonObject& request);
    std::unique_ptr<QJsonObject> session_restore(const VornPHPX::Session& session, const QJsonObject& request);
    std::unique_ptr<QJsonObject> session_destroy(const VornPHPX::Session& session, const QJsonObject& request);
    std::unique_ptr<QJsonObject> session_namespaces(const VornPHPX::Session& session, const QJsonObject& request);
    void parse_token_credentials(const QJsonObject& params, PendingAuthentication& pending);
    void parse_oauth2_credentials(const QJsonObject& params, PendingAuthentication& pending);
    void authenticate(PendingAuthentication pending);
    void create_ok(const PendingAuthentication& pending, const VornPHPX::Auth::User& user);
    void restore_ok(const PendingAuthentication& pending, const VornPHPX::Auth::User& user);
    void timeout_authentication(const PendingAuthentication& pending);
    // The pending login that the user manager's answer for `sid` is for; end() when none is.
    std::list<PendingAuthentication>::iterator find_pending(const VornPHPX::Session& sid);
    void drop_pending_authentication(const VornPHPX::Session& session);
    bool kite_allowed(const VornPHPX::Auth::User& user);
    QString permissions_summary(const VornPHPX::Auth::User& user) const;
    QJsonObject session_reply(const VornPHPX::Session& session) const;
    static QJsonObject user_object(const VornPHPX::Auth::User& user);
    static QString permission_letters(unsigned bits);

    const Args* m_args;
    VornPHPX::IUserManager* m_user_manager = nullptr;
    VornPHPX::IConfig* m_config = nullptr;
    UserDb* m_users = nullptr;
    std::optional<unsigned> m_kite_service_id;
    std::map<QString, Handler> m_handlers;
    std::list<PendingAuthentication> m_pending;
    quint64 m_attempts = 0;
    ClientList m_clients;
    // The record that find_client found last, tried first: every call looks its connection up two
    // or three times. Forgotten whenever a record goes or a record's connection changes, so that it
    // is always the first record of its connection.
    Client* m_found = nullptr;
    // Connections whose held messages are being handled now (a login answered inside it must not
    // start a second pass).
    QSet<const QObject*> m_running;
    // Messages queued so far: an answer given at once sees whether one came in while it ran.
    quint64 m_queued = 0;
    // The transports' bounds on what waits for each connection.
    QHash<const QObject*, Room> m_rooms;
    QTimer* m_timer;
    Clock m_clock = system_clock();
    // The warnings that any client can repeat, keyed by their kind: one per interval, with a count.
    Orrery::RateWarning m_warnings{std::string()};
    // Refused calls, told once per interval for each method and reason.
    Orrery::RefusalLog m_refusals;
    // Failed logins, keyed by the peer's address.
    Orrery::RateWarning m_failed_logins{"Client authentication failed"};
    // Parses given to the pool so far, which number them.
    quint64 m_parses = 0;
    // Batch passes to come (slices posted, parses on the pool): the batches under way that share a
    // round.
    qsizetype m_passes_to_come = 0;
    // Last: its answers, which call into the manager, go before the rest of it.
    MessageParser m_parser;
};

} // namespace Session
