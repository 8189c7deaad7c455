// The daemon's state on disk under the usual umask: the folders it makes for its databases, code
// traces and cache are owner-only, and so are the SQLite databases with their write-ahead logs and
// shared memory; files that an earlier start left readable by others are tightened, with one
// warning that names them.

#include "transport_daemon.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace TransportTest;

namespace {

mode_t file_mode(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

// Restores the umask at the end of a test.
struct Umask {
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

// The six plug-ins that keep databases, the local socket, and the test plug-in that stands in for
// the node link's feed.
QStringList storing_plugins()
{
    return {buildDir() + QStringLiteral("/tests/plugins/test_feed.so"), QStringLiteral("ox_conf"), QStringLiteral("ox_sess"),
            QStringLiteral("ox_sock"), QStringLiteral("ox_ct"), QStringLiteral("ox_monitor"), QStringLiteral("kite_db"),
            QStringLiteral("ox_jq")};
}

} // namespace

TEST(DaemonStateFiles, OwnerOnlyUnderTheUsualUmask)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const Umask umask(022);
    const QString state = dir.path() + QStringLiteral("/state");
    const QString db = state + QStringLiteral("/db");
    const QStringList directives{QStringLiteral("cache_dir=%1/cache").arg(state), QStringLiteral("database.path=%1").arg(db),
                                 QStringLiteral("codetracing.path=%1/ct").arg(state),
                                 QStringLiteral("database.journal_mode=WAL"),
                                 QStringLiteral("socket.interface=127.0.0.1:%1").arg(freePort())};
    {
        Daemon daemon(dir.path());
        daemon.writeConfig(storing_plugins(), directives);
        daemon.start();
        ASSERT_TRUE(daemon.waitReady()) << daemon.output().toStdString();

        // A parent made on the way may be shared; the daemon's own folders are not.
        EXPECT_EQ(file_mode(state), mode_t(0755));
        for (const char* folder : {"cache", "db", "ct"})
            EXPECT_EQ(file_mode(state + QLatin1Char('/') + QLatin1String(folder)), mode_t(0700)) << folder;
        const QStringList files = QDir(db).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const char* name : {"user.db", "jobqueue.db", "k_ite.db", "codetracing.db", "conf.db", "monitor.db"})
            EXPECT_TRUE(files.contains(QLatin1String(name))) << name << " in " << files.join(' ').toStdString();
        EXPECT_FALSE(files.filter(QStringLiteral("-wal")).isEmpty()) << files.join(' ').toStdString();
        EXPECT_FALSE(files.filter(QStringLiteral("-shm")).isEmpty()) << files.join(' ').toStdString();
        for (const QString& file : files)
            EXPECT_EQ(file_mode(db + QLatin1Char('/') + file), mode_t(0600)) << file.toStdString();
        EXPECT_FALSE(daemon.output().contains(QStringLiteral("made owner-only"))) << daemon.output().toStdString();
    }

    // Files that an older start left readable by other accounts are tightened at the next one.
    ASSERT_EQ(::chmod(QFile::encodeName(db + QStringLiteral("/user.db")).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(db + QStringLiteral("/jobqueue.db")).constData(), 0660), 0);
    Daemon daemon(dir.path());
    daemon.writeConfig(storing_plugins(), directives);
    daemon.start();
    ASSERT_TRUE(daemon.waitReady()) << daemon.output().toStdString();
    const QString warning = QStringLiteral("Database files that other local accounts could read were made owner-only: "
                                           "%1/jobqueue.db, %1/user.db")
                                .arg(db);
    EXPECT_EQ(daemon.output().count(QStringLiteral("made owner-only")), 1) << daemon.output().toStdString();
    EXPECT_TRUE(daemon.output().contains(warning)) << daemon.output().toStdString();
    for (const QString& file : QDir(db).entryList(QDir::Files | QDir::Hidden))
        EXPECT_EQ(file_mode(db + QLatin1Char('/') + file), mode_t(0600)) << file.toStdString();
}
