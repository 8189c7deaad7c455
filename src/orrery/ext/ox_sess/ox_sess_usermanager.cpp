#include "ox_sess_usermanager.h"

#include "ox_sess_db.h"
#include "ox_sess_password_checker.h"
#include "ox_sess_userdb.h"

#include <iapplication.h>
#include <ox_login_throttle.h>
#include <ox_utils.h>
#include <vcrypto.h>

#include <VLogger.h>

namespace Session {

namespace {

QString digest_of(const QString& password)
{
    const QByteArray utf8 = password.toUtf8();
    return QString::fromStdString(VCrypto::password_digest(std::string_view(utf8.constData(), size_t(utf8.size()))));
}

VornPHPX::Auth::Failure make_failure(quint8 reason, const QString& message)
{
    VornPHPX::Auth::Failure f;
    f.reason = reason;
    f.backend = QStringLiteral("local");
    f.message = message;
    return f;
}

VornPHPX::Auth::Failure not_initialized()
{
    return make_failure(VornPHPX::Auth::Failure::InternalError, QStringLiteral("Not initialized"));
}

} // namespace

UserManager::UserManager(const Args& args) : m_args(args), m_checker(std::make_unique<PasswordChecker>()) {}

UserManager::~UserManager() = default;

void UserManager::set_password_checker(std::unique_ptr<PasswordChecker> checker)
{
    m_checker = std::move(checker);
}

void UserManager::finish_checks()
{
    // Each round answers the checks under way; a user's next waiting login may start another.
    for (int round = 0; m_waiting > 0 && round <= MAX_WAITING_CHECKS; ++round)
        m_checker->deliver();
}

bool UserManager::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize User Manager");
    // Checks of an earlier database are dropped unanswered.
    m_checker = std::make_unique<PasswordChecker>();
    m_checking.clear();
    m_behind.clear();
    m_waiting = 0;
    m_db = std::make_unique<UserDb>(m_args);
    if (!m_db->init(app))
        return false;
    app->registerInterface("IUserManager", this);
    return true;
}

void UserManager::finalize(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Finalize User Manager");
    app->unregisterInterface("IUserManager", this);
    // Running checks end first; none of them answers any more.
    m_checker = std::make_unique<PasswordChecker>();
    m_checking.clear();
    m_behind.clear();
    m_waiting = 0;
    if (m_db) {
        m_db->finalize(app);
        m_db.reset();
    }
}

UserManager::AuthResult UserManager::authenticate(const VornPHPX::Auth::Request& request)
{
    if (!m_db || !m_db->is_open()) {
        VLOG(VLogger::Error, "User database is not initialized");
        return not_initialized();
    }
    if (request.isNull() || request->kind != VornPHPX::Auth::RequestData::Password) {
        VLOG(VLogger::Warning, "Unsupported authentication request type");
        return make_failure(VornPHPX::Auth::Failure::InvalidRequest,
                            QStringLiteral("Unsupported authentication request type"));
    }
    auto result = m_db->authenticate(request->user, digest_of(request->token));
    if (auto* user = std::get_if<VornPHPX::Auth::User>(&result))
        return *user;
    return std::get<VornPHPX::Auth::Failure>(result);
}

void UserManager::authenticateAsync(const VornPHPX::Session& session, const VornPHPX::Auth::Request& request)
{
    if (!m_db || !m_db->is_open() || request.isNull() || request->kind != VornPHPX::Auth::RequestData::Password)
        return answer(session, authenticate(request));
    if (m_waiting >= MAX_WAITING_CHECKS) {
        // One warning until the checks have caught up, which then tells how many were refused.
        if (m_refused++ == 0)
            VLOG(VLogger::Warning, "Refused the login of user '{}': {} password checks wait", Orrery::log_text(request->user),
                 m_waiting);
        return answer(session, make_failure(VornPHPX::Auth::Failure::Throttled,
                                            QString::fromLatin1(VornPHPX::LoginPausedMessage)));
    }
    ++m_waiting;
    start_check(Login{session, request->user, digest_of(request->token)});
}

void UserManager::start_check(const Login& login)
{
    const UserDb::CheckStart begun = m_db->begin_check(login.name, m_checking);
    if (const auto* busy = std::get_if<UserDb::CheckBusy>(&begun)) {
        m_behind[busy->id].enqueue(login);
        return;
    }
    if (const auto* failed = std::get_if<VornPHPX::Auth::Failure>(&begun))
        return check_done(login, std::nullopt, *failed);
    const UserDb::PasswordCheck check = std::get<UserDb::PasswordCheck>(begun);
    m_checking.insert(check.id);
    m_checker->check(check.stored, login.digest.toUtf8(), [this, login, check](bool verified) {
        m_checking.remove(check.id);
        AuthResult result = not_initialized();
        if (m_db && m_db->is_open())
            result = m_db->finish_check(login.name, check, verified);
        check_done(login, check.id, result);
    });
}

void UserManager::check_done(const Login& login, std::optional<quint32> checked, const AuthResult& result)
{
    --m_waiting;
    if (m_refused > 0 && m_waiting < MAX_WAITING_CHECKS / 2) {
        VLOG(VLogger::Warning, "{} logins were refused while {} password checks waited", m_refused, MAX_WAITING_CHECKS);
        m_refused = 0;
    }
    answer(login.session, result);
    // The logins of the same user that waited start again, in their order, on what this one left.
    if (checked && m_behind.contains(*checked)) {
        const QQueue<Login> behind = m_behind.take(*checked);
        for (const Login& next : behind)
            start_check(next);
    }
}

void UserManager::answer(const VornPHPX::Session& session, const AuthResult& result)
{
    if (const auto* user = std::get_if<VornPHPX::Auth::User>(&result))
        emit authOk(session, *user);
    else
        emit authFailed(session, std::get<VornPHPX::Auth::Failure>(result));
}

bool UserManager::authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission)
{
    if (!m_db || !m_db->is_open())
        return false;
    if (!session.isNull() && session->user && !session->user->isNull() &&
        (*session->user)->kind == VornPHPX::Auth::UserData::System)
        return true;
    return m_db->authorize(session, serviceId, permission);
}

std::optional<unsigned> UserManager::userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId)
{
    if (!m_db || !m_db->is_open())
        return std::nullopt;
    return m_db->user_permissions(user, serviceId);
}

std::optional<unsigned> UserManager::serviceId(const QString& name)
{
    if (!m_db || !m_db->is_open())
        return std::nullopt;
    return m_db->service_id(name);
}

QStringList UserManager::services()
{
    if (!m_db || !m_db->is_open())
        return {};
    return m_db->services();
}

std::optional<unsigned> UserManager::findServiceId(const QString& name)
{
    if (!m_db || !m_db->is_open())
        return std::nullopt;
    return m_db->find_service_id(name);
}

std::optional<VornPHPX::Auth::Failure> UserManager::loadGroupsAcl(const QStringList& groups, AclMap& acl)
{
    if (!m_db || !m_db->is_open())
        return not_initialized();
    return m_db->load_groups_acl(groups, acl);
}

std::optional<VornPHPX::Auth::Failure> UserManager::loadUserAcl(quint32 userId, AclMap& acl)
{
    if (!m_db || !m_db->is_open())
        return not_initialized();
    return m_db->load_user_acl(userId, acl);
}

} // namespace Session
