/*
 * Works out the installation's folders from where the running executable lies, falling back on the
 * build's settings. The prefix is determined once per process; the other folders are joined to it
 * on each call, and the configuration can replace the database folder.
 */
#include "ox_install_dirs.h"

#include "vconfigfile.h"

#include <QDir>
#include <QFileInfo>

#ifndef ORRERY_INSTALL_PREFIX
#define ORRERY_INSTALL_PREFIX "/opt/vorn/vornphp"
#endif
#ifndef ORRERY_INSTALL_BINDIR
#define ORRERY_INSTALL_BINDIR "bin"
#endif
#ifndef ORRERY_INSTALL_ETCDIR
#define ORRERY_INSTALL_ETCDIR "etc"
#endif
#ifndef ORRERY_INSTALL_VARDIR
#define ORRERY_INSTALL_VARDIR "var"
#endif
#ifndef ORRERY_INSTALL_EXTENSIONSDIR
#define ORRERY_INSTALL_EXTENSIONSDIR "lib"
#endif

namespace VornPHPX {

namespace {

// Strips the bin folder from the program's folder: with "bin", a program in /srv/x/bin gives the
// prefix /srv/x.
QString running_prefix()
{
    // The program's own file, also before a QCoreApplication exists (the daemon reads its
    // configuration file before it makes one).
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // The leading slash makes the suffix match a whole folder name, so /srv/x/sbin does not count
    // as "bin".
    const QString bin = QDir::cleanPath(QStringLiteral("/") + QLatin1String(ORRERY_INSTALL_BINDIR));
    const QString folder = QFileInfo(program).path();
    // The size test keeps a program directly in /bin from yielding an empty prefix; it gets the
    // configured one, as does a program whose path could not be resolved.
    if (!program.isEmpty() && folder.endsWith(bin) && folder.size() > bin.size())
        return folder.left(folder.size() - bin.size());
    return QStringLiteral(ORRERY_INSTALL_PREFIX);
}

QString below_prefix(const char* dir)
{
    const QString path = QString::fromUtf8(dir);
    if (QDir::isAbsolutePath(path))
        return QDir::cleanPath(path);
    return QDir::cleanPath(install_prefix() + QLatin1Char('/') + path);
}

} // namespace

QString install_prefix()
{
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const QString prefix = running_prefix();
    return prefix;
}

QString etc_dir()
{
    return below_prefix(ORRERY_INSTALL_ETCDIR);
}

QString var_dir()
{
    return below_prefix(ORRERY_INSTALL_VARDIR);
}

QString database_dir(const ConfigFile& config)
{
    return config.get_value(QStringLiteral("database.path"), var_dir() + QStringLiteral("/db"));
}

QString extensions_dir()
{
    return below_prefix(ORRERY_INSTALL_EXTENSIONSDIR);
}

} // namespace VornPHPX
