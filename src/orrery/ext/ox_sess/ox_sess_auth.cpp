// Local password checks of UserDb: failure counting, throttling and lockout.

#include "ox_sess_args.h"
#include "ox_sess_audit.h"
#include "ox_sess_password_checker.h"
#include "ox_sess_userdb.h"

#include <ox_log_text.h>
#include <ox_login_throttle.h>
#include <vdb.h>

#include <VLogger.h>
#include <algorithm>
#include <cmath>
#include <limits>

namespace Session {

namespace {

// An unknown name and a wrong password get this same text, so the message does not reveal which
// user names exist.
const char* const k_failed = "Authentication failed";
const char* const k_internal = "Internal database error";

// Refuses NULL, text that is not a number and values beyond 32 bits, so that a bad column cannot
// pass for some other user's ID.
std::optional<quint32> to_id(const QVariant& value)
{
    bool ok = false;
    const qulonglong n = value.toULongLong(&ok);
    if (!ok || value.isNull() || n > std::numeric_limits<quint32>::max())
        return std::nullopt;
    return quint32(n);
}

} // namespace

// The whole login in one call: begin_check, the password comparison and conclude_check, then the
// ACL load. A caller that compares the password itself uses begin_check and finish_check instead.
std::variant<VornPHPX::Auth::User, UserDb::Failure> UserDb::authenticate(const QString& name, const QString& digest)
{
    return logged_in(name, authenticate_local(name, digest));
}

// Second half of a split login: takes the PasswordCheck that begin_check returned and the outcome
// of comparing the password with its stored hash.
std::variant<VornPHPX::Auth::User, UserDb::Failure> UserDb::finish_check(const QString& name, const PasswordCheck& check,
                                                                          bool verified)
{
    return logged_in(name, conclude_check(name, check, verified));
}

// The common end of both login paths: passes a failure through, or loads the permissions and
// builds the user object.
std::variant<VornPHPX::Auth::User, UserDb::Failure> UserDb::logged_in(const QString& name,
                                                                       const std::variant<quint32, Failure>& result)
{
    if (const auto* f = std::get_if<Failure>(&result))
        return *f;
    const quint32 id = std::get<quint32>(result);

    // The old ACL goes before the new one is loaded. If the load fails, the login fails too, and
    // user_permissions gives 0 instead of outdated rights.
    m_acl_cache.remove(id);
    AclMap acl;
    if (auto f = load_user_acl(id, acl))
        return *f;
    m_acl_cache.insert(id, acl);

    auto* data = new VornPHPX::Auth::UserData;
    data->kind = VornPHPX::Auth::UserData::Local;
    data->uid = id;
    data->name = name;
    return VornPHPX::Auth::User(data);
}

std::variant<quint32, UserDb::Failure> UserDb::authenticate_local(const QString& name, const QString& digest)
{
    const CheckStart begun = begin_check(name);
    if (const auto* f = std::get_if<Failure>(&begun))
        return *f;
    const PasswordCheck& check = std::get<PasswordCheck>(begun);
    return conclude_check(name, check, PasswordChecker::verify_password(check.stored, digest.toUtf8()));
}

// Decides whether a password may be tried at all, without looking at one. The answer is a failure,
// CheckBusy when a check of this user is already running, or a PasswordCheck with the hash to
// compare and the counter that conclude_check needs. Locked and throttled users are turned away
// here, before the hash comparison.
UserDb::CheckStart UserDb::begin_check(const QString& name, const QSet<quint32>& running)
{
    // The name comes from the client: log lines show it escaped.
    const QString shown = audit_escape(name);
    // At most two passes: the second one after failures left over from an earlier attempt were stored.
    for (int pass = 0;; ++pass) {
        PasswordCheck check;
        bool is_default = false;
        bool hash_null = true;
        QByteArray hash;
        bool is_locked = false;
        try {
            VDb::Query q(m_connection);
            q.prepare_named_query("get-user-for-name").bind(QStringLiteral(":name"), name).exec();
            if (!q.next()) {
                VLOG_RATED(m_warnings, "No user with the name", VLogger::Warning,
                           "No user with the name {} in the local RBAC database", Orrery::quoted(name));
                return failure(Failure::UnknownUser, QString::fromLatin1(k_failed));
            }
            const auto uid = to_id(q.value(0));
            if (!uid) {
                VLOG(VLogger::Error, "Invalid ID value for the user local://'{}'", shown);
                return failure(Failure::InternalError, QString::fromLatin1(k_internal));
            }
            check.id = *uid;
            is_default = q.value(1).toBool();
            check.is_disabled = q.value(2).toBool();
            hash_null = q.value(3).isNull();
            hash = q.value(3).toByteArray();
            is_locked = q.value(4).toBool();
            // The counter as it stands before this attempt. conclude_check adds one to it, so two
            // checks of one user running side by side would both count from the same number.
            check.failed_count = q.value(5).toInt();
        } catch (const VDb::Exception& e) {
            VLOG(VLogger::Error, "Failed to query user '{}': {}", shown, e.what());
            return failure(Failure::InternalError, QString::fromLatin1(k_internal));
        }
        const quint32 id = check.id;

        // Logins of one user are judged one after the other, each on the counter and the pause
        // the one before it left.
        if (running.contains(id))
            return CheckBusy{id};

        if (is_locked) {
            VLOG_RATED(m_warnings, QStringLiteral("User ID %1 is locked").arg(id), VLogger::Warning,
                       "User local://'{}' (ID: {}) is locked", shown, id);
            return failure(Failure::Locked, QStringLiteral("Account locked. Contact your administrator."));
        }

        // Failures that could not be written are held in memory, and the stored counter is too low
        // by that many. They have to reach the database before another password is tried, or a
        // database that refuses writes would allow guesses beyond the limit.
        if (m_unrecorded_failures.contains(id)) {
            // The first pass tries to store them. If that fails, or if some are still pending on
            // the second pass, the login is refused.
            if (pass > 0 || !flush_unrecorded_failures(id)) {
                VLOG(VLogger::Error, "User local://'{}' (ID: {}) has failed logins that could not be stored; "
                                     "login refused",
                     shown, id);
                return failure(Failure::InternalError, QString::fromLatin1(k_internal));
            }
            continue; // read the counter and the lock as the database has them now
        }

        // An attempt during the pause is refused without counting as a failure and without making
        // the pause longer.
        if (is_throttled(id)) {
            VLOG_RATED(m_warnings, QStringLiteral("User ID %1 login is throttled").arg(id), VLogger::Warning,
                       "User local://'{}' (ID: {}) login is throttled", shown, id);
            return failure(Failure::Throttled, QString::fromLatin1(VornPHPX::LoginPausedMessage));
        }

        // Only the default user may fall back to the hash from the configuration, and only while
        // the database holds NULL. Once a hash is stored there, it takes precedence.
        if (hash_null) {
            if (!is_default) {
                VLOG(VLogger::Warning, "User local://'{}' (ID: {}) has no password set", shown, id);
                return failure(Failure::NoPassword,
                               QStringLiteral("No password is set for this user. Contact your administrator."));
            }
            if (!m_args.auth_token_hash) {
                VLOG(VLogger::Warning, "Default user local://'{}' (ID: {}) has no password set", shown, id);
                return failure(Failure::NoPassword, QStringLiteral("No password is set for this user. Set one with "
                                                                   "'orreryctl access user password admin'."));
            }
            VLOG(VLogger::Info, "Using hash value stored in ini file for user local://'{}' (ID: {})", shown, id);
            check.stored = *m_args.auth_token_hash;
        } else {
            VLOG(VLogger::Info, "Using hash value stored in db for user local://'{}' (ID: {})", shown, id);
            check.stored = hash;
        }
        return check;
    }
}

// Turns the outcome of the comparison into the user ID or a failure, and updates the counter and
// the pause to match. The check has to come from begin_check for the same user, as its counter
// decides about the lock.
std::variant<quint32, UserDb::Failure> UserDb::conclude_check(const QString& name, const PasswordCheck& check,
                                                               bool verified)
{
    const QString shown = audit_escape(name);
    const quint32 id = check.id;
    if (!verified) {
        VLOG_RATED(m_warnings, QStringLiteral("Invalid password for the user ID %1").arg(id), VLogger::Warning,
                   "Invalid password for the user local://'{}' (ID: {})", shown, id);
        // With a limit of 5 and four earlier failures, 4 + 1 reaches the limit and the answer is
        // the lock. With three, the user gets the plain failure and a pause computed for attempt
        // 4.
        if (!record_failed_login(id, check.failed_count)) {
            set_throttle(id, check.failed_count + 1);
            return failure(Failure::InvalidCredentials, QString::fromLatin1(k_failed));
        }
        // begin_check tests the lock before the pause, so a locked user needs no pause entry.
        clear_throttle(id);
        VLOG(VLogger::Warning, "User local://'{}' (ID: {}) is now locked after {} failed login attempts", shown, id,
             check.failed_count + 1);
        return failure(Failure::Locked, QStringLiteral("Account locked. Contact your administrator."));
    }

    VLOG(VLogger::Notice, "User local://'{}' (ID: {}) authenticated", shown, id);
    // The right password ends the series of failures, for a disabled user too. A counter already
    // at 0 saves the write.
    if (check.failed_count > 0)
        reset_failed_login(id);
    clear_throttle(id);
    // Tested only after the password has proved right: whoever does not know it gets the usual
    // failure and does not learn that the account is disabled.
    if (check.is_disabled) {
        VLOG_RATED(m_warnings, QStringLiteral("User ID %1 is disabled").arg(id), VLogger::Warning,
                   "User local://'{}' (ID: {}) is disabled", shown, id);
        return failure(Failure::Disabled, QStringLiteral("User is disabled. Contact your administrator."));
    }
    return id;
}

// Writes one failure to the database, with the time and the attempt limit bound into the update.
// False means it was not stored, and the caller has to keep count of it.
bool UserDb::store_failed_login(quint32 id)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("update-user-failed-login")
            .bind(QStringLiteral(":last_failed_login_sec"), qlonglong(m_clock().sec))
            .bind(QStringLiteral(":max_failed_login_attempts"), unsigned(m_args.max_failed_login_attempts))
            .bind(QStringLiteral(":id"), id)
            .exec();
        return true;
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to update the failed-login state for the user ID {}: {}", id, e.what());
        return false;
    }
}

// Tells whether this failure reaches the limit, judged by the counter from begin_check and not by
// the row after the update. The answer therefore holds even when the write fails. The failure then
// waits in m_unrecorded_failures, and begin_check lets no login through until it is stored.
bool UserDb::record_failed_login(quint32 id, int failed_count)
{
    const bool locks = failed_count + 1 >= m_args.max_failed_login_attempts;
    if (!store_failed_login(id))
        ++m_unrecorded_failures[id];
    return locks;
}

// Repeats the update once for each pending failure and stops at the first that fails, keeping the
// rest: with three pending and the second write failing, two remain. The times stored are those of
// this call, not of the failed logins.
bool UserDb::flush_unrecorded_failures(quint32 id)
{
    // A reference into the hash, so each stored failure is taken off at once. It must not be used
    // after the remove below.
    int& pending = m_unrecorded_failures[id];
    while (pending > 0) {
        if (!store_failed_login(id))
            return false;
        --pending;
    }
    m_unrecorded_failures.remove(id);
    return true;
}

// An error here is only logged: the login still succeeds, and the old counter stays in the
// database for the next attempt.
void UserDb::reset_failed_login(quint32 id)
{
    try {
        VDb::Query q(m_connection);
        q.prepare_named_query("reset-user-failed-login").bind(QStringLiteral(":id"), id).exec();
    } catch (const VDb::Exception& e) {
        VLOG(VLogger::Error, "Failed to reset the failed-login counter for the user ID {}: {}", id, e.what());
    }
}

// The pause after the given failed attempt, counted from 1. The configured delay is first brought
// to whole milliseconds: 1 s and 250000000 ns give 1000 + 250 = 1250.
VTime::Duration UserDb::throttle_delay(int attempt) const
{
    const VTime::Duration& d = m_args.initial_throttle_delay;
    const int64_t base = d.sec * 1000 + int64_t(std::llround(double(d.nsec) / 1000000.0));
    return VTime::Duration::fromMilliseconds(VornPHPX::login_pause_ms(base, attempt));
}

// A pause that ends exactly now is over. The expired entry is dropped on the way, which is why the
// method is not const.
bool UserDb::is_throttled(quint32 id)
{
    const auto it = m_throttle.constFind(id);
    if (it == m_throttle.cend())
        return false;
    if (it.value() > m_clock())
        return true;
    m_throttle.erase(it);
    return false;
}

// Expired pauses of all users are swept out first, so entries of users who never come back do not
// pile up. The insert replaces an earlier pause of the same user.
void UserDb::set_throttle(quint32 id, int attempt)
{
    const VTime::Timestamp now = m_clock();
    m_throttle.removeIf([&now](const auto& entry) { return !(entry.value() > now); });
    m_throttle.insert(id, now + throttle_delay(attempt));
}

void UserDb::clear_throttle(quint32 id)
{
    m_throttle.remove(id);
}

} // namespace Session
