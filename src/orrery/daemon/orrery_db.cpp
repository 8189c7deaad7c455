#include "orrery_db.h"

#include <vdbdriver.h>
#include <vdbmanager.h>

#include <VLogger.h>

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace Orrery {

namespace {

// The SQLite databases hold password hashes, job environments and request bodies. New ones are
// made owner-only; those that an older start or a looser umask left readable by other local
// accounts are tightened here, with the journal, write-ahead log and shared memory beside them.
void tighten_database_files(const QString& folder)
{
    const QStringList patterns{QStringLiteral("*.db"), QStringLiteral("*.db-wal"), QStringLiteral("*.db-shm"),
                               QStringLiteral("*.db-journal")};
    QStringList tightened;
    for (const QString& name : QDir(folder).entryList(patterns, QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        const QString path = folder + QLatin1Char('/') + name;
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        // A link is not followed: whatever it names is no database of this folder.
        if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
            continue;
        if (::chmod(native.constData(), S_IRUSR | S_IWUSR) == 0)
            tightened << path;
        else
            VLOG(VLogger::Error, "Failed to make the database file '{}' owner-only: {}", path, std::strerror(errno));
    }
    if (!tightened.isEmpty())
        VLOG(VLogger::Warning, "Database files that other local accounts could read were made owner-only: {}",
             tightened.join(QStringLiteral(", ")));
}

} // namespace

bool db_init(const VornPHPX::ConfigFile& config)
{
    if (!VDb::Manager::init(config, QString(), nullptr))
        return false;
    const VDb::Manager* manager = VDb::Manager::instance();
    if (manager && manager->type() == VDb::Type::Sqlite)
        tighten_database_files(manager->driver()->path());
    return true;
}

void db_begin_stop()
{
    if (VDb::Manager* manager = VDb::Manager::instance())
        manager->begin_stop();
}

void db_done()
{
    VDb::Manager::done();
}

void db_print_conf(std::ostream& out, const QString& application, const VornPHPX::ConfigFile& config)
{
    VDb::Manager::print_conf(out, application, config);
}

} // namespace Orrery
