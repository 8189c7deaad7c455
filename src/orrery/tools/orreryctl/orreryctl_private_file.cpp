#include "orreryctl_private_file.h"

#include "orreryctl_line_check.h"

#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrreryCtl {

namespace {

constexpr int NAME_ATTEMPTS = 100;
// As many links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;
// No open waits: a FIFO without a reader would hang the tool, and whoever opened it later could be
// anyone. The descriptor goes back to blocking writes once it is checked.
constexpr int OPEN_FLAGS = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// A folder on the way: a handle to walk on from, never followed if it is a link.
constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const char* const LINK_REFUSAL = "it is a symbolic link, which the tool does not follow";
const char* const FOLDER_LINK_REFUSAL = "a folder on its path is a symbolic link that another user may change";
const char* const FOLDER_OWNER_REFUSAL = "its folder belongs to another user";
const char* const FOLDER_REPLACED_REFUSAL = "a folder on its path was replaced while it was opened";
const char* const FOLDER_SHARED_REFUSAL = "other users may write its folder, which is not sticky";

QString error_text(int error_number)
{
    return QString::fromLocal8Bit(std::strerror(error_number));
}

bool own_or_root(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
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

// A descriptor closed when it goes out of scope, unless taken.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    int take() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// The folder that holds the target and the target's name in it, or why there is none.
struct Place {
    int folder = -1;
    QByteArray name;
    std::optional<QString> refusal;
};

void append_parts(std::deque<QByteArray>& parts, const QByteArray& path, bool front)
{
    std::deque<QByteArray> split;
    for (const QByteArray& part : path.split('/')) {
        if (!part.isEmpty() && part != ".")
            split.push_back(part);
    }
    if (front)
        parts.insert(parts.begin(), split.begin(), split.end());
    else
        parts.insert(parts.end(), split.begin(), split.end());
}

// Only its owner may rename or remove what the folder holds: nobody else may write it, or it is
// sticky (nobody else may then rename or remove what is not theirs).
bool names_kept(const struct stat& folder)
{
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

// A link that only root or the caller could have made or could change: its own and its folder's
// owner are one of them, and its folder keeps its names.
bool trusted_link(int folder, const struct stat& link)
{
    struct stat st {};
    if (!own_or_root(link.st_uid) || ::fstat(folder, &st) != 0 || !own_or_root(st.st_uid))
        return false;
    return names_kept(st);
}

// Opens the folder `path` (absolute, or relative to the working folder) one name at a time, each
// from the folder before it and never through a link that another account could change: a name
// that someone swaps for a link meanwhile is refused, not followed. The folder must belong to root
// or to the caller, and nobody else may write it unless it is sticky.
Place open_folder(const QByteArray& path)
{
    Place place;
    Descriptor folder(::open(path.startsWith('/') ? "/" : ".", FOLDER_FLAGS));
    std::deque<QByteArray> parts;
    append_parts(parts, path, false);
    int links = 0;
    const auto failed = [&place](int error_number) {
        place.refusal = error_text(error_number);
        return std::move(place);
    };
    if (folder.get() < 0)
        return failed(errno);
    while (!parts.empty()) {
        const QByteArray part = parts.front();
        parts.pop_front();
        struct stat st {};
        if (::fstatat(folder.get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failed(errno);
        if (S_ISLNK(st.st_mode)) {
            if (!trusted_link(folder.get(), st)) {
                place.refusal = QString::fromLatin1(FOLDER_LINK_REFUSAL);
                return place;
            }
            if (++links > MAX_LINKS)
                return failed(ELOOP);
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(folder.get(), part.constData(), target, sizeof target);
            if (length < 0)
                return failed(errno);
            if (length == ssize_t(sizeof target))
                return failed(ENAMETOOLONG);
            const QByteArray to(target, qsizetype(length));
            if (to.startsWith('/')) {
                folder.reset(::open("/", FOLDER_FLAGS));
                if (folder.get() < 0)
                    return failed(errno);
            }
            append_parts(parts, to, true);
            continue;
        }
        const int next = ::openat(folder.get(), part.constData(), FOLDER_FLAGS);
        if (next < 0) {
            // A folder at the look, a link or something else at the open.
            if (S_ISDIR(st.st_mode) && (errno == ENOTDIR || errno == ELOOP)) {
                place.refusal = QString::fromLatin1(FOLDER_REPLACED_REFUSAL);
                return place;
            }
            return failed(errno);
        }
        folder.reset(next);
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0)
        return failed(errno);
    // Its owner could rename the file away or swap the folder for a link.
    if (!own_or_root(st.st_uid)) {
        place.refusal = QString::fromLatin1(FOLDER_OWNER_REFUSAL);
        return place;
    }
    // Whoever else may write it could swap the new file for one of their own before the rename.
    if (!names_kept(st)) {
        place.refusal = QString::fromLatin1(FOLDER_SHARED_REFUSAL);
        return place;
    }
    place.folder = folder.take();
    return place;
}

// The target's folder, opened as open_folder() does, and its name in it.
Place open_place(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return Place{-1, QByteArray(), error_text(ENOENT)};
    const qsizetype slash = native.lastIndexOf('/');
    Place place = open_folder(slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : native.left(slash));
    // A name that ends in '/' names the folder itself.
    place.name = slash < 0 ? native : native.mid(slash + 1);
    if (place.name.isEmpty())
        place.name = QByteArrayLiteral(".");
    return place;
}

// The FIFO or device that `seen` describes; -1 with `why`.
int open_seen(int folder, const QByteArray& name, const struct stat& seen, QString& why)
{
    const int fd = ::openat(folder, name.constData(), OPEN_FLAGS);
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
    close_folder();
}

std::optional<QString> PrivateFile::refusal(const QString& path)
{
    const Place place = open_place(path);
    if (place.refusal)
        return place.refusal;
    const Descriptor folder(place.folder);
    struct stat st {};
    if (::fstatat(folder.get(), place.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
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
    close_folder();
    return false;
}

void PrivateFile::discard()
{
    m_file.close();
    if (!m_new_name.isEmpty() && m_folder >= 0)
        ::unlinkat(m_folder, m_new_name.constData(), 0);
    m_new_name.clear();
}

void PrivateFile::close_folder()
{
    if (m_folder >= 0)
        ::close(m_folder);
    m_folder = -1;
}

bool PrivateFile::open()
{
    LineCheck::work_begins();
    discard();
    close_folder();
    Place place = open_place(m_path);
    if (place.refusal)
        return refuse(*place.refusal);
    m_folder = place.folder;
    m_name = place.name;
    // One look decides: a FIFO or device is opened only as the object seen here, anything else
    // gets a new file, so a name swapped after the look never receives a byte.
    struct stat seen {};
    const bool exists = ::fstatat(m_folder, m_name.constData(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return fail(errno);
    if (exists) {
        if (const std::optional<QString> why = refusal_of(seen))
            return refuse(*why);
    }
    int fd = -1;
    if (exists && written_in_place(seen.st_mode)) {
        QString why;
        fd = open_seen(m_folder, m_name, seen, why);
        if (fd < 0)
            return refuse(why);
    } else {
        // A name nobody can have planted: the exclusive create refuses anything already there.
        for (int attempt = 0; attempt < NAME_ATTEMPTS && fd < 0; ++attempt) {
            const QByteArray candidate =
                m_name + '.' + QByteArray::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, '0');
            fd = ::openat(m_folder, candidate.constData(), OPEN_FLAGS | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
            if (fd >= 0)
                m_new_name = candidate;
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
    if (m_new_name.isEmpty()) {
        m_file.close();
        close_folder();
        return true;
    }
    if (::fsync(m_file.handle()) != 0)
        return fail(errno);
    m_file.close();
    // In the folder that was looked at, whatever its name leads to by now.
    if (::renameat(m_folder, m_new_name.constData(), m_folder, m_name.constData()) != 0)
        return fail(errno);
    m_new_name.clear();
    close_folder();
    return true;
}

} // namespace OrreryCtl
