/*
 * Splits user management by kind: ID-token requests and OpenID Connect users are served here, the
 * rest goes to the predecessor taken over in init. A synchronous login runs all its checks in
 * authenticate and returns the user. An asynchronous one starts in authenticateAsync, continues in
 * the provider, and comes back by signal to token_signature_ok, which needs connect_provider to
 * have been called for that provider. Both build the user first and use up the token last.
 */
#include "ox_oidc_usermanager.h"

#include "ox_oidc_main.h"
#include "ox_oidc_provider.h"

#include <iapplication.h>
#include <ox_log_text.h>
#include <ox_utils.h>
#include <vexception.h>

#include <VLogger.h>
#include <fmt/format.h>

namespace OIDC {

namespace {

VornPHPX::Auth::Failure failure(quint8 reason, const QString& message)
{
    VornPHPX::Auth::Failure f;
    f.reason = reason;
    f.backend = QStringLiteral("oidc");
    f.message = message;
    return f;
}

// The answer when there is no predecessor to ask, that is before init and after finalize.
VornPHPX::Auth::Failure not_initialized()
{
    return failure(VornPHPX::Auth::Failure::InternalError, QStringLiteral("Not initialized"));
}

// A null request counts as not being an ID-token request, so it is forwarded to the predecessor
// and not dereferenced here.
bool is_id_token_request(const VornPHPX::Auth::Request& request)
{
    return !request.isNull() && request->kind == VornPHPX::Auth::RequestData::IdToken;
}

bool is_oidc_user(const VornPHPX::Auth::User& user)
{
    return !user.isNull() && user->kind == VornPHPX::Auth::UserData::Oidc;
}

// Thrown for a request without a provider name: its reason differs from the other failures.
struct InvalidRequest {};

} // namespace

UserManager::UserManager(Extension* owner) : m_owner(owner) {}

bool UserManager::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize OIDC User Manager");
    // The lookup has to come before registerInterface below: afterwards the name stands for this
    // object, which would then forward calls to itself.
    m_predecessor = VornPHPX::find_interface<VornPHPX::IUserManager>(app, "IUserManager");
    if (!m_predecessor) {
        VLOG(VLogger::Error, "No IUSerManager interface");
        return false;
    }
    // Signal to signal: whoever listens to this object also hears the outcome of the logins that
    // the predecessor handles.
    connect(m_predecessor, &VornPHPX::IUserManager::authOk, this, &VornPHPX::IUserManager::authOk);
    connect(m_predecessor, &VornPHPX::IUserManager::authFailed, this, &VornPHPX::IUserManager::authFailed);
    app->registerInterface("IUserManager", this);
    return true;
}

void UserManager::finalize(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Finalize OIDC User Manager");
    // Reverses init: this object gives up the name before the predecessor is registered under it
    // again. With the pointer cleared, later calls get the answers for a missing predecessor.
    app->unregisterInterface("IUserManager", this);
    if (m_predecessor) {
        disconnect(m_predecessor, nullptr, this, nullptr);
        app->registerInterface("IUserManager", m_predecessor);
        m_predecessor = nullptr;
    }
}

void UserManager::connect_provider(Provider* provider)
{
    // A good signature still needs a user built from the token, hence the slot; an error is
    // already a finished result and is passed straight on as authFailed.
    connect(provider, &Provider::token_ok, this, &UserManager::token_signature_ok);
    connect(provider, &Provider::token_error, this, &VornPHPX::IUserManager::authFailed);
}

VornPHPX::IUserManager* UserManager::next() const
{
    if (!m_predecessor)
        VLOG(VLogger::Warning, "OIDC User Manager is not initialized");
    return m_predecessor;
}

Provider* UserManager::provider_of(const VornPHPX::Auth::Request& request) const
{
    if (!request->provider) {
        VLOG_RATED(m_warnings, "OIDC provider is not given", VLogger::Warning, "OIDC provider is not given");
        // Not a VException, so both callers catch the two types separately: a missing name gives
        // the reason InvalidRequest, an unknown one gives None. A new caller has to catch both.
        throw InvalidRequest{};
    }
    Provider* provider = m_owner->provider(*request->provider);
    if (!provider) {
        VLOG_RATED(m_warnings, "OIDC provider not found", VLogger::Warning, "OIDC provider {} not found",
                   Orrery::quoted(*request->provider));
        // The client gets a fixed text; the name it sent goes to the log only.
        throw VException("Invalid OIDC provider");
    }
    return provider;
}

UserManager::AuthResult UserManager::authenticate(const VornPHPX::Auth::Request& request)
{
    if (!is_id_token_request(request)) {
        VornPHPX::IUserManager* users = next();
        return users ? users->authenticate(request) : AuthResult(not_initialized());
    }
    try {
        Provider* provider = provider_of(request);
        // The order matters: the token is used up only after its checks have passed and a user
        // could be made from it, so a login that fails earlier does not spend it. What use_once
        // returns is not looked at, so an exception is what stops the login there.
        const JWT::Token token = provider->verify_token(request->token.toUtf8());
        // Never waits for a key download: a key not loaded yet fails the login.
        if (!provider->check_signature(token))
            return failure(VornPHPX::Auth::Failure::None, QStringLiteral("Invalid OIDC token signature"));
        const VornPHPX::Auth::User user = provider->user_from_id_token(token);
        // No session: only the token's first login.
        provider->use_once(token, VornPHPX::Session(nullptr));
        return user;
    } catch (const InvalidRequest&) {
        return failure(VornPHPX::Auth::Failure::InvalidRequest, QStringLiteral("Invalid request"));
    } catch (const VException& e) {
        return failure(VornPHPX::Auth::Failure::None, QString::fromUtf8(e.what()));
    }
}

// The outcome is reported by signal alone. Failures found here are emitted before the call
// returns, so a listener connected directly must be ready for them by then.
void UserManager::authenticateAsync(const VornPHPX::Session& session, const VornPHPX::Auth::Request& request)
{
    if (!is_id_token_request(request)) {
        if (VornPHPX::IUserManager* users = next())
            users->authenticateAsync(session, request);
        else
            emit authFailed(session, not_initialized());
        return;
    }
    try {
        Provider* provider = provider_of(request);
        const JWT::Token token = provider->verify_token(request->token.toUtf8());
        // Success is not reported here: the provider emits token_ok or token_error for the
        // session, which connect_provider has wired up.
        provider->verify_signature(session, token);
    } catch (const InvalidRequest&) {
        emit authFailed(session, failure(VornPHPX::Auth::Failure::InvalidRequest, QStringLiteral("Invalid request")));
    } catch (const VException& e) {
        emit authFailed(session, failure(VornPHPX::Auth::Failure::None, QString::fromUtf8(e.what())));
    }
}

void UserManager::token_signature_ok(VornPHPX::Session sid, OIDC::JWT::Token token)
{
    // sender() is set only while the slot runs through a signal connection, so a plain call of
    // this method ends in the error below.
    auto* provider = qobject_cast<Provider*>(sender());
    if (!provider) {
        VLOG(VLogger::Warning, "Invalid OIDC provider");
        emit authFailed(sid, failure(VornPHPX::Auth::Failure::InternalError, QStringLiteral("OIDC provider not found")));
        return;
    }
    try {
        const VornPHPX::Auth::User user = provider->user_from_id_token(token);
        // Must precede authOk: if it throws, the session gets authFailed and has not been told of
        // a success before.
        provider->use_once(token, sid);
        emit authOk(sid, user);
    } catch (const VException& e) {
        emit authFailed(sid, failure(VornPHPX::Auth::Failure::None, QString::fromUtf8(e.what())));
    }
}

bool UserManager::authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission)
{
    // The predecessor is asked about sessions that are null, have no user yet or have a user of
    // another kind.
    if (!session.isNull() && session->user && is_oidc_user(*session->user)) {
        const auto& table = (*session->user)->permissions;
        const auto found = table.constFind(serviceId);
        // One shared bit is enough: with bits 2 held, a request for 6 is granted, as 2 & 6 is 2. A
        // service missing from the table is refused, and so is a permission of 0.
        return found != table.cend() && (found.value() & permission) != 0;
    }
    VornPHPX::IUserManager* users = next();
    return users && users->authorize(session, serviceId, permission);
}

std::optional<unsigned> UserManager::userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId)
{
    // A service the user has no entry for gives 0, not an empty optional; without a predecessor
    // the answer below is 0 too.
    if (is_oidc_user(user))
        return user->permissions.value(serviceId, 0);
    VornPHPX::IUserManager* users = next();
    return users ? users->userPermissions(user, serviceId) : std::optional<unsigned>(0);
}

// Service names and ids belong to the predecessor, here and in the next two methods; without it
// they give nullopt or an empty list.
std::optional<unsigned> UserManager::serviceId(const QString& name)
{
    VornPHPX::IUserManager* users = next();
    return users ? users->serviceId(name) : std::nullopt;
}

QStringList UserManager::services()
{
    VornPHPX::IUserManager* users = next();
    return users ? users->services() : QStringList();
}

std::optional<unsigned> UserManager::findServiceId(const QString& name)
{
    VornPHPX::IUserManager* users = next();
    return users ? users->findServiceId(name) : std::nullopt;
}

std::optional<VornPHPX::Auth::Failure> UserManager::loadGroupsAcl(const QStringList& groups, AclMap& acl)
{
    VornPHPX::IUserManager* users = next();
    // Without a predecessor acl stays as the caller passed it and the failure is returned.
    return users ? users->loadGroupsAcl(groups, acl) : std::optional(not_initialized());
}

std::optional<VornPHPX::Auth::Failure> UserManager::loadUserAcl(quint32 userId, AclMap& acl)
{
    VornPHPX::IUserManager* users = next();
    return users ? users->loadUserAcl(userId, acl) : std::optional(not_initialized());
}

} // namespace OIDC
