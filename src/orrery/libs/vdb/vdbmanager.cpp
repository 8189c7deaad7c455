/*
 * Owns the configured driver, the handlers built on it and the pooled connections, and bounds how
 * long a shutdown may wait for the server. The static init() configures a manager before
 * publishing it as the shared instance or in the caller's pointer; create_handler() and
 * connection() need that driver in place. begin_stop() starts a thread that waits for the deadline
 * and then shuts down the sockets registered through watch_socket(), so that blocked database
 * calls return. finalize() ends that thread first, then closes connections, deletes handlers and
 * drops the driver last.
 */
#include "vdbmanager.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QThread>
#include <QWriteLocker>

#include <VLogger.h>
#include <vconfigfile.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <pthread.h>
#include <sys/socket.h>

namespace VDb {

std::unique_ptr<Manager> Manager::s_instance;
// Guards the pointer only, not the manager behind it: a pointer from instance() is valid just
// until done() or another init() without a target replaces it.
QReadWriteLock Manager::s_instance_mx;

namespace {

Type parse_type(const QString& text)
{
    for (Type t : {Type::Sqlite, Type::Mysql, Type::Psql}) {
        if (text.compare(QLatin1String(type_name(t)), Qt::CaseInsensitive) == 0)
            return t;
    }
    return Type::Any;
}

// The stop's bound without a directive.
constexpr int k_stop_ms = 30000;

// The prefix ends up in table names, so it must begin with a letter or an underscore: "app1"
// passes, while "1app", "my-app", a lone "_" and an empty text do not.
bool valid_table_prefix(const QString& prefix)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_]+[A-Za-z_0-9]*$"));
    return !prefix.isEmpty() && prefix != QLatin1String("_") && re.match(prefix).hasMatch();
}

} // namespace

Manager::Manager(const VornPHPX::ConfigFile& config, const QString& tag)
    : m_config(config), m_instance_name(tag.isEmpty() ? QStringLiteral("Global") : tag)
{
    VLOG(VLogger::Info, "Database manager instance {} created", m_instance_name);
}

Manager::~Manager()
{
    end_stop_watch();
    finalize();
    VLOG(VLogger::Info, "Database manager instance {} destroyed", m_instance_name);
}

Manager* Manager::instance()
{
    QReadLocker lock(&s_instance_mx);
    return s_instance.get();
}

// The write lock is held throughout, so instance() never shows a half-configured manager. When
// configuring fails, the previous instance stays as it was; on success the assignment destroys the
// manager that the destination held, after the new one is ready.
bool Manager::init(const VornPHPX::ConfigFile& config, const QString& tag, std::unique_ptr<Manager>* target)
{
    QWriteLocker lock(&s_instance_mx);
    auto manager = std::make_unique<Manager>(config, tag);
    if (!manager->init()) {
        manager->finalize();
        return false;
    }
    std::unique_ptr<Manager>& destination = target ? *target : s_instance;
    destination = std::move(manager);
    return true;
}

Type Manager::configured_type(const VornPHPX::ConfigFile& config)
{
    return parse_type(config.get_value(QStringLiteral("database.type"), QStringLiteral("sqlite")));
}

void Manager::done()
{
    QWriteLocker lock(&s_instance_mx);
    std::unique_ptr<Manager> manager = std::move(s_instance);
    if (manager) {
        manager->finalize();
        manager.reset();
    }
}

void Manager::print_conf(std::ostream& os, const QString& prefix, const VornPHPX::ConfigFile& config)
{
    if (const auto global = config.opt_value(QStringLiteral("database_prefix")))
        os << fmt::format("{}.database_prefix='{}'\n", prefix, *global);
    const QString type_text = config.get_value(QStringLiteral("database.type"), QStringLiteral("sqlite"));
    os << fmt::format("{}.database.type='{}'\n", prefix, type_text);
    const Type type = parse_type(type_text);
    if (type == Type::Any) {
        VLOG(VLogger::Error, "Invalid database type '{}'", type_text);
        return;
    }
    const std::unique_ptr<Driver> driver = Driver::create(QString(), type);
    if (driver->configure(config))
        driver->print_conf(os, prefix);
}

bool Manager::init()
{
    const QString type_text = m_config.get_value(QStringLiteral("database.type"), QStringLiteral("sqlite"));
    m_type = configured_type(m_config);
    if (m_type == Type::Any) {
        VLOG(VLogger::Error, "Invalid database type '{}'", type_text);
        return false;
    }
    VLOG(VLogger::Notice, "Database type: {}", type_name(m_type));

    if (const auto global = m_config.opt_value(QStringLiteral("database_prefix"))) {
        m_global_prefix = *global;
        VLOG(VLogger::Notice, "Global database table prefix: '{}'", *global);
    }

    m_driver = Driver::create(m_instance_name, m_type);
    if (!m_driver->configure(m_config)) {
        m_driver.reset();
        return false;
    }
    if (VLogger::admits(VLogger::Info))
        m_driver->log_config();
    VLOG(VLogger::Info, "Database manager instance {} initialized", m_instance_name);
    return true;
}

// Handlers and connections may still need the driver while they go, so it is dropped last; its
// absence also makes a second call return early. Pointers from create_handler() dangle afterwards.
void Manager::finalize()
{
    end_stop_watch();
    if (!m_driver)
        return;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
            if (const auto connection = it.value().lock())
                connection->close();
        }
    }
    clear_pool();
    for (Handler* h : m_handlers)
        delete h;
    m_handlers.clear();
    m_driver.reset();
    VLOG(VLogger::Info, "Database manager instance {} finalized", m_instance_name);
}

Handler* Manager::create_handler(const QString& name, const std::optional<QString>& prefix)
{
    VLOG(VLogger::Debug, "Creating database handler {}.{}", m_instance_name, name);
    if (handler(name)) {
        VLOG(VLogger::Error, "Database handler with the name {}.{} already exists.\nRemove duplicate table prefix values.",
             m_instance_name, name);
        return nullptr;
    }
    // The prefix is checked after the construction, because the handler's constructor joins the
    // global prefix to its own; on a bad result the unique_ptr frees the handler again.
    auto h = std::make_unique<Handler>(*this, name, prefix);
    if (!valid_table_prefix(h->prefix())) {
        VLOG(VLogger::Error, "Database handler '{}' has an invalid database prefix '{}'", name, h->prefix());
        return nullptr;
    }
    m_handlers.push_back(h.release());
    return m_handlers.back();
}

Handler* Manager::handler(const QString& name) const
{
    for (Handler* h : m_handlers) {
        if (h->name() == name)
            return h;
    }
    return nullptr;
}

Connection Manager::connection(Handler& handler, const QString& name)
{
    const QString full_name = m_driver->get_connection_name(handler, name);
    Connection handle(get_pooled_connection(full_name), &handler);
    handle->init_connection(handle);
    handle->open();
    return handle;
}

void Manager::remove_connection(Connection&& connection)
{
    Connection released(std::move(connection));
    if (!released)
        return;
    const QString name = released->name();
    released.reset();
    remove_pooled_connection(name);
}

void Manager::set_connection_error(quint64 opened_before) const
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it) {
        const auto connection = it.value().lock();
        // An opening with the value opened_before or higher is spared: for 7, connections opened
        // at 5 and 6 are flagged, one opened at 7 is not. Nothing is closed here.
        if (connection && connection->opened() < opened_before)
            connection->connection_error_flag(true);
    }
}

int Manager::stop_timeout_ms() const
{
    try {
        const VTime::Duration bound =
            m_config.get_duration(QStringLiteral("database.stop_timeout"), VornPHPX::ConfigFile::TimeUnit::Seconds,
                                  VTime::Duration::fromMilliseconds(k_stop_ms));
        // A negative directive becomes 0, for which begin_stop() starts no watching thread; a
        // value beyond int becomes 2147483647 ms. A directive that throws on reading falls back to
        // 30000 ms.
        return int(std::clamp<int64_t>(bound.toMilliseconds(), 0, std::numeric_limits<int>::max()));
    } catch (const VException& e) {
        VLOG(VLogger::Error, "{}; the stop's bound is {} s", e.what(), k_stop_ms / 1000);
        return k_stop_ms;
    }
}

void Manager::begin_stop()
{
    const int bound = stop_timeout_ms();
    std::lock_guard lock(m_stop_mutex);
    // Only the first call sets the deadline, so repeated stop requests cannot push it back.
    if (m_stopping)
        return;
    m_stopping = true;
    if (bound == 0)
        return;
    m_stop_deadline = QDeadlineTimer(bound);
    m_stop_watch = std::thread([this, deadline = m_stop_deadline] { watch_stop_bound(deadline); });
}

bool Manager::stopping() const
{
    std::lock_guard lock(m_stop_mutex);
    return m_stopping;
}

QDeadlineTimer Manager::stop_deadline() const
{
    std::lock_guard lock(m_stop_mutex);
    return m_stop_deadline;
}

bool Manager::stop_bound_over() const
{
    std::lock_guard lock(m_stop_mutex);
    return m_bound_over || (m_stopping && m_stop_deadline.hasExpired());
}

// Calls come in pairs, true before the wait and false after it. With two waiters the count goes 2,
// 1, 0, and only the step to 0 wakes the yielding threads.
void Manager::priority_lock_wait(bool waiting)
{
    std::lock_guard lock(m_priority_mutex);
    if (waiting) {
        ++m_priority_waiters;
    } else if (--m_priority_waiters == 0) {
        m_priority_wake.notify_all();
    }
}

// Returns when no priority waiter is left or the deadline has passed, without telling which, so
// the caller only gives way and gains no claim to the lock.
void Manager::yield_to_priority_lock(QDeadlineTimer deadline) const
{
    if (!priority_lock_wanted())
        return;
    std::unique_lock lock(m_priority_mutex);
    m_priority_wake.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())),
                             [this] { return m_priority_waiters.load() == 0; });
}

// False means the bound is over and the socket was not recorded. The check and the entry share
// m_stop_mutex with the cut, so a socket is either recorded in time to be shut down or refused. A
// negative number, as from SQLite, is accepted without an entry.
bool Manager::watch_socket(const void* connection, int socket)
{
    std::lock_guard lock(m_stop_mutex);
    if (m_bound_over || (m_stopping && m_stop_deadline.hasExpired()))
        return false;
    if (socket >= 0)
        m_sockets[connection] = socket;
    return true;
}

// Must run before the socket is closed: the system may give a closed number to another file, which
// the watching thread would then shut down.
void Manager::forget_socket(const void* connection)
{
    std::lock_guard lock(m_stop_mutex);
    m_sockets.erase(connection);
}

void Manager::watch_stop_bound(QDeadlineTimer deadline)
{
    pthread_setname_np(pthread_self(), "database stop");
    std::unique_lock lock(m_stop_mutex);
    // The loop covers spurious wake-ups, and the wait of at least 1 ms keeps it from spinning when
    // the remaining time comes out as 0.
    while (!m_stop_watch_ended && !deadline.hasExpired())
        m_stop_wake.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
    if (m_stop_watch_ended)
        return;
    m_bound_over = true;
    // A thread waiting in a client library for a server that does not answer gets an error now;
    // the socket stays open until its owner closes the connection, so no other file can take its
    // number meanwhile.
    for (const auto& [connection, socket] : m_sockets)
        ::shutdown(socket, SHUT_RDWR);
    if (!m_sockets.empty())
        VLOG(VLogger::Warning, "The stop's bound is over: {} database connections cut", m_sockets.size());
}

void Manager::end_stop_watch()
{
    {
        // Set under the mutex, so the watching thread cannot miss the notification between its
        // test and its wait. The mutex is free again before join(), since that thread needs it to
        // leave its wait.
        std::lock_guard lock(m_stop_mutex);
        m_stop_watch_ended = true;
    }
    m_stop_wake.notify_all();
    if (m_stop_watch.joinable())
        m_stop_watch.join();
}

QString Manager::get_prefix(const QString& prefix) const
{
    // A global prefix that is set but empty still adds the underscore: "files" becomes "_files".
    if (m_global_prefix)
        return QStringLiteral("%1_%2").arg(*m_global_prefix, prefix);
    return prefix;
}

// Reads the driver, so the driver must be configured before a handler is built; {prefix} is absent
// because each handler adds its own.
QHash<QString, QString> Manager::get_vars() const
{
    QHash<QString, QString> vars;
    vars.insert(QStringLiteral("{serial}"), m_driver->get_serial());
    vars.insert(QStringLiteral("{boolean}"), m_driver->get_boolean());
    vars.insert(QStringLiteral("{bigint}"), m_driver->get_bigint());
    vars.insert(QStringLiteral("{double}"), m_driver->get_double());
    vars.insert(QStringLiteral("{tinyblob}"), m_driver->get_tinyblob());
    vars.insert(QStringLiteral("{mediumtext}"), m_driver->get_mediumtext());
    vars.insert(QStringLiteral("{create view}"), m_driver->get_create_view());
    vars.insert(QStringLiteral("{default values}"), m_driver->get_default_values());
    vars.insert(QStringLiteral("{if not exists}"), m_driver->get_if_not_exists());
    vars.insert(QStringLiteral("{returning id}"), m_driver->get_returning_id());
    return vars;
}

LockingPolicy Manager::locking_policy() const
{
    return m_driver->locking_policy();
}

QString Manager::get_dsn() const
{
    return m_driver->get_dsn();
}

std::shared_ptr<Priv::Connection> Manager::add_database(const QString& connection_name)
{
    QSqlDatabase db;
    if (QSqlDatabase::contains(connection_name)) {
        VLOG(VLogger::Trace, "Re-using the existing QSqlDatabase object {}", connection_name);
        // Not opened here: an earlier manager of the same name may have reached another database,
        // and this one's parameters are set on the object before it opens.
        db = QSqlDatabase::database(connection_name, false);
        if (!db.isValid()) {
            // Qt hands a connection only to the thread that created it; a later thread that got
            // the same id needs a connection object of its own.
            QSqlDatabase::removeDatabase(connection_name);
            VLOG(VLogger::Trace, "Creating a new QSqlDatabase object {}", connection_name);
            db = QSqlDatabase::addDatabase(m_driver->qt_driver_name(), connection_name);
        }
    } else {
        VLOG(VLogger::Trace, "Creating a new QSqlDatabase object {}", connection_name);
        db = QSqlDatabase::addDatabase(m_driver->qt_driver_name(), connection_name);
    }
    return std::make_shared<Priv::Connection>(*this, db);
}

// Qt expects that no query or QSqlDatabase copy of this connection is left when it is removed;
// otherwise it prints a warning and they stop working.
void Manager::remove_database(const QString& connection_name) const
{
    VLOG(VLogger::Trace, "Removing the QSqlDatabase object {}", connection_name);
    QSqlDatabase::removeDatabase(connection_name);
}

} // namespace VDb
