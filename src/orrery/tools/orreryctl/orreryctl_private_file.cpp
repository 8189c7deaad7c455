#include "orreryctl_private_file.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrreryCtl {

namespace {

constexpr int NAME_ATTEMPTS = 100;

QString error_text(int error_number)
{
    return QString::fromLocal8Bit(std::strerror(error_number));
}

// Written as they are: renaming a file over them would replace the caller's pipe or device.
bool written_in_place(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode);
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
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symbolic link, which the tool does not follow");
    // Devices are made by the system alone; whoever owns a file or a FIFO would see what the tool
    // writes into it.
    if (S_ISCHR(st.st_mode))
        return std::nullopt;
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        return QStringLiteral("it is no regular file, FIFO or character device");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it belongs to another user");
    return std::nullopt;
}

bool PrivateFile::fail(int error_number)
{
    m_error = error_text(error_number);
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
    if (const std::optional<QString> why = refusal(m_path)) {
        m_error = *why;
        return false;
    }
    const QByteArray target = QFile::encodeName(m_path);
    struct stat st {};
    int fd = -1;
    if (::lstat(target.constData(), &st) == 0 && written_in_place(st.st_mode)) {
        fd = ::open(target.constData(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return fail(errno);
        if (::fstat(fd, &st) != 0 || !written_in_place(st.st_mode)) {
            ::close(fd);
            m_error = QStringLiteral("it was replaced while it was opened");
            return false;
        }
    } else {
        // A name nobody can have planted: the exclusive create refuses anything already there.
        for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; ++attempt) {
            const QString candidate =
                QStringLiteral("%1.%2").arg(m_path).arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
            fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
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
    if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        m_error = m_file.errorString();
        ::close(fd);
        discard();
        return false;
    }
    return true;
}

bool PrivateFile::write(const QByteArray& bytes)
{
    if (m_file.write(bytes) == bytes.size())
        return true;
    m_error = m_file.errorString();
    discard();
    return false;
}

bool PrivateFile::commit()
{
    // A short write shows in the flush; the sync makes the rename publish only what is on disk.
    if (!m_file.flush()) {
        m_error = m_file.errorString();
        discard();
        return false;
    }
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
