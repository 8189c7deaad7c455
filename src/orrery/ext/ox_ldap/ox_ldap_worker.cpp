/*
 * Judges one login at a time on the worker thread and answers each with auth_ok or auth_failed. An
 * attempt opens its own connection, finds the user's DN through the service account if so
 * configured, binds with the user's password, and maps the directory's groups to local ones.
 * Helpers report trouble by throwing RuntimeError, which attempt() turns into an answer whose
 * reason tells a wrong login from a directory that could not judge it. The DirectoryState is
 * shared with the user manager: a timeout noted here makes both sides refuse logins until the
 * back-off ends.
 */
#include "ox_ldap_worker.h"

#include "ox_ldap_args.h"
#include "ox_ldap_client.h"
#include "ox_ldap_template.h"

#include <ox_log_text.h>
#include <ox_utils.h>

#include <QDeadlineTimer>

#include <VLogger.h>
#include <ldap.h>
#include <optional>

namespace VLdap {

namespace {

const QString k_user = QStringLiteral("user");
const QString k_user_dn = QStringLiteral("user_dn");
constexpr const char* k_invalid_configuration = "Invalid LDAP configuration";
constexpr const char* k_invalid_credentials = "Invalid credentials";

std::string logged(QStringView text)
{
    return Orrery::log_text(text);
}

std::string logged(std::string_view bytes)
{
    return Orrery::log_text(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

} // namespace

VornPHPX::Auth::Failure ldap_failure(quint8 reason, const QString& message)
{
    return VornPHPX::Auth::Failure{reason, QStringLiteral("ldap"), message, {}};
}

bool DirectoryState::silent() const
{
    // After a timeout at 5000 ms the directory counts as silent until the clock reaches 5000 +
    // BACKOFF_MS, and no longer at that value itself. Both functions must read the same clock for
    // the comparison to hold.
    return m_silent_until_ms.load() > QDeadlineTimer::current().deadline();
}

void DirectoryState::timed_out()
{
    m_silent_until_ms.store(QDeadlineTimer::current().deadline() + BACKOFF_MS);
}

AuthWorker::AuthWorker(const Args& args, DirectoryState& directory) : m_args(args), m_directory(directory)
{
    VLOG(VLogger::Info, "LDAP authentication worker created");
}

AuthWorker::~AuthWorker()
{
    VLOG(VLogger::Info, "LDAP authentication worker destroyed");
}

void AuthWorker::authenticate(VornPHPX::Session sid, User user)
{
    // Whatever happens, the request is answered and the thread goes on.
    try {
        // The user manager frees a place only on an answer. A request that ended without one would
        // keep its place, and AT_WORKER of them would stop all directory logins.
        attempt(sid, user);
    } catch (const std::exception& e) {
        VLOG_RATED(m_warnings, "LDAP authentication failed", VLogger::Error,
                   "LDAP authentication of user {} failed: {}",
                   Orrery::quoted(user->name), logged(std::string_view(e.what())));
        emit auth_failed(sid, user, ldap_failure(VornPHPX::Auth::Failure::InternalError, QStringLiteral("Internal error")));
    } catch (...) {
        VLOG_RATED(m_warnings, "LDAP authentication failed", VLogger::Error, "LDAP authentication of user {} failed",
                   Orrery::quoted(user->name));
        emit auth_failed(sid, user, ldap_failure(VornPHPX::Auth::Failure::InternalError, QStringLiteral("Internal error")));
    }
}

void AuthWorker::fail(const VornPHPX::Session& sid, const User& user, const Connection* connection,
                      const QString& message, quint8 reason)
{
    // No answer within the shortest of the time limits: the directory is silent. A quick failure
    // without an answer (a closed port) is not: the next login finds out again at once.
    if (connection && connection->unanswered_ms() >= qint64(Connection::SEARCH_TIME_LIMIT_SECONDS) * 1000 - 250) {
        VLOG(VLogger::Warning, "LDAP server did not answer in time; logins fail at once for {} s",
             DirectoryState::BACKOFF_MS / 1000);
        // Set before the answer is emitted, so that the manager already sees the silence when the
        // answer makes it dispatch the next login.
        m_directory.timed_out();
    }
    emit auth_failed(sid, user, ldap_failure(reason, message));
}

void AuthWorker::attempt(const VornPHPX::Session& sid, const User& user)
{
    const QString name = user->name;
    VLOG(VLogger::Debug, "LDAP authenticate request for user '{}'", logged(name));
    // Requests that queued behind the attempt which found the directory silent.
    if (m_directory.silent())
        return fail(sid, user, nullptr, QString::fromLatin1(DirectoryState::SILENT_MESSAGE));
    // m_vars outlives an attempt, so this login's name has to replace the earlier one before a
    // template is expanded.
    m_vars.insert(k_user, name);

    // Each attempt has its own connection, so no bind of an earlier user carries over, and it is
    // closed on every way out of the function.
    std::optional<Connection> connection;
    try {
        connection.emplace(m_args.server_url);
    } catch (const RuntimeError& e) {
        VLOG_RATED(m_warnings, "Failed to initialize LDAP connection", VLogger::Error,
                   "Failed to initialize LDAP connection: {}", e.what());
        return fail(sid, user, nullptr, QStringLiteral("LDAP init failed"));
    }

    if (m_args.lookup_user_dn) {
        try {
            // Must precede the expansion of user_auth_dn, whose "{user_dn}" takes this value.
            m_vars.insert(k_user_dn, lookup_user(*connection, name));
        } catch (const RuntimeError& e) {
            // lookup_user() reports an unknown name by this text alone, so both places must use
            // the same constant. Its other message, "Invalid LDAP configuration", leads to None
            // and is not counted against the user.
            const bool refused = std::string_view(e.what()) == k_invalid_credentials;
            return fail(sid, user, &*connection, QString::fromUtf8(e.what()),
                        refused ? VornPHPX::Auth::Failure::InvalidCredentials : VornPHPX::Auth::Failure::None);
        }
    }

    const QString dn = expand(m_args.user_auth_dn.value_or(QString()), m_vars, TemplateKind::Dn);
    VLOG(VLogger::Debug, "LDAP user '{}' auth using dn: '{}'", logged(name), logged(dn));
    try {
        // This bind is the password check: when it returns without throwing, the directory has
        // accepted the name and password.
        connection->bind(dn, user->password);
    } catch (const RuntimeError& e) {
        // Once per kind of answer: every wrong password gives one.
        VLOG_RATED(m_warnings, QStringLiteral("Failed to bind to LDAP server: %1").arg(QLatin1String(e.what())),
                   VLogger::Warning, "Failed to bind to LDAP server: {}", e.what());
        // Only the directory's explicit refusal of the credentials counts as a wrong login. A
        // timeout or another error gives None, so the user is not paused for it.
        return fail(sid, user, &*connection, QString::fromUtf8(e.what()),
                    e.code() == LDAP_INVALID_CREDENTIALS ? VornPHPX::Auth::Failure::InvalidCredentials
                                                         : VornPHPX::Auth::Failure::None);
    }
    // The directory has checked it; a successful login never needs it again.
    user->password.clear();

    QStringList groups;
    try {
        // If the groups cannot be read the login fails as a whole. Finding no mapped group is not
        // an error: the login then succeeds with an empty list.
        groups = lookup_groups(*connection, name);
    } catch (const RuntimeError& e) {
        return fail(sid, user, &*connection, QString::fromUtf8(e.what()));
    }
    user->groups = groups;
    // The record passes back to the main thread with this signal, so everything is written to it
    // before and nothing after.
    emit auth_ok(sid, user);
}

// Changes the identity of the connection for all that follows on it. service_user_dn must be set;
// both callers test it first.
void AuthWorker::bind_service(Connection& connection)
{
    try {
        // A service account configured without a password fails closed: the bind refuses it.
        connection.bind(*m_args.service_user_dn, m_args.service_user_psw.value_or(QString()));
    } catch (const RuntimeError& e) {
        VLOG_RATED(m_warnings, "LDAP service user bind failed", VLogger::Warning, "LDAP service user bind failed: {}",
                   e.what());
        // The directory's own error is replaced, so that a wrong password of the service account
        // is not taken for a wrong password of the user.
        throw RuntimeError(k_invalid_configuration);
    }
}

QString AuthWorker::lookup_user(Connection& connection, const QString& name)
{
    // The settings are tested before anything is sent, so a missing one fails without a round trip
    // to the directory.
    if (!m_args.service_user_dn) {
        VLOG_RATED(m_warnings, "Undefined LDAP service user DN", VLogger::Warning, "Undefined LDAP service user DN");
        throw RuntimeError(k_invalid_configuration);
    }
    if (!m_args.user_lookup_base) {
        VLOG_RATED(m_warnings, "Undefined LDAP user lookup base DN", VLogger::Warning,
                   "Undefined LDAP user lookup base DN");
        throw RuntimeError(k_invalid_configuration);
    }
    if (!m_args.user_lookup_filter) {
        VLOG_RATED(m_warnings, "Undefined LDAP user lookup filer", VLogger::Warning,
                   "Undefined LDAP user lookup filer");
        throw RuntimeError(k_invalid_configuration);
    }
    VLOG(VLogger::Debug, "LDAP user '{}' lookup using service user DN '{}'", logged(name),
         logged(*m_args.service_user_dn));
    // The connection acts as the service account from here on, until attempt() binds it again as
    // the user.
    bind_service(connection);

    const QString base = expand(*m_args.user_lookup_base, m_vars, TemplateKind::Dn);
    // The same name is escaped by two sets of rules: "a*" stays "a*" in the base but becomes
    // "a\2a" in the filter.
    const QString filter = expand(*m_args.user_lookup_filter, m_vars, TemplateKind::Filter);
    VLOG(VLogger::Debug, "LDAP user lookup base: '{}', filter: '{}'", logged(base), logged(filter));
    std::optional<Message> result;
    try {
        result = connection.search(base, filter);
    } catch (const RuntimeError& e) {
        VLOG_RATED(m_warnings, "LDAP user lookup failed", VLogger::Warning, "LDAP user lookup failed: {}",
                   logged(std::string_view(e.what())));
        throw RuntimeError(k_invalid_configuration);
    }
    const int count = result->count();
    if (count == 0) {
        VLOG_RATED(m_warnings, "User not found in LDAP", VLogger::Warning, "User {} not found in LDAP",
                   Orrery::quoted(name));
        // To the client an unknown name has the same reason as a wrong password, and it counts
        // towards the pause in the same way.
        throw RuntimeError(k_invalid_credentials);
    }
    // With two matching entries it is undecided whose password to check, so none is picked. The
    // filter is at fault and not the user, hence the configuration message.
    if (count > 1) {
        VLOG_RATED(m_warnings, "Expected one single result from LDAP user lookup", VLogger::Warning,
                   "Expected one single result from LDAP user lookup, but received {}", count);
        throw RuntimeError(k_invalid_configuration);
    }
    const QString dn = result->entries().front().dn();
    VLOG(VLogger::Debug, "Found LDAP user entry with DN: '{}'", logged(dn));
    return dn;
}

QStringList AuthWorker::lookup_groups(Connection& connection, const QString& name)
{
    // Without a service account the search runs with the user's own rights, since attempt() has
    // just bound the connection as that user.
    if (m_args.service_user_dn) {
        VLOG(VLogger::Debug, "LDAP group lookup using service user DN '{}'", logged(*m_args.service_user_dn));
        bind_service(connection);
    }

    const QString base = expand(m_args.group_lookup_base, m_vars, TemplateKind::Dn);
    const QString filter = expand(m_args.group_lookup_filter, m_vars, TemplateKind::Filter);
    // The attribute name is compared and looked up as it is, not parsed as part of a filter or DN,
    // so it takes the Plain form.
    const QString attribute = expand(m_args.group_lookup_attribute, m_vars, TemplateKind::Plain);
    VLOG(VLogger::Debug, "Group lookup base: '{}', filter: '{}', attribute: '{}'", logged(base), logged(filter),
         logged(attribute));
    std::optional<Message> result;
    try {
        result = connection.search(base, filter);
    } catch (const RuntimeError& e) {
        VLOG_RATED(m_warnings, "LDAP group lookup failed", VLogger::Warning, "LDAP group lookup failed: {}", e.what());
        throw RuntimeError(k_invalid_configuration);
    }

    // "dn", in any case, stands for the entry's own name, which is not among its attributes and is
    // therefore read separately below.
    const bool by_dn = attribute.compare(QLatin1String("dn"), Qt::CaseInsensitive) == 0;
    QStringList groups;
    const auto map = [&](std::string_view text) {
        // A group without a mapping is passed over. Two directory groups mapped to the same local
        // group put it into the list twice.
        if (const auto group = m_args.find_group(text)) {
            VLOG(VLogger::Info, "Mapped LDAP group '{}' to Orrery group '{}' for user '{}'", logged(text),
                 logged(*group), logged(name));
            groups << *group;
        }
    };
    for (const Entry& entry : result->entries()) {
        const QString dn = entry.dn();
        VLOG(VLogger::Debug, "Found LDAP group entry with DN: '{}'", logged(dn));
        if (by_dn) {
            // The bytes need a named variable, because the view passed to map() does not own them.
            const QByteArray text = dn.toUtf8();
            map(std::string_view(text.constData(), std::size_t(text.size())));
            continue;
        }
        for (const Ber::ValueRef& value : entry.values(attribute).values()) {
            VLOG(VLogger::Trace, "LDAP group '{}'", logged(value.bytes()));
            map(value.bytes());
        }
    }
    return groups;
}

} // namespace VLdap
