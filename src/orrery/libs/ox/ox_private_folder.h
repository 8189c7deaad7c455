#pragma once
// The daemon's state folders (databases, code traces, cache) hold what only the daemon's account
// may read: a folder made for them is owner-only whatever the umask.

#include "ox_export.h"

#include <QString>

namespace Orrery {

// Makes the folder with mode 0700, and its missing parents as mkdir does; an existing folder is
// left as it is. False when the folder is not there afterwards (errno says why).
OX_EXPORT bool make_private_folder(const QString& path);

} // namespace Orrery
