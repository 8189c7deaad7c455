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

    Held& held = c->held;
    if (MessageParser::for_pool(text) && !past_held_bounds(*c, text.size())) {
        // A large batch is parsed on the pool and waits its turn meanwhile, as a batch always does:
        // many connections sending them at once cost the main thread none of their parses.
        const quint64 parse = ++m_parses;
        const qint64 memory = MessageParser::parsing_memory(text);
        held.messages.push_back(Held::Message{QJsonDocument(), parse, memory});
        held.bytes += text.size();
        held.memory += memory;
        if (!count_held(*c))
            return true;
        ++m_queued;
        ++m_passes_to_come;
        m_parser.parse_later(parse, text, [this, target = QPointer<QObject>(client), parse](
                                              const MessageParser::Parsed& parsed) {
            --m_passes_to_come;
            if (target)
                take_parsed(target.data(), parse, parsed);
        });
        run_held(client);
        return true;
    }
    const MessageParser::Parsed parsed_text = MessageParser::parse(text);
    const bool parsed = parsed_text.valid();
    const QJsonDocument document = message_document(parsed_text, text);

    const bool pending = login_pending(c->session);
    if (!pending && !held.in_batch && held.messages.empty() && !held.slice_posted && document.isObject() &&
        !m_running.contains(client)) {
        // Nothing of the connection waits: answered at once, without the queue. A message that
        // comes in while it runs waits in the queue, and runs right after it.
        m_running.insert(client);
        const quint64 queued = m_queued;
        if (auto answer = dispatch(c->session, document.object()))
            reply(client, *answer);
        m_running.remove(client);
        if (m_queued != queued)
            run_held(client);
        return parsed;
    }
    if (pending || held.in_batch || !held.messages.empty()) {
        // Behind a batch answered in slices, and no login: the message waits its turn, and only
        // the bytes are bounded (the transport hands over no more than one read's messages before
        // it waits for the batch).
        const bool behind_slices = held.slice_posted && !login_pending(c->session);
        // One login at a time: a second one is told so at once, as the login step answers it.
        const bool login = !behind_slices && document.isObject() &&
                           VornPHPX::LoginWait::is_login_method(
                               document.object().value(QLatin1String("method")).toString());
        if (login) {
            if (auto answer = dispatch(c->session, document.object()))
                reply(client, *answer);
            return true;
        }
        if (past_held_bounds(*c, text.size())) {
            refuse_held(*c, document);
            return parsed;
        }
    }
    // Measured in one more pass over the text, a fraction of its parse.
    const qint64 memory = document.isNull() ? 0 : MessageParser::memory_of(text);
    held.messages.push_back(Held::Message{document, 0, memory});
    held.bytes += text.size();
    held.memory += memory;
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
    if (VornPHPX::OutputBound::Reader::hold(client.client.data(), client.held.memory + client.disposing))
        return true;
    // Let go: nothing more of it is answered.
    drop_held(client);
    return false;
}

void Manager::drop_held(Client& client)
{
    cancel_parses(client.held);
    client.held = Held();
}

void Manager::cancel_parses(const Held& held)
{
    // Their answers do not come: they leave the round of batch passes now.
    for (const Held::Message& message : held.messages)
        if (message.parsing && m_parser.cancel(message.parsing))
            --m_passes_to_come;
}

bool Manager::past_held_bounds(const Client& client, qsizetype bytes) const
{
    const Held& held = client.held;
    const bool pending = login_pending(client.session);
    if (!pending && !held.in_batch && held.messages.empty())
        return false;
    // Behind a batch answered in slices, and no login: only the bytes are bounded (the transport
    // hands over no more than one read's messages before it waits for the batch).
    const bool behind_slices = held.slice_posted && !pending;
    return (!behind_slices && qsizetype(held.messages.size()) >= MAX_HELD_MESSAGES) ||
           held.bytes + bytes > MAX_HELD_BYTES;
}

QJsonDocument Manager::message_document(const MessageParser::Parsed& parsed, const QString& text)
{
    if (parsed.valid())
        return parsed.document;
    VLOG_RATED(m_warnings, "Received an invalid JSON message", VLogger::Warning,
               "Received an invalid JSON message: '{}'; {} at offset {}", loggable_message(text),
               parsed.error.errorString(), parsed.error.offset);
    return QJsonDocument();
}

void Manager::take_parsed(QObject* client, quint64 parse, const MessageParser::Parsed& parsed)
{
    // None when the connection's held messages were dropped meanwhile (it went).
    Client* c = find_client(client);
    if (!c)
        return;
    Held& held = c->held;
    const auto it = std::find_if(held.messages.begin(), held.messages.end(),
                                 [parse](const Held::Message& m) { return m.parsing == parse; });
    if (it == held.messages.end())
        return;
    it->document = message_document(parsed, parsed.text);
    it->parsing = 0;
    // The estimate of the parse in hand gives way to the document's.
    held.memory += parsed.memory - it->memory;
    it->memory = parsed.memory;
    if (!count_held(*c))
        return;
    if (held.parse_waiting) {
        held.parse_waiting = false;
        run_held(client, true);
    }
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

void Manager::refuse_held(Client& client, const QJsonDocument& document)
{
    if (!client.held.overflow_logged) {
        VLOG(VLogger::Warning, "Client '{}' sent more than {} messages or {} bytes while its login was pending; "
                               "refusing them",
             client.session.sid_fingerprint(), MAX_HELD_MESSAGES, MAX_HELD_BYTES);
        client.held.overflow_logged = true;
    }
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

void Manager::run_held(QObject* client, bool resumed)
{
    if (m_running.contains(client))
        return;
    if (Client* c = find_client(client); c && c->held.slice_posted) {
        // The posted slice goes on with what was held meanwhile.
        if (!resumed)
            return;
        c->held.slice_posted = false;
    }
    m_running.insert(client);
    QElapsedTimer slice;
    slice.start();
    const qint64 slice_ns =
        std::clamp(BATCH_ROUND_NS / (m_passes_to_come + 1), BATCH_MIN_SLICE_NS, BATCH_SLICE_NS);
    for (;;) {
        // Found again for every request: one may move the connection to another record (a restore).
        Client* c = find_client(client);
        if (!c || login_pending(c->session))
            break;
        Held& held = c->held;
        if (held.in_batch) {
            if (held.batch_next >= held.batch.size()) {
                QByteArray replies = std::exchange(held.replies, QByteArray());
                replies.append(replies.isEmpty() ? "[]" : "]");
                held.in_batch = false;
                // Freeing thousands of parsed requests takes a millisecond or more: on the pool,
                // and counted for the connection until it is done.
                const qint64 memory = std::exchange(held.batch_memory, 0);
                held.memory -= memory;
                const auto freed = [this, target = QPointer<QObject>(client), memory] {
                    if (Client* owner = target ? find_client(target.data()) : nullptr) {
                        // Not below nothing: a restore may have moved the connection to a new record.
                        owner->disposing = std::max<qint64>(0, owner->disposing - memory);
                        count_held(*owner);
                    }
                };
                if (m_parser.dispose(std::exchange(held.batch, QJsonArray()), freed))
                    c->disposing += memory;
                count_held(*c);
                held.batch_next = 0;
                if (c->debug)
                    send_array_to_client(*c, QJsonDocument::fromJson(replies).array());
                else
                    send_text(*c, replies, Delivery::Reply);
                continue;
            }
            if (slice.nsecsElapsed() >= slice_ns) {
                // The rest in a later pass: the main thread serves the others in between.
                held.slice_posted = true;
                ++m_passes_to_come;
                QMetaObject::invokeMethod(
                    this,
                    [this, target = QPointer<QObject>(client)] {
                        --m_passes_to_come;
                        if (target)
                            run_held(target.data(), true);
                    },
                    Qt::QueuedConnection);
                if (!resumed)
                    emit clientBusy(client);
                break;
            }
            // Walked by index: taking each element off the front would shift the rest every time.
            const QJsonValue element = std::as_const(held.batch).at(held.batch_next++);
            if (!element.isObject()) {
                VLOG_RATED(m_warnings, "Invalid request object in the JSON message", VLogger::Warning,
                           "Invalid request object in the JSON message");
                continue;
            }
            // Each request sees the client's session as it is now: an earlier login of the same
            // batch may have replaced it.
            const auto answer = dispatch(c->session, element.toObject());
            c = find_client(client);
            if (!answer || !c)
                continue;
            // Built as they will be sent, and counted against what may wait for the client as they
            // grow: a batch of large answers must not build far past it first.
            QByteArray& replies = c->held.replies;
            replies.append(replies.isEmpty() ? '[' : ',');
            replies.append(RpcWire::compactJson(*answer));
            if (const auto room = m_rooms.constFind(client); room != m_rooms.cend() && !room.value()(replies.size() + 1)) {
                // The transport closes the client; nothing more of it is answered.
                drop_held(*c);
                count_held(*c);
                break;
            }
            continue;
        }
        if (held.messages.empty()) {
            held.bytes = 0;
            held.memory = 0;
            held.overflow_logged = false;
            count_held(*c);
            break;
        }
        if (held.messages.front().parsing) {
            // Still on the pool: its parse goes on with this pass when it comes back.
            held.parse_waiting = true;
            held.slice_posted = true;
            if (!resumed)
                emit clientBusy(client);
            break;
        }
        const QJsonDocument document = std::move(held.messages.front().document);
        const qint64 memory = held.messages.front().memory;
        held.messages.pop_front();
        if (document.isArray()) {
            held.batch_memory = memory;
        } else {
            held.memory -= memory;
            count_held(*c);
        }
        if (document.isNull()) {
            reply(client, *error(QJsonObject(), -32700, "Parse error"));
        } else if (document.isArray()) {
            if (document.array().isEmpty())
                VLOG_RATED(m_warnings, "Received an empty batch", VLogger::Warning, "Received an empty batch");
            held.in_batch = true;
            held.batch = document.array();
            held.batch_next = 0;
            held.replies = QByteArray();
        } else if (auto answer = dispatch(c->session, document.object())) {
            reply(client, *answer);
        }
    }
    m_running.remove(client);
    if (resumed) {
        const Client* c = find_client(client);
        if (!c || !c->held.slice_posted)
            emit clientIdle(client);
    }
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
    if (answer && answer->value(QLatin1String("error")).toObject().value(QLatin1String("code")).toInt() == -32601)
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
