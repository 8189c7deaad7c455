#pragma once
// Who is at the other end of a local socket: the kernel's credentials of the connecting process.
// A local client may act only as its own account; root may act as anyone.

#include <QString>

#include <optional>
#include <sys/types.h>

namespace Socket {

// The peer's user id, or nothing when the descriptor tells none.
std::optional<uid_t> peer_uid(qintptr descriptor);
// The account name of a user id, or nothing for an unknown id.
std::optional<QString> account_name(uid_t uid);
// Whether a peer with this user id may name itself the given system user.
bool may_identify_as(uid_t uid, const QString& name);

} // namespace Socket
