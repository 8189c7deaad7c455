#include "orreryctl_private_file.h"

#include "orreryctl_line_check.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrreryCtl {

namespace {

constexpr int NAME_ATTEMPTS = 100;
// No open waits: a FIFO without a reader would hang the tool, and whoever opened it later could be
// anyone. The descriptor goes back to blocking writes once it is checked.
constexpr int OPEN_FLAGS = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

const char* const LINK_REFUSAL = "it is a symbolic link, which the tool does not follow";

QString error_text(int error_number)
{
    return QString::fromLocal8Bit(std::strerror(error_number));
}

// Written as they are: renaming a file over them would replace the caller's pipe or device.
bool written_in_place(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode);
}

// Why what the look found may not be written; nothing when it may.
std::optional<QString> refusal_of(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return QString::fromLatin1(LINK_REFUSAL);
    if (!S_ISREG(st.st_mode) && !written_in_place(st.st_mode))
        return QStringLiteral("it is no regular file, FIFO or character device");
    // Whoever owns a file or a FIFO could read what the tool writes into it; root's FIFOs and
    // devices are the system's own.
    if (st.st_uid == ::geteuid() || (written_in_place(st.st_mode) && st.st_uid == 0))
        return std::nullopt;
    return QStringLiteral("it belongs to another user");
}

// The object opened is the one that was looked at, not one swapped in under its name meanwhile.
bool same_object(const struct stat& seen, const struct stat& opened)
{
    return seen.st_dev == opened.st_dev && seen.st_ino == opened.st_ino &&
           (seen.st_mode & S_IFMT) == (opened.st_mode & S_IFMT) && seen.st_uid == opened.st_uid;
}

// The FIFO or device that `seen` describes; -1 with `why`.
int open_seen(const QByteArray& target, const struct stat& seen, QString& why)
{
    const int fd = ::open(target.constData(), OPEN_FLAGS);
    if (fd < 0) {
        const int error_number = errno;
        if (error_number == ENXIO && S_ISFIFO(seen.st_mode))
            why = QStringLiteral("it is a FIFO that no process reads");
        else if (error_number == ELOOP)
            why = QString::fromLatin1(LINK_REFUSAL);
        else
            why = error_text(error_number);
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !same_object(seen, opened)) {
        ::close(fd);
        why = QStringLiteral("it was replaced while it was opened");
        return -1;
    }
    return fd;
}

} // namespace

PrivateFile::PrivateFile(QString path) : m_path(std::move(path)) {}

PrivateFile::~PrivateFile()
{
    discard();
}

std::optional<QString> PrivateFile::refusal(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? std::nullopt : std::optional<QString>(error_text(errno));
    return refusal_of(st);
}

bool PrivateFile::fail(int error_number)
{
    return refuse(error_text(error_number));
}

bool PrivateFile::refuse(const QString& why)
{
    m_error = why;
    discard();
    return false;
}

void PrivateFile::discard()
{
    m_file.close();
    if (!m_new_path.isEmpty())
        ::unlink(QFile::encodeName(m_new_path).constData());
    m_new_path.clear();
}

bool PrivateFile::open()
{
    LineCheck::work_begins();
    const QByteArray target = QFile::encodeName(m_path);
    // One look decides: a FIFO or device is opened only as the object seen here, anything else
    // gets a new file, so a name swapped after the look never receives a byte.
    struct stat seen {};
    const bool exists = ::lstat(target.constData(), &seen) == 0;
    if (!exists && errno != ENOENT)
        return fail(errno);
    if (exists) {
        if (const std::optional<QString> why = refusal_of(seen))
            return refuse(*why);
    }
    int fd = -1;
    if (exists && written_in_place(seen.st_mode)) {
        QString why;
        fd = open_seen(target, seen, why);
        if (fd < 0)
            return refuse(why);
    } else {
        // A name nobody can have planted: the exclusive create refuses anything already there.
        for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; ++attempt) {
            const QString candidate =
                QStringLiteral("%1.%2").arg(m_path).arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
            fd = ::open(QFile::encodeName(candidate).constData(), OPEN_FLAGS | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
            if (fd >= 0)
                m_new_path = candidate;
            else if (errno != EEXIST)
                return fail(errno);
        }
        if (fd < 0)
            return fail(EEXIST);
        // The umask may have taken a bit the owner needs; nobody else gets any.
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            const int error_number = errno;
            ::close(fd);
            return fail(error_number);
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error_number = errno;
        ::close(fd);
        return fail(error_number);
    }
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        const QString why = m_file.errorString();
        ::close(fd);
        return refuse(why);
    }
    return true;
}

bool PrivateFile::write(const QByteArray& bytes)
{
    if (m_file.write(bytes) == bytes.size())
        return true;
    return refuse(m_file.errorString());
}

bool PrivateFile::commit()
{
    // A short write shows in the flush; the sync makes the rename publish only what is on disk.
    if (!m_file.flush())
        return refuse(m_file.errorString());
    if (m_new_path.isEmpty()) {
        m_file.close();
        return true;
    }
    if (::fsync(m_file.handle()) != 0)
        return fail(errno);
    m_file.close();
    if (::rename(QFile::encodeName(m_new_path).constData(), QFile::encodeName(m_path).constData()) != 0)
        return fail(errno);
    m_new_path.clear();
    return true;
}

} // namespace OrreryCtl
