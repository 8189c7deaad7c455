#include "ox_private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>

namespace Orrery {

bool make_private_folder(const QString& path, mode_t mode)
{
    const QString folder = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(folder).isDir())
        return true;
    // The parents may be shared ones (a socket's folder beside it): only the folder itself is private.
    if (!QDir().mkpath(QFileInfo(folder).path()))
        return false;
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), mode) != 0)
        return errno == EEXIST && QFileInfo(folder).isDir();
    // The umask may have taken a bit that the owner needs.
    return ::chmod(name.constData(), mode) == 0;
}

} // namespace Orrery
