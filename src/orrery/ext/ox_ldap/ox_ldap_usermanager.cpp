/*
 * Takes a password login past the refusals that need no directory, into the bounded queue and on
 * to the worker thread. The worker's answer comes back as a queued signal and ends in authOk,
 * authFailed or a second try by the previous manager. The User record is one shared object along
 * this path, so what a later step writes or clears shows through every handle to it. A login
 * handed to the worker occupies one of the AT_WORKER places until answered() frees it, and
 * dispatch() then sends the next.
 */
#include "ox_ldap_usermanager.h"

#include "ox_ldap_args.h"
#include "ox_ldap_worker.h"

#include <iapplication.h>
#include <ox_login_wait.h>
#include <ox_log_text.h>
#include <ox_utils.h>

#include <VLogger.h>
#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <re2/re2.h>

namespace VLdap {

namespace {

VornPHPX::Auth::Failure not_initialized()
{
    return ldap_failure(VornPHPX::Auth::Failure::InternalError, QStringLiteral("Not initialized"));
}

VornPHPX::Auth::Failure invalid_credentials()
{
    return ldap_failure(VornPHPX::Auth::Failure::InvalidCredentials, QStringLiteral("Invalid credentials"));
}

bool is_ldap_user(const VornPHPX::Auth::User& user)
{
    return !user.isNull() && user->kind == VornPHPX::Auth::UserData::Ldap;
}

// A login name as the directory compares it (its matching rules ignore case and surrounding
// blanks): the form that the pause, the bind and the user's record take, so that every spelling
// of one entry is one user.
QString directory_name(const QString& typed)
{
    return typed.trimmed().toCaseFolded();
}

// One login: a session may try again after its earlier login timed out, whose answer may still come.
QByteArray key_of(const VornPHPX::Session& sid)
{
    // Session "abc" on its second attempt gives "abc 2", so a late answer to "abc 1" cannot end
    // the newer attempt's fallback.
    return sid.isNull() ? QByteArray() : sid->sid + ' ' + QByteArray::number(sid->login_attempt);
}

} // namespace

UserManager::UserManager(const Args& args) : m_args(args), m_throttle(args.initial_throttle_ms) {}

// Stops the thread while the members that the worker refers to, m_directory among them, still
// exist; destroying a running QThread would abort the program. After finalize() both calls have
// nothing left to do.
UserManager::~UserManager()
{
    m_thread.quit();
    m_thread.wait();
}

bool UserManager::init(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Initialize LDAP User Manager");
    auto* worker = new AuthWorker(m_args, m_directory);
    worker->moveToThread(&m_thread);
    // The worker has no parent, since an object with a parent cannot be moved to another thread;
    // it is deleted when its thread finishes.
    connect(&m_thread, &QThread::finished, worker, &QObject::deleteLater);
    // A directory that drops the connection while the worker writes must not end the daemon.
    connect(
        &m_thread, &QThread::started, &m_thread,
        [] {
            // The mask belongs to the calling thread. QThread::started is emitted on the new
            // thread, but m_thread itself lives on the creating one, so without the direct
            // connection the lambda would run there and block the signal for the wrong thread.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        },
        Qt::DirectConnection);
    // Sender and receiver live on different threads, so Qt queues these signals: the login is
    // judged on the worker's thread and the answers are handled on this object's. qOverload picks
    // the signal, because the synchronous authenticate() has the same name.
    connect(this, qOverload<VornPHPX::Session, VLdap::User>(&UserManager::authenticate), worker,
            &AuthWorker::authenticate);
    connect(worker, &AuthWorker::auth_ok, this, &UserManager::ldap_auth_ok);
    connect(worker, &AuthWorker::auth_failed, this, &UserManager::ldap_auth_failed);
    m_thread.start(QThread::InheritPriority);

    // Looked up before this object registers under the same name, so that the lookup yields the
    // earlier manager and not this one. When it fails the thread already runs; finalize() or the
    // destructor stops it.
    m_previous = VornPHPX::find_interface<VornPHPX::IUserManager>(app, "IUserManager");
    if (!m_previous) {
        VLOG(VLogger::Error, "No IUserManager interface");
        return false;
    }
    // Whoever listens to the top of the chain hears the answers to what was passed on.
    connect(m_previous, &VornPHPX::IUserManager::authOk, this, &UserManager::previous_ok);
    connect(m_previous, &VornPHPX::IUserManager::authFailed, this, &UserManager::previous_failed);
    app->registerInterface("IUserManager", this);
    return true;
}

void UserManager::finalize(VornPHPX::IApplication* app)
{
    VLOG(VLogger::Trace, "Finalize LDAP User Manager");
    app->unregisterInterface("IUserManager", this);
    // A request the worker is handling completes unanswered; queued ones are dropped.
    m_thread.quit();
    // Blocks until the worker has ended the login in hand, so that nothing below runs beside it.
    m_thread.wait();
    m_fallbacks.clear();
    m_queue.clear();
    m_at_worker = 0;
    if (m_previous) {
        disconnect(m_previous, nullptr, this, nullptr);
        app->registerInterface("IUserManager", m_previous);
        m_previous = nullptr;
    }
}

VornPHPX::IUserManager* UserManager::previous_or_warn() const
{
    if (!m_previous)
        VLOG(VLogger::Warning, "LDAP User Manager is not initialized");
    return m_previous;
}

UserManager::AuthResult UserManager::authenticate(const VornPHPX::Auth::Request& request)
{
    // Synchronous logins never reach the directory.
    auto* previous = previous_or_warn();
    return previous ? previous->authenticate(request) : AuthResult(not_initialized());
}

void UserManager::authenticateAsync(const VornPHPX::Session& sid, const VornPHPX::Auth::Request& request)
{
    // The checks below run before a login takes a place in the queue, so a malformed, paused or
    // hopeless one costs the other clients nothing.
    const QString typed = request.isNull() ? QString() : request->user;
    VLOG(VLogger::Debug, "Async authentication request for user '{}'", Orrery::log_text(typed));

    // What is not a password login belongs to the previous manager. Its answer finds no entry in
    // m_fallbacks and is forwarded unchanged.
    if (request.isNull() || request->kind != VornPHPX::Auth::RequestData::Password) {
        if (auto* previous = previous_or_warn())
            previous->authenticateAsync(sid, request);
        else
            emit authFailed(sid, not_initialized());
        return;
    }

    // " Alice " becomes "alice" here, while typed keeps the client's spelling for the pattern
    // below and for the local fallback.
    const QString name = directory_name(typed);
    // The directory would take these as anonymous or unauthenticated binds and answer success.
    if (name.isEmpty() || request->token.isEmpty()) {
        VLOG_RATED(m_warnings, "Refused a login with an empty user name or password", VLogger::Warning,
                   "Refused a login with an empty user name or password");
        emit authFailed(sid, invalid_credentials());
        return;
    }

    // The whole name as typed must match, not its folded form: a pattern "[a-z]+" refuses "Alice"
    // although the directory name "alice" would pass. RE2 reads bytes, and utf8 has to live as
    // long as the view of it.
    if (m_args.valid_user_regex) {
        const QByteArray utf8 = typed.toUtf8();
        if (!re2::RE2::FullMatch(re2::StringPiece(utf8.constData(), std::size_t(utf8.size())),
                                 *m_args.valid_user_regex)) {
            VLOG_RATED(m_warnings, "Invalid username", VLogger::Warning, "Invalid username {}", Orrery::quoted(typed));
            emit authFailed(sid, invalid_credentials());
            return;
        }
    }

    // A login refused here is not counted as another failure, so trying during a pause does not
    // lengthen it through this code.
    if (m_throttle.paused(name)) {
        VLOG_RATED(m_warnings, "LDAP login is throttled", VLogger::Warning, "User ldap://'{}' login is throttled",
                   Orrery::log_text(name));
        emit authFailed(sid, ldap_failure(VornPHPX::Auth::Failure::Throttled,
                                          QString::fromLatin1(VornPHPX::LoginPausedMessage)));
        return;
    }

    User user;
    user->name = name;
    user->typed_name = typed;
    user->password = request->token;
    user->share = VornPHPX::LoginWait::share_of(sid);
    // Nothing waits for a directory that went silent.
    if (m_directory.silent())
        return not_judged(sid, user, QString::fromLatin1(DirectoryState::SILENT_MESSAGE));
    using Kind = VornPHPX::PoolShares::Verdict::Kind;
    // The verdict describes the queue as it is now and goes on to push(), so nothing may change
    // the queue between the two calls.
    const VornPHPX::PoolShares::Verdict place = m_queue.ask(user->share);
    if (place.kind == Kind::ShareFull || place.kind == Kind::PoolFull) {
        if (m_refusals.warn())
            VLOG(VLogger::Warning,
                 "Refused the LDAP login of user {}: {} logins wait for the directory, {} of them from {}",
                 Orrery::quoted(name), m_queue.used(), place.held, Orrery::log_text(user->share));
        return not_judged(sid, user, QString::fromLatin1(BUSY_MESSAGE));
    }
    if (auto out = m_queue.push(user->share, Waiting{sid, user}, place)) {
        // A login that had not reached the directory gives its place up to an address that held less.
        VLOG(VLogger::Debug, "The LDAP login of user '{}' from {} gave its place up to a login from {}",
             Orrery::log_text(out->user->name), Orrery::log_text(out->user->share), Orrery::log_text(user->share));
        not_judged(out->sid, out->user, QString::fromLatin1(BUSY_MESSAGE));
    }
    dispatch();
}

// With AT_WORKER at 2 and five logins waiting, two go out and three stay until an answer lowers
// m_at_worker. Runs after each push and after each answer; without the latter the waiting logins
// would stay until somebody else logs in.
void UserManager::dispatch()
{
    while (m_at_worker < AT_WORKER) {
        auto next = m_queue.pop();
        if (!next)
            return;
        // A directory that went silent meanwhile is not waited for either.
        if (m_directory.silent()) {
            // A popped login still holds its place in its share, so one that never reaches the
            // worker has to give it back here. m_at_worker was not raised for it and stays as it
            // is.
            m_queue.finished(next->first);
            not_judged(next->second.sid, next->second.user, QString::fromLatin1(DirectoryState::SILENT_MESSAGE));
            continue;
        }
        ++m_at_worker;
        // This is the signal with two arguments, not the synchronous login; the worker handles it
        // later on its own thread.
        emit authenticate(next->second.sid, next->second.user);
    }
}

void UserManager::answered(const User& user)
{
    // Pairs with the increment in dispatch(). The lower bound covers an answer that the worker had
    // queued before finalize() set the counter to 0.
    m_at_worker = std::max(0, m_at_worker - 1);
    m_queue.finished(user->share);
}

void UserManager::not_judged(const VornPHPX::Session& sid, User user, const QString& message)
{
    // The reason None marks a login on which the directory passed no judgement. previous_failed()
    // relies on it to return this message in place of a local "wrong password", and no pause is
    // counted for it.
    const VornPHPX::Auth::Failure err = ldap_failure(VornPHPX::Auth::Failure::None, message);
    if (m_args.local_rbac_fallback && m_previous) {
        authenticate_locally(sid, user, err);
    } else {
        user->password.clear();
        emit authFailed(sid, err);
    }
}

void UserManager::ldap_auth_ok(VornPHPX::Session sid, User user)
{
    VLOG(VLogger::Debug, "LDAP authentication succeeded for user '{}'", Orrery::log_text(user->name));
    answered(user);
    // The next login goes out before the permissions are loaded, so it does not wait for that
    // work.
    dispatch();
    m_throttle.passed(user->name);
    user->password.clear();
    if (!m_previous) {
        emit authFailed(sid, not_initialized());
        return;
    }
    AclMap acl;
    // Loaded before the record is registered: when this fails, the table keeps the user's earlier
    // record and its permissions.
    if (const auto failed = m_previous->loadGroupsAcl(user->groups, acl)) {
        emit authFailed(sid, *failed);
        return;
    }
    const quint32 uid = m_users.register_user(user);
    // The table holds a handle to this same record, so the uid and permissions written here are
    // what it serves from now on. The uid must be stored, because register_user() reads it from
    // the record at the user's next login.
    user->uid = uid;
    user->acl = std::move(acl);
    VLOG(VLogger::Info, "User '{}' uid={}", Orrery::log_text(user->name), uid);

    VornPHPX::Auth::User authenticated;
    // The kind sends later permission tests to m_users; with another kind authorize() would ask
    // the previous manager about a uid that it did not assign.
    authenticated->kind = VornPHPX::Auth::UserData::Ldap;
    authenticated->uid = uid;
    authenticated->name = user->name;
    emit authOk(sid, authenticated);
}

void UserManager::ldap_auth_failed(VornPHPX::Session sid, User user, VornPHPX::Auth::Failure err)
{
    VLOG(VLogger::Debug, "LDAP authentication failed for user '{}'", Orrery::log_text(user->name));
    answered(user);
    dispatch();
    if (!m_args.local_rbac_fallback || !m_previous) {
        user->password.clear();
        // Only a judged wrong login counts towards a pause; a timeout or a broken configuration
        // must not lock a user out.
        if (err.reason == VornPHPX::Auth::Failure::InvalidCredentials)
            m_throttle.failed(user->name);
        // With the fallback switched on, this branch is reached only when there is no previous
        // manager, hence "Not initialized"; with it switched off the client gets the directory's
        // own failure.
        emit authFailed(sid, m_args.local_rbac_fallback ? not_initialized() : err);
        return;
    }
    // No failure is counted yet: the name may be a local user's, and previous_failed() decides
    // once the local answer is known.
    authenticate_locally(sid, user, err);
}

void UserManager::authenticate_locally(const VornPHPX::Session& sid, User user, const VornPHPX::Auth::Failure& ldap_err)
{
    VLOG(VLogger::Info, "Trying local authentication for user '{}'", Orrery::log_text(user->typed_name));
    VornPHPX::Auth::Request request(new VornPHPX::Auth::RequestData);
    request->kind = VornPHPX::Auth::RequestData::Password;
    request->user = user->typed_name;
    request->token = user->password;
    user->password.clear();
    // Entered before the call, since the previous manager may answer before it returns; without
    // the entry that answer would be forwarded as if it belonged to a login passed straight on.
    m_fallbacks.insert(key_of(sid), Fallback{user, ldap_err});
    // The local manager checks the password off the main thread: its answer may come later.
    m_previous->authenticateAsync(sid, request);
    request->token.clear();
}

void UserManager::previous_ok(VornPHPX::Session sid, VornPHPX::Auth::User user)
{
    const auto it = m_fallbacks.find(key_of(sid));
    if (it == m_fallbacks.end()) {
        emit authOk(sid, user);
        return;
    }
    // The handle is copied out because erasing the entry invalidates the iterator.
    const User attempt = it->user;
    m_fallbacks.erase(it);
    fallback_ok(sid, attempt, user);
}

void UserManager::previous_failed(VornPHPX::Session sid, VornPHPX::Auth::Failure failure)
{
    const auto it = m_fallbacks.find(key_of(sid));
    if (it == m_fallbacks.end()) {
        emit authFailed(sid, failure);
        return;
    }
    const VornPHPX::Auth::Failure ldap_err = it->ldap_err;
    const QString name = it->user->name;
    m_fallbacks.erase(it);
    const bool wrong = failure.reason == VornPHPX::Auth::Failure::UnknownUser ||
                       failure.reason == VornPHPX::Auth::Failure::InvalidCredentials;
    // With a silent directory and a local UnknownUser, the client hears that the directory is
    // silent. Other local failures, such as a pause or an internal error, go out as they are, as
    // does any local failure after the directory has refused the login itself.
    if (ldap_err.reason != VornPHPX::Auth::Failure::InvalidCredentials && wrong) {
        // The directory did not judge the login (busy, silent, broken): the local refusal of a
        // name or password says nothing of the directory's user.
        emit authFailed(sid, ldap_err);
        return;
    }
    // A local user's failures pause it by the local rule; a name that only the directory knows
    // pauses here.
    if (failure.reason == VornPHPX::Auth::Failure::UnknownUser)
        m_throttle.failed(name);
    emit authFailed(sid, failure);
}

void UserManager::fallback_ok(const VornPHPX::Session& sid, User user, const VornPHPX::Auth::User& local)
{
    if (local.isNull() || !local->uid) {
        emit authFailed(sid, ldap_failure(VornPHPX::Auth::Failure::InternalError, QStringLiteral("Internal error")));
        return;
    }
    AclMap acl;
    // m_previous is set here: only its own authOk leads to this point, and finalize() disconnects
    // it before dropping the pointer.
    if (const auto failed = m_previous->loadUserAcl(*local->uid, acl)) {
        emit authFailed(sid, *failed);
        return;
    }
    const quint32 uid = m_users.register_user(user);
    user->uid = uid;
    user->luid = *local->uid;
    user->acl = std::move(acl);
    VLOG(VLogger::Info, "User '{}' uid={}, luid={}", Orrery::log_text(user->name), uid, *local->uid);
    // The client gets the local manager's user, not one built from the record. The two numbers are
    // separate: the table may count this login as uid 3 while its local id is 1000.
    emit authOk(sid, local);
}

bool UserManager::authorize(const VornPHPX::Session& session, unsigned serviceId, unsigned permission)
{
    // An LDAP uid is judged here only for LDAP users: a local user of the same number is the
    // previous manager's.
    if (!session.isNull() && session->user && is_ldap_user(*session->user)) {
        const VornPHPX::Auth::User& user = *session->user;
        // An LDAP user without a uid is refused here and not passed on. The test asks for any of
        // the bits: with 2 held, asking for 6 succeeds.
        return user->uid && m_users.check(*user->uid, serviceId, permission);
    }
    auto* previous = previous_or_warn();
    return previous && previous->authorize(session, serviceId, permission);
}

std::optional<unsigned> UserManager::userPermissions(const VornPHPX::Auth::User& user, unsigned serviceId)
{
    if (is_ldap_user(user)) {
        if (!user->uid) {
            VLOG(VLogger::Info, "Invalid user");
            return std::nullopt;
        }
        // A uid that the table does not know gives 0, a value without permissions; only a user
        // with no uid at all gives an empty result.
        return m_users.permissions(*user->uid, serviceId);
    }
    auto* previous = previous_or_warn();
    return previous ? previous->userPermissions(user, serviceId) : std::nullopt;
}

std::optional<unsigned> UserManager::serviceId(const QString& name)
{
    // Service ids are the previous manager's, as are the permission tables loaded through it, so
    // both use the same numbering.
    auto* previous = previous_or_warn();
    return previous ? previous->serviceId(name) : std::optional<unsigned>(0);
}

QStringList UserManager::services()
{
    auto* previous = previous_or_warn();
    return previous ? previous->services() : QStringList();
}

std::optional<unsigned> UserManager::findServiceId(const QString& name)
{
    auto* previous = previous_or_warn();
    return previous ? previous->findServiceId(name) : std::optional<unsigned>(0);
}

std::optional<VornPHPX::Auth::Failure> UserManager::loadGroupsAcl(const QStringList& groups, AclMap& acl)
{
    auto* previous = previous_or_warn();
    // Without a previous manager the failure is returned and acl is left untouched.
    return previous ? previous->loadGroupsAcl(groups, acl) : not_initialized();
}

std::optional<VornPHPX::Auth::Failure> UserManager::loadUserAcl(quint32 userId, AclMap& acl)
{
    auto* previous = previous_or_warn();
    return previous ? previous->loadUserAcl(userId, acl) : not_initialized();
}

} // namespace VLdap
