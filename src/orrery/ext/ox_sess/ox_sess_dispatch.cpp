// Session manager: the namespace registry and the JSON-RPC dispatch of incoming messages.

#include "ox_sess_audit.h"
#include "ox_sess_manager.h"

#include <iusermanager.h>
#include <ox_log_text.h>
#include <ox_login_wait.h>
#include <ox_output_bound.h>
#include <ox_refusal_log.h>
#include <rpcwire_json.h>
#include <rpcwire_message.h>
#include <rpcwire_message_cost.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <VLogger.h>
#include <algorithm>
#include <utility>

namespace Session {

namespace {

QJsonValue request_id(const QJsonObject& request)
{
    const auto it = request.constFind(QLatin1String("id"));
    return it == request.constEnd() ? QJsonValue(QJsonValue::Undefined) : it.value();
}

std::unique_ptr<QJsonObject> error(const QJsonObject& request, int code, const char* message)
{
    return RpcWire::createResponse(request_id(request), code, QString::fromLatin1(message),
                                   QJsonValue(QJsonValue::Null));
}

} // namespace

bool Manager::registerHandler(const QString& ns, unsigned serviceId, VornPHPX::ISession::Handler handler, int flags)
{
    if (m_handlers.count(ns)) {
        VLOG(VLogger::Warning, "A session handler for the namespace '{}' already exists", ns);
        return false;
    }
    m_handlers.emplace(ns, Handler{ns, serviceId, std::move(handler), flags});
    VLOG(VLogger::Info, "Registered session handler for the namespace '{}'", ns);
    return true;
}

bool Manager::unregisterHandler(const QString& ns)
{
    const auto it = m_handlers.find(ns);
    if (it == m_handlers.end()) {
        VLOG(VLogger::Warning, "A session handler for the namespace '{}' does not exist", ns);
        return false;
    }
    m_handlers.erase(it);
    VLOG(VLogger::Info, "Unregistered session handler for the namespace '{}'", ns);
    return true;
}

bool Manager::handleMessage(QObject* client, const QString& text, bool system)
{
    return handleUtf8Message(client, text.toUtf8(), system);
}

bool Manager::handleUtf8Message(QObject* client, const QByteArray& utf8, bool system)
{
    // Costed before any parse, whatever its shape.
    return handle_message(client, utf8, RpcWire::MessageCost::of(utf8), system);
}

bool Manager::handleWalkedMessage(QObject* client, const QByteArray& utf8, const RpcWire::MessageCost& cost,
                                  bool system)
{
    return handle_message(client, utf8, cost, system);
}

bool Manager::handle_message(QObject* client, const QByteArray& utf8, const RpcWire::MessageCost& cost, bool system)
{
    Client* c = find_client(client);
    if (!c) {
        VLOG(VLogger::Warning, "Message from an unknown client");
        return false;
    }
    if (system) {
        const auto& user = c->session->user;
        if (!user || user->isNull() || (*user)->kind != VornPHPX::Auth::UserData::System) {
            VLOG(VLogger::Warning, "System message for a non-system or invalid session");
            return false;
        }
    }

    // Nested past what the parser takes, or costing past the connection's bound: refused unparsed.
    if (cost.too_deep()) {
        refuse_too_deep(*c);
        return false;
    }
    // A transport that let its bytes go as they came found it past the bound already.
    if (cost.held_bytes() > message_bound(*c) || (utf8.isEmpty() && cost.utf8_bytes() > 0)) {
        refuse_costly(*c, cost);
        return false;
    }
    HeldWork& held = c->held;
    const bool large = cost.held_bytes() >= MessageParser::POOL_COST;
    if (large && past_held_bounds(*c, utf8.size())) {
        // Not parsed only to tell each of its requests so: one refusal for it all.
        note_held_overflow(*c);
        refuse_unparsed(*c, cost, -32001, "Authentication pending", QJsonValue(QJsonValue::Null));
        return false;
    }
    if (large) {
        // Parsed on the pool and waits its turn meanwhile: many connections sending large
        // messages at once cost the main thread none of their parses.
        const quint64 parse = ++m_parses;
        held.add(HeldWork::Message{QJsonDocument(), parse, cost.held_bytes()}, utf8.size());
        if (!count_held(*c))
            return true;
        ++m_queued;
        ++m_passes_to_come;
        m_parser.parse_later(parse, utf8, cost.held_bytes(),
                             [this, target = QPointer<QObject>(client), parse,
                              document = cost.document_bytes()](const MessageParser::Parsed& parsed) {
                                 --m_passes_to_come;
                                 if (target)
                                     take_parsed(target.data(), parse, parsed, parsed.valid() ? document : 0);
                             });
        run_held(client);
        return true;
    }
    // Charged while it is parsed in place, unless it is small: such a parse is gone before the main
    // thread turns, one at a time. What it holds afterwards is charged below if it waits.
    const bool charged = cost.held_bytes() >= UNCHARGED_COST;
    if (charged) {
        c->parsing = cost.held_bytes();
        if (!count_held(*c)) {
            c->parsing = 0;
            return true;
        }
    }
    const MessageParser::Parsed parsed_bytes = MessageParser::parse(utf8);
    const bool parsed = parsed_bytes.valid();
    const QJsonDocument document = message_document(parsed_bytes, utf8);

    const bool pending = login_pending(c->session);
    if (!pending && held.idle() && document.isObject() && !m_running.contains(client)) {
        // Nothing of the connection waits: answered at once, without the queue. A message that
        // comes in while it runs waits in the queue, and runs right after it.
        if (charged) {
            c->parsing = 0;
            count_held(*c);
        }
        m_running.insert(client);
        const quint64 queued = m_queued;
        if (auto answer = dispatch(c->session, document.object()))
            reply(client, *answer);
        m_running.remove(client);
        if (m_queued != queued)
            run_held(client);
        return parsed;
    }
    c->parsing = 0;
    if (pending || held.waiting()) {
        // One login at a time: a second one is told so at once, as the login step answers it.
        // Behind a batch answered in slices, and no login, it waits its turn.
        const bool login = !held.behind_slices(pending) && document.isObject() &&
                           VornPHPX::LoginWait::is_login_method(
                               document.object().value(QLatin1String("method")).toString());
        if (login) {
            count_held(*c);
            if (auto answer = dispatch(c->session, document.object()))
                reply(client, *answer);
            return true;
        }
        if (past_held_bounds(*c, utf8.size())) {
            count_held(*c);
            refuse_held(*c, document);
            return parsed;
        }
    }
    const qint64 memory = document.isNull() ? 0 : cost.document_bytes();
    held.add(HeldWork::Message{document, 0, memory}, utf8.size());
    if (!count_held(*c))
        return parsed;
    ++m_queued;
    run_held(client);
    return parsed;
}

bool Manager::count_held(Client& client)
{
    if (!client.client)
        return true;
    // The batch's replies as they are built count at what their buffer holds.
    if (VornPHPX::OutputBound::Reader::hold(client.client.data(), client.held.memory() +
                                                                      client.held.replies().capacity() +
                                                                      client.disposing + client.parsing))
        return true;
    // Let go: nothing more of it is answered.
    drop_held(client);
    return false;
}

void Manager::drop_held(Client& client)
{
    cancel_parses(client.held);
    client.held = HeldWork();
}

void Manager::cancel_parses(const HeldWork& held)
{
    // Their answers do not come: they leave the round of batch passes now.
    for (const quint64 parse : held.parses())
        if (m_parser.cancel(parse))
            --m_passes_to_come;
}

bool Manager::past_held_bounds(const Client& client, qsizetype bytes) const
{
    return client.held.past_bounds(bytes, login_pending(client.session));
}

QJsonDocument Manager::message_document(const MessageParser::Parsed& parsed, QByteArrayView utf8)
{
    if (parsed.valid())
        return parsed.document;
    VLOG_RATED(m_warnings, "Received an invalid JSON message", VLogger::Warning,
               "Received an invalid JSON message: '{}'; {} at offset {}", loggable_message(utf8),
               parsed.error.errorString(), parsed.error.offset);
    return QJsonDocument();
}

void Manager::take_parsed(QObject* client, quint64 parse, const MessageParser::Parsed& parsed, qint64 memory)
{
    // None when the connection's held messages were dropped meanwhile (it went).
    Client* c = find_client(client);
    if (!c)
        return;
    // Its bytes are gone: the document is what it holds now.
    if (!c->held.parsed(parse, message_document(parsed, parsed.bytes), memory) || !count_held(*c))
        return;
    if (c->held.take_parse_wait())
        run_held(client, true);
}

bool Manager::login_pending(const VornPHPX::Session& session) const
{
    return !session.isNull() && std::any_of(m_pending.cbegin(), m_pending.cend(), [&session](const PendingAuthentication& p) {
               return p.session->sid == session->sid;
           });
}

QObject* Manager::client_object(const VornPHPX::Session& session)
{
    Client* c = find_client(session);
    return c ? c->client.data() : nullptr;
}

void Manager::note_held_overflow(Client& client)
{
    if (client.held.tell_overflow()) {
        VLOG(VLogger::Warning, "Client '{}' sent more than {} messages or {} bytes while its login was pending; "
                               "refusing them",
             client.session.sid_fingerprint(), MAX_HELD_MESSAGES, MAX_HELD_BYTES);
    }
}

void Manager::refuse_held(Client& client, const QJsonDocument& document)
{
    note_held_overflow(client);
    const auto refused = [](const QJsonObject& request) { return error(request, -32001, "Authentication pending"); };
    if (document.isNull()) {
        send_to_client(client, *error(QJsonObject(), -32700, "Parse error"), Delivery::Reply);
    } else if (document.isObject()) {
        send_to_client(client, *refused(document.object()), Delivery::Reply);
    } else {
        QJsonArray replies;
        for (const QJsonValue& element : document.array())
            if (element.isObject())
                replies.append(*refused(element.toObject()));
        send_array_to_client(client, replies);
    }
}

qint64 Manager::message_bound(const Client& client) const
{
    return !client.session.isNull() && client.session->user ? MAX_MESSAGE_COST : MAX_ANONYMOUS_MESSAGE_COST;
}

void Manager::refuse_costly(Client& client, const RpcWire::MessageCost& cost)
{
    const qint64 bound = message_bound(client);
    VLOG_RATED(m_warnings, "Refused a message past its cost bound", VLogger::Warning,
               "Client '{}' sent a message of {} bytes whose parse would take {} bytes with it, past its bound of {} "
               "MiB; refusing it unparsed",
               client.session.sid_fingerprint(), cost.utf8_bytes(), cost.held_bytes(), bound >> 20);
    refuse_unparsed(client, cost, -32600, "Message too large",
                    QJsonObject{{QStringLiteral("cost"), cost.held_bytes()}, {QStringLiteral("bound"), bound}});
}

void Manager::refuse_too_deep(Client& client)
{
    VLOG_RATED(m_warnings, "Refused a message nested too deep", VLogger::Warning,
               "Client '{}' sent a message nested deeper than {} levels, which the parser refuses; refusing it "
               "unparsed",
               client.session.sid_fingerprint(), RpcWire::MessageCost::MAX_DEPTH);
    send_to_client(client, *error(QJsonObject(), -32700, "Parse error"), Delivery::Reply);
}

void Manager::refuse_unparsed(Client& client, const RpcWire::MessageCost& cost, int code, const char* message,
                              const QJsonValue& data)
{
    // The request's id where the walk found one at the top of an object: a client that matches
    // answers by id sees which call was refused. Null for a batch, or for an id longer than a
    // client library makes (RpcWire::MessageCost::MAX_ID_BYTES).
    QJsonValue id(QJsonValue::Null);
    if (const QByteArray& text = cost.id_text(); !text.isEmpty()) {
        QByteArray member;
        member.reserve(text.size() + 2);
        member.append('[').append(text).append(']');
        const QJsonValue value = QJsonDocument::fromJson(member).array().at(0);
        if (value.isString() || value.isDouble())
            id = value;
    }
    send_to_client(client, *RpcWire::createResponse(id, code, QString::fromLatin1(message), data), Delivery::Reply);
}

void Manager::run_held(QObject* client, bool resumed)
{
    if (m_running.contains(client))
        return;
    if (Client* c = find_client(client); c && c->held.pass_posted()) {
        // The posted pass goes on with what was held meanwhile.
        if (!resumed)
            return;
        c->held.run_posted_pass();
    }
    m_running.insert(client);
    QElapsedTimer slice;
    slice.start();
    const qint64 slice_ns =
        std::clamp(BATCH_ROUND_NS / (m_passes_to_come + 1), BATCH_MIN_SLICE_NS, BATCH_SLICE_NS);
    bool more = true;
    while (more) {
        // Found again for every request: one may move the connection to another record (a restore).
        Client* c = find_client(client);
        if (!c || login_pending(c->session))
            break;
        HeldWork& held = c->held;
        switch (held.next()) {
        case HeldWork::Step::Idle:
            held.settle();
            count_held(*c);
            more = false;
            break;
        case HeldWork::Step::Parsing:
            // Still on the pool: its parse goes on with this pass when it comes back.
            held.post_pass(true);
            if (!resumed)
                emit clientBusy(client);
            more = false;
            break;
        case HeldWork::Step::BatchDone:
            answer_batch(*c, client);
            break;
        case HeldWork::Step::Request: {
            if (slice.nsecsElapsed() >= slice_ns) {
                // The rest in a later pass: the main thread serves the others in between.
                post_slice(client);
                if (!resumed)
                    emit clientBusy(client);
                more = false;
                break;
            }
            const QJsonValue element = held.take_request();
            if (!element.isObject()) {
                VLOG_RATED(m_warnings, "Invalid request object in the JSON message", VLogger::Warning,
                           "Invalid request object in the JSON message");
                break;
            }
            // Each request sees the client's session as it is now: an earlier login of the same
            // batch may have replaced it.
            const auto answer = dispatch(c->session, element.toObject());
            c = find_client(client);
            if (!answer || !c)
                break;
            // Built as they will be sent, and counted against what may wait for the client as they
            // grow: a batch of large answers must not build far past it first.
            QByteArray& replies = c->held.replies();
            const qsizetype capacity = replies.capacity();
            replies.append(replies.isEmpty() ? '[' : ',');
            replies.append(RpcWire::compactJson(*answer));
            if (const auto room = m_rooms.constFind(client); room != m_rooms.cend() && !room.value()(replies.size() + 1)) {
                // The transport closes the client; nothing more of it is answered.
                drop_held(*c);
                count_held(*c);
                more = false;
            } else if (replies.capacity() != capacity && !count_held(*c)) {
                // Its replies' buffer grew and made it the reader to let go.
                more = false;
            }
            break;
        }
        case HeldWork::Step::Message: {
            const HeldWork::Message message = held.take_message();
            if (!message.document.isArray())
                count_held(*c);
            if (message.document.isNull()) {
                reply(client, *error(QJsonObject(), -32700, "Parse error"));
            } else if (message.document.isArray()) {
                if (message.document.array().isEmpty())
                    VLOG_RATED(m_warnings, "Received an empty batch", VLogger::Warning, "Received an empty batch");
                held.start_batch(message.document.array(), message.memory);
            } else if (auto answer = dispatch(c->session, message.document.object())) {
                reply(client, *answer);
            }
            break;
        }
        }
    }
    m_running.remove(client);
    if (resumed) {
        const Client* c = find_client(client);
        if (!c || !c->held.pass_posted())
            emit clientIdle(client);
    }
}

void Manager::post_slice(QObject* client)
{
    Client* c = find_client(client);
    if (!c)
        return;
    c->held.post_pass(false);
    ++m_passes_to_come;
    QMetaObject::invokeMethod(
        this,
        [this, target = QPointer<QObject>(client)] {
            --m_passes_to_come;
            if (target)
                run_held(target.data(), true);
        },
        Qt::QueuedConnection);
}

void Manager::answer_batch(Client& client, QObject* object)
{
    HeldWork::Answered answered = client.held.finish_batch();
    // Freeing thousands of parsed requests takes a millisecond or more: on the pool, and counted for
    // the connection until it is done.
    const qint64 memory = answered.memory;
    const auto freed = [this, target = QPointer<QObject>(object), memory] {
        if (Client* owner = target ? find_client(target.data()) : nullptr) {
            // Not below nothing: a restore may have moved the connection to a new record.
            owner->disposing = std::max<qint64>(0, owner->disposing - memory);
            count_held(*owner);
        }
    };
    if (m_parser.dispose(std::move(answered.batch), freed))
        client.disposing += memory;
    count_held(client);
    if (client.debug)
        send_array_to_client(client, QJsonDocument::fromJson(answered.replies).array());
    else
        send_text(client, answered.replies, Delivery::Reply);
}

void Manager::setRoom(QObject* client, Room room)
{
    m_rooms.insert(client, std::move(room));
}

std::unique_ptr<QJsonObject> Manager::dispatch(const VornPHPX::Session& session, const QJsonObject& request)
{
    if (session.isNull()) {
        m_refusals.tell(QString(), "Invalid session", "Invalid session");
        return error(request, -32000, "Invalid session");
    }
    const QJsonValue id = request.value(QLatin1String("id"));
    if (!id.isString() && !id.isDouble()) {
        m_refusals.tell(QString(), "Invalid request : no 'id'", "Invalid request : no 'id'");
        return error(request, -32600, "Invalid Request");
    }
    const QJsonValue method_value = request.value(QLatin1String("method"));
    if (!method_value.isString()) {
        m_refusals.tell(QString(), "Invalid request : no 'method'", "Invalid request : no 'method'");
        return error(request, -32600, "Invalid Request");
    }
    const QString method = method_value.toString();
    const qsizetype point = method.indexOf(QLatin1Char('.'));
    if (method.isEmpty() || point < 0) {
        m_refusals.tell(QString(), "Invalid method", fmt::format("Invalid method {}", Orrery::quoted(method)));
        return error(request, -32601, "Method not found");
    }
    const QString ns = method.left(point);
    const auto it = m_handlers.find(ns);
    if (it == m_handlers.end()) {
        m_refusals.tell(QString(), "No handler for the namespace",
                        fmt::format("No handler for the namespace {}", Orrery::quoted(ns)));
        return error(request, -32601, "Method not found");
    }
    if ((it->second.flags & RequiresUser) && !session->user)
        return error(request, -32000, "Temporary session");

    // A copy: the handler may unregister namespaces while it runs. What it states as the reason
    // of a refusal is told here, once per interval for the method and the reason.
    const VornPHPX::ISession::Handler handler = it->second.handler;
    Orrery::RefusalLog::Call call(m_refusals, method);
    auto answer = handler(session, method.mid(point + 1), request);
    // Looked for only in an error: most answers are results.
    if (const auto e = answer ? answer->constFind(QLatin1String("error")) : QJsonObject::const_iterator();
        answer && e != answer->constEnd() && e.value().toObject().value(QLatin1String("code")).toInt() == -32601)
        call.unknown(ns);
    return answer;
}

std::unique_ptr<QJsonObject> Manager::session_namespaces(const VornPHPX::Session& session, const QJsonObject& request)
{
    if (session.isNull())
        return error(request, -32000, "Invalid Session");
    QJsonArray list;
    for (const auto& [name, handler] : m_handlers) {
        QJsonObject entry;
        entry.insert(QStringLiteral("namespace"), name);
        entry.insert(QStringLiteral("authorized"), !(handler.flags & RequiresUser) || bool(session->user));
        entry.insert(QStringLiteral("info"), bool(handler.flags & Informational));
        if (m_user_manager && (handler.flags & HasPermissions) && session->user) {
            if (const auto bits = m_user_manager->userPermissions(*session->user, handler.service_id))
                entry.insert(QStringLiteral("permissions"), permission_letters(*bits));
        }
        list.append(entry);
    }
    return RpcWire::createResponse(request_id(request), list);
}

QString Manager::permission_letters(unsigned bits)
{
    QString letters;
    if (bits & 4)
        letters += QLatin1Char('r');
    if (bits & 2)
        letters += QLatin1Char('w');
    if (bits & 1)
        letters += QLatin1Char('x');
    return letters;
}

} // namespace Session
