#include "ox_sess_usermanager.h"

#include "ox_sess_db.h"
#include "ox_sess_userdb.h"

#include <iapplication.h>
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

UserManager::UserManager(const Args& args) : m_args(args) {}

UserManager::~UserManager() = default;

bool UserManager::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize User Manager");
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
    const AuthResult result = authenticate(request);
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
