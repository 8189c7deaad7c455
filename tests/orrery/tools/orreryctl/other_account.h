#pragma once
// Tests that run the tool as another account need the build tree to be reachable by it; a tree
// under a private folder (mktemp -d makes them 0700) is not, and such a test can only skip there.

#include <QFile>
#include <QString>

#include <grp.h>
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

} // namespace OrreryCtlTest
