/*
 * Answers password logins against the local user database and forwards permission, service and ACL
 * queries to it while it is open. An asynchronous login goes from start_check into the fair queue
 * m_checks, then through run_checks to the PasswordChecker, whose callback lets the database
 * finish the check and emits authOk or authFailed. Three containers have to agree: m_checks holds
 * the checks with the pool, m_checking the ids of their users, and m_behind the logins waiting for
 * one of those users. A check that ends or loses its place therefore leaves m_checking before
 * resume moves the line behind it on.
 */
#include "ox_sess_usermanager.h"

#include "ox_sess_db.h"
#include "ox_sess_password_checker.h"
#include "ox_sess_userdb.h"

#include <iapplication.h>
#include <ox_login_throttle.h>
#include <ox_login_wait.h>
#include <ox_log_text.h>
#include <ox_utils.h>
#include <vcrypto.h>

#include <VLogger.h>

namespace Session {

namespace {

QString digest_of(const QString& password)
{
    // The view passed to password_digest owns nothing, so the bytes sit in a named array that
    // outlives the call.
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

// Defined here, where PasswordChecker is a complete type, as the unique_ptr member needs to
// destroy it.
UserManager::~UserManager() = default;

void UserManager::set_password_checker(std::unique_ptr<PasswordChecker> checker)
{
    m_checker = std::move(checker);
}

void UserManager::finish_checks()
{
    // Each round answers the checks under way; a user's next waiting login may start another.
    for (int round = 0; m_checks.used() > 0 && round <= MAX_WAITING_CHECKS * (LOGINS_BEHIND_A_CHECK + 1); ++round)
        m_checker->deliver();
}

int UserManager::logins_behind() const
{
    int count = 0;
    for (const QQueue<Login>& line : m_behind)
        count += int(line.size());
    return count;
}

void UserManager::reset_checks()
{
    // Checks of an earlier database end first and are dropped unanswered.
    m_checker = std::make_unique<PasswordChecker>();
    // The logins dropped here get neither authOk nor authFailed.
    m_checking.clear();
    m_behind.clear();
    m_checks.clear();
    m_running = 0;
}

bool UserManager::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize User Manager");
    reset_checks();
    m_db = std::make_unique<UserDb>(m_args);
    if (!m_db->init(app))
        return false;
    app->registerInterface("IUserManager", this);
    return true;
}

// The interface goes first, so that no new caller finds it, and the database last, because the
// callbacks of running checks use m_db.
void UserManager::finalize(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Finalize User Manager");
    app->unregisterInterface("IUserManager", this);
    // Running checks end first; none of them answers any more.
    reset_checks();
    if (m_db) {
        m_db->finalize(app);
        m_db.reset();
    }
}

// Runs the whole check while the caller waits, past the pool, its bounds and the rule of one check
// per user.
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
    // Repeats the two guards of authenticate, so that call can only return a failure here and
    // checks no password. A guard added to one belongs in the other too.
    if (!m_db || !m_db->is_open() || request.isNull() || request->kind != VornPHPX::Auth::RequestData::Password)
        return answer(session, authenticate(request));
    start_check(Login{session, request->user, digest_of(request->token), VornPHPX::LoginWait::share_of(session)});
}

void UserManager::start_check(const Login& login)
{
    if (!m_db || !m_db->is_open())
        return answer(login.session, not_initialized());
    // The bounds that need no database come first: a flood of refused logins costs no query.
    using Kind = VornPHPX::PoolShares::Verdict::Kind;
    // The verdict is used again by the push below, so nothing between the two may change m_checks.
    const VornPHPX::PoolShares::Verdict place = m_checks.ask(login.share);
    if (place.kind == Kind::PoolFull)
        return refuse(login, QStringLiteral("%1 password checks wait").arg(m_checks.used()));
    if (place.kind == Kind::ShareFull)
        return refuse(login,
                      QStringLiteral("%1 password checks of logins from %2 wait").arg(place.held).arg(login.share));

    const UserDb::CheckStart begun = m_db->begin_check(login.name, m_checking);
    if (const auto* busy = std::get_if<UserDb::CheckBusy>(&begun)) {
        // The user as the database matched the name: every spelling of it waits in one line.
        QQueue<Login>& line = m_behind[busy->id];
        if (line.size() >= LOGINS_BEHIND_A_CHECK)
            return refuse(login, QStringLiteral("%1 of its logins wait for its password check").arg(line.size()));
        line.enqueue(login);
        return;
    }
    if (const auto* failed = std::get_if<VornPHPX::Auth::Failure>(&begun))
        return answer(login.session, *failed);
    const UserDb::PasswordCheck check = std::get<UserDb::PasswordCheck>(begun);
    // Marked before the push, because refusing an evicted login emits a signal, and a login of
    // this user started from there must already find it busy.
    m_checking.insert(check.id);
    if (const auto out = m_checks.push(login.share, Check{login, check}, place)) {
        // A check that had not begun gives its place up to an address that held less.
        m_checking.remove(out->check.id);
        refuse(out->login, QStringLiteral("its place went to a login from %1").arg(login.share));
        // Its id has left m_checking by now; otherwise start_check would find the user busy and
        // line the logins up behind a check that no longer exists.
        resume(out->check.id);
    }
    run_checks();
}

void UserManager::run_checks()
{
    while (m_running < m_checker->threads()) {
        auto next = m_checks.pop();
        if (!next)
            return;
        ++m_running;
        const Check c = std::move(next->second);
        // The callback keeps its own copy of c, as the local one is gone by then. It frees the
        // thread, the place and the user before it answers, since slots of the signal and resume
        // may start checks themselves. The last run_checks fills the thread when resume started
        // nothing.
        m_checker->check(c.check.stored, c.login.digest.toUtf8(), [this, c](bool verified) {
            --m_running;
            m_checks.finished(c.login.share);
            m_checking.remove(c.check.id);
            AuthResult result = not_initialized();
            if (m_db && m_db->is_open())
                result = m_db->finish_check(c.login.name, c.check, verified);
            answer(c.login.session, result);
            resume(c.check.id);
            run_checks();
        });
    }
}

void UserManager::resume(quint32 checked)
{
    // The logins of the same user that waited go on, in their order, on what the check left: the
    // first that needs the pool takes a place there, the others wait behind it again.
    QQueue<Login> behind = m_behind.take(checked);
    // With A, B and C waiting, A may take a place, and B and C then go back into the line. If A is
    // answered or refused at once, B is tried next.
    while (!behind.isEmpty()) {
        start_check(behind.dequeue());
        if (m_checking.contains(checked)) {
            m_behind[checked].append(behind);
            break;
        }
    }
}

// The reason goes to the log alone; the client gets the same paused message whichever bound was
// hit.
void UserManager::refuse(const Login& login, const QString& why)
{
    // One warning a minute; the count of the others is told after it.
    if (m_refusals.warn())
        VLOG(VLogger::Warning, "Refused the login of user {}: {}", Orrery::quoted(login.name), why);
    else
        VLOG(VLogger::Debug, "Refused the login of user {}: {}", Orrery::quoted(login.name), why);
    answer(login.session,
           make_failure(VornPHPX::Auth::Failure::Throttled, QString::fromLatin1(VornPHPX::LoginPausedMessage)));
}

void UserManager::answer(const VornPHPX::Session& session, const AuthResult& result)
{
    if (const auto* user = std::get_if<VornPHPX::Auth::User>(&result))
        emit authOk(session, *user);
    else
        emit authFailed(session, std::get<VornPHPX::Auth::Failure>(result));
}

// A closed database refuses even the System user, because that test comes first.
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

// An empty optional means success here, unlike in serviceId, where it means no answer. With the
// database closed, acl stays as it was given.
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
