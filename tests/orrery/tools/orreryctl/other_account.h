#pragma once
// Another account on the machine, for tests that run as root: a check that it can reach a file,
// a process of its own that swaps its FIFO in and out of a name in a folder both may write, and
// one that flips its folder there with a link to another folder.
// Tests that run the tool as another account need the build tree to be reachable by it; a tree
// under a private folder (mktemp -d makes them 0700) is not, and such a test can only skip there.

#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <new>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace OrreryCtlTest {

// True when the account may run the file: a child takes the account and asks the kernel.
inline bool runnable_by(uid_t uid, gid_t gid, const QString& file)
{
    const QByteArray path = QFile::encodeName(file);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        ::_exit(::access(path.constData(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user and group id that no account and no group of this machine has: a throw-away account as
// the kernel sees it, with nothing to add to or remove from the account files. 0 when none is free.
// `from` on: a second account is the next one after the first.
inline uid_t unused_id(uid_t from = 61000)
{
    for (uid_t id = from; id < 65000; ++id) {
        if (!::getpwuid(id) && !::getgrgid(gid_t(id)))
            return id;
    }
    return 0;
}

// A folder in /tmp with /tmp's own mode (everyone may write, only an entry's owner may remove or
// rename it), removed with what is left in it.
class StickyFolder
{
public:
    StickyFolder()
    {
        char name[] = "/tmp/orreryctl-sticky-XXXXXX";
        if (::mkdtemp(name) && ::chmod(name, 01777) == 0)
            m_path = QString::fromLocal8Bit(name);
    }
    ~StickyFolder()
    {
        if (!m_path.isEmpty())
            QDir(m_path).removeRecursively();
    }
    StickyFolder(const StickyFolder&) = delete;
    StickyFolder& operator=(const StickyFolder&) = delete;

    bool valid() const { return !m_path.isEmpty(); }
    const QString& path() const { return m_path; }
    QString file(const char* name) const { return m_path + QLatin1Char('/') + QLatin1String(name); }

private:
    QString m_path;
};

// While it lives, a process of another account (`id`, which must not be root) swaps a FIFO of its
// own in and out of `target` with rename(2), as fast as it can, holding the FIFO open for reading
// so that a writer's open succeeds. It counts the bytes that reach it: whatever anyone wrote into
// the name while its FIFO stood there. Needs root and a folder that the account may write.
class FifoSwapper
{
public:
    FifoSwapper(const QString& target, uid_t id)
    {
        const QByteArray to = QFile::encodeName(target);
        const QByteArray own = to + ".theirs";
        int stop[2];
        int result[2];
        void* shared = ::mmap(nullptr, sizeof(Swaps), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0)
            return;
        m_swaps = new (shared) Swaps(0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(stop[1]);
            ::close(result[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(id)) != 0 || ::setuid(id) != 0)
                ::_exit(2);
            swap_until_stopped(to.constData(), own.constData(), stop[0], result[1], *m_swaps);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(result[1]);
        m_stop = stop[1];
        m_result = result[0];
    }

    ~FifoSwapper()
    {
        finish();
        if (m_swaps)
            ::munmap(m_swaps, sizeof(Swaps));
    }
    FifoSwapper(const FifoSwapper&) = delete;
    FifoSwapper& operator=(const FifoSwapper&) = delete;

    bool running() const { return m_pid > 0; }

    // Waits until the FIFO has gone in once more (at most a second): a run started after it meets
    // the swapping at a phase of its own, rather than many runs inside one stretch in which the
    // process did not get the processor.
    void wait_for_swap() const
    {
        const long long seen = m_swaps->load();
        const timespec pause{0, 20000};
        for (int i = 0; i < 50000 && m_swaps->load() == seen; ++i)
            ::nanosleep(&pause, nullptr);
    }

    // Stops the process; what reached it and how often its FIFO went in.
    struct Outcome {
        long long leaked = -1;
        long long swaps = -1;
    };
    Outcome finish()
    {
        if (m_pid <= 0)
            return m_outcome;
        ::close(m_stop);
        long long figures[2] = {-1, -1};
        size_t got = 0;
        while (got < sizeof figures) {
            const ssize_t n = ::read(m_result, reinterpret_cast<char*>(figures) + got, sizeof figures - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        ::close(m_result);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = 0;
        if (got == sizeof figures)
            m_outcome = Outcome{figures[0], figures[1]};
        return m_outcome;
    }

private:
    using Swaps = std::atomic<long long>;
    static_assert(Swaps::is_always_lock_free, "shared between processes");

    // Only system calls: this runs in a child of a process that may have threads.
    static void swap_until_stopped(const char* target, const char* own, int stop, int result, Swaps& swaps)
    {
        long long figures[2] = {0, 0}; // leaked, swaps
        int reader = -1;
        struct stat mine {};
        char buffer[65536];
        for (unsigned long round = 0;; ++round) {
            if (round % 64 == 0) {
                pollfd p{stop, POLLIN, 0};
                if (::poll(&p, 1, 0) != 0)
                    break;
            }
            if (reader < 0) {
                ::unlink(own);
                if (::mkfifo(own, 0600) != 0)
                    continue;
                reader = ::open(own, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (reader < 0 || ::fstat(reader, &mine) != 0)
                    ::_exit(3);
            }
            if (::rename(own, target) == 0) {
                swaps.store(++figures[1]);
                // In for about as long as out, so that a look finds either.
                for (int spin = 0; spin < 2000; ++spin)
                    asm volatile("" ::: "memory");
                // Out again, unless someone took the name meanwhile.
                struct stat now {};
                if (::lstat(target, &now) == 0 && now.st_ino == mine.st_ino && now.st_dev == mine.st_dev)
                    ::rename(target, own);
            }
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
                figures[0] += n;
            // The FIFO is gone from both names (a rename over it took it): a new one.
            struct stat now {};
            if (::lstat(own, &now) != 0 || now.st_ino != mine.st_ino) {
                ::close(reader);
                reader = -1;
            }
        }
        if (reader >= 0) {
            for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
                figures[0] += n;
        }
        ::unlink(own);
        [[maybe_unused]] const ssize_t written = ::write(result, figures, sizeof figures);
    }

    pid_t m_pid = -1;
    Swaps* m_swaps = nullptr;
    int m_stop = -1;
    int m_result = -1;
    Outcome m_outcome;
};

// While it lives, a process of another account (`id`, which must not be root) flips `name`, its own
// folder in a folder that both may write (a sticky one such as /tmp), back and forth with a
// symbolic link of its own to `elsewhere`, as fast as it can: a path through `name` leads into its
// folder one moment and into `elsewhere` the next. Needs root.
class FolderFlipper
{
public:
    FolderFlipper(const QString& name, const QString& elsewhere, uid_t id)
    {
        const QByteArray folder = QFile::encodeName(name);
        const QByteArray other = folder + ".other";
        const QByteArray aside = folder + ".aside";
        const QByteArray target = QFile::encodeName(elsewhere);
        int stop[2];
        int ready[2];
        void* shared = ::mmap(nullptr, sizeof(Flips), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0)
            return;
        m_flips = new (shared) Flips(0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(stop[1]);
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(id)) != 0 || ::setuid(id) != 0)
                ::_exit(2);
            // Its folder under the name, its link beside it.
            if (::mkdir(folder.constData(), 0755) != 0 || ::symlink(target.constData(), other.constData()) != 0)
                ::_exit(3);
            [[maybe_unused]] const ssize_t told = ::write(ready[1], "r", 1);
            flip_until_stopped(folder.constData(), other.constData(), aside.constData(), stop[0], *m_flips);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(ready[1]);
        m_stop = stop[1];
        char c = 0;
        m_ready = m_pid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }

    ~FolderFlipper()
    {
        finish();
        if (m_flips)
            ::munmap(m_flips, sizeof(Flips));
    }
    FolderFlipper(const FolderFlipper&) = delete;
    FolderFlipper& operator=(const FolderFlipper&) = delete;

    // Its folder and link are in place and it flips them.
    bool running() const { return m_ready; }
    long long flips() const { return m_flips ? m_flips->load() : 0; }

    // Waits until the name has flipped once more (at most a second), so that runs meet the
    // flipping at phases of their own.
    void wait_for_flip() const
    {
        const long long seen = m_flips->load();
        const timespec pause{0, 20000};
        for (int i = 0; i < 50000 && m_flips->load() == seen; ++i)
            ::nanosleep(&pause, nullptr);
    }

    // Stops the process; how often the name flipped.
    long long finish()
    {
        if (m_pid <= 0)
            return flips();
        ::close(m_stop);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = 0;
        return flips();
    }

private:
    using Flips = std::atomic<long long>;
    static_assert(Flips::is_always_lock_free, "shared between processes");

    // Only system calls: this runs in a child of a process that may have threads. Each exchange
    // swaps the folder and the link under their names at once; where the file system cannot, two
    // renames do it and the name is missing for a moment.
    static void flip_until_stopped(const char* name, const char* other, const char* aside, int stop, Flips& flips)
    {
        for (unsigned long round = 0;; ++round) {
            if (round % 64 == 0) {
                pollfd p{stop, POLLIN, 0};
                if (::poll(&p, 1, 0) != 0)
                    break;
            }
            if (::renameat2(AT_FDCWD, name, AT_FDCWD, other, RENAME_EXCHANGE) != 0) {
                if (errno != EINVAL || ::rename(name, aside) != 0 || ::rename(other, name) != 0 ||
                    ::rename(aside, other) != 0)
                    ::_exit(4);
            }
            flips.store(flips.load() + 1);
            // In place for about as long as the other, so that a look finds either.
            for (int spin = 0; spin < 2000; ++spin)
                asm volatile("" ::: "memory");
        }
    }

    pid_t m_pid = -1;
    Flips* m_flips = nullptr;
    int m_stop = -1;
    bool m_ready = false;
};

} // namespace OrreryCtlTest
