/*
 * Brings the local user database up and down. init() gets the "user" handler from the database
 * manager, creates the schema and only then opens the connection that is_open() reports on; a
 * failure in any of these steps makes it return false. finalize() lets go of both, and init() may
 * then run again.
 */
#include "ox_sess_userdb.h"

#include "ox_sess_args.h"
#include "ox_sess_db.h"

#include <vdb.h>

#include <VLogger.h>

namespace Session {

// Keeps only a reference, so args must outlive this object.
UserDb::UserDb(const Args& args) : m_args(args) {}

UserDb::~UserDb() = default;

UserDb::Failure UserDb::failure(quint8 reason, const QString& message)
{
    Failure f;
    f.reason = reason;
    f.backend = QStringLiteral("local");
    f.message = message;
    return f;
}

bool UserDb::init(VornPHPX::IApplication* /*app*/)
{
    VDb::Manager* manager = VDb::Manager::instance();
    // A second init in the same process (the user manager initialised again) takes up the
    // handler that the database manager already holds for the user database.
    m_handler = nullptr;
    if (manager) {
        m_handler = manager->handler(QStringLiteral("user"));
        if (!m_handler)
            m_handler = manager->create_handler(QStringLiteral("user"), m_args.table_prefix);
    }
    if (!m_handler) {
        VLOG(VLogger::Error, "Failed to create database handler");
        return false;
    }

    // Tested before the schema step, so a refused SQLite path gets no tables from it.
    if (m_handler->type() == VDb::Type::Sqlite && !m_args.check_obsolete_database_path(m_handler->get_db_name()))
        return false;

    if (!UserDbSchema::create(m_handler))
        return false;

    try {
        m_connection = m_handler->connection(QString());
    } catch (const VDb::Exception& e) {
        // m_handler stays set here, so a non-null handler() does not prove that init() succeeded.
        m_connection.reset();
        VLOG(VLogger::Error, "Failed to open User database connection: {}", e.what());
        return false;
    }

    if (!m_args.auth_token_hash) {
        const QString name = QString::fromLatin1(UserDbSchema::k_default_user);
        try {
            VDb::Query q(m_connection);
            q.prepare_named_query("get-user-for-name").bind(QStringLiteral(":name"), name).exec();
            // A missing row, a user not flagged as default or a non-null hash gives no warning.
            if (q.next() && q.value(QStringLiteral("is_default")).toBool() && q.value(QStringLiteral("hash")).isNull())
                VLOG(VLogger::Warning,
                     "The default '{}' user has no password set and cannot log in. Set one with 'orreryctl access "
                     "user password {}', or set the ORRERY_DEFAULT_PASSWORD environment variable before the next "
                     "start.",
                     name, name);
        } catch (const VDb::Exception& e) {
            // The check is advisory: its failure leaves the connection open and init() still
            // succeeds.
            VLOG(VLogger::Warning, "Failed to check the default user password state: {}", e.what());
        }
    }
    return true;
}

void UserDb::finalize(VornPHPX::IApplication* /*app*/)
{
    m_connection.reset();
    // Not deleted, since the database manager holds the handler.
    m_handler = nullptr;
}

} // namespace Session
