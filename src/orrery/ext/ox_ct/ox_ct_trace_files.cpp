/*
 * Makes owner-only files at names that may already be taken, and tells whether a path lies
 * directly in a given folder.
 */
#include "ox_ct_trace_files.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace CT {

bool TraceFiles::create(QFile& file, const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    // Unlinking removes a link itself, never its target; the exclusive create then refuses
    // anything that appeared at the name meanwhile.
    if (::unlink(name.constData()) != 0 && errno != ENOENT) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // From here the QFile owns the descriptor and closes it. When it refuses, both the descriptor
    // and the new empty file are still this method's to remove.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        *error = file.errorString();
        ::close(fd);
        ::unlink(name.constData());
        return false;
    }
    return true;
}

bool TraceFiles::isInside(const QString& root, const QString& path)
{
    const QFileInfo entry(path);
    if (path.isEmpty() || entry.isSymLink())
        return false;
    // A folder that does not exist resolves to empty text, so without the empty check two missing
    // folders would count as equal.
    const QString folder = QFileInfo(entry.absolutePath()).canonicalFilePath();
    return !folder.isEmpty() && folder == QFileInfo(root).canonicalFilePath();
}

} // namespace CT
