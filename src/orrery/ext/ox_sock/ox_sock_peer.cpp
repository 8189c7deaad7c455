/*
 * Asks the kernel which user holds the other end of a descriptor and compares that user's account
 * name with a claimed one; a failed lookup counts as a refusal.
 */
#include "ox_sock_peer.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace Socket {

std::optional<uid_t> peer_uid(qintptr descriptor)
{
    if (descriptor < 0)
        return std::nullopt;
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred))
        return std::nullopt;
    return cred.uid;
}

std::optional<QString> account_name(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // An unknown id is no error here: the call returns 0 and leaves result null.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_name)
        return std::nullopt;
    return QString::fromLocal8Bit(result->pw_name);
}

bool may_identify_as(uid_t uid, const QString& name)
{
    if (uid == 0)
        return true;
    const std::optional<QString> account = account_name(uid);
    return account && *account == name;
}

} // namespace Socket
