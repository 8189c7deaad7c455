#pragma once
// The daemon's state folders (databases, code traces, cache, log, local socket) hold what only the
// daemon's account may read: a folder made for them is owner-only whatever the umask.

#include "ox_export.h"

#include <QString>

#include <sys/types.h>

namespace Orrery {

// Makes the folder with the mode (0700 unless the group is to enter too), and its missing parents
// as mkdir does; an existing folder is left as it is. False when the folder is not there
// afterwards (errno says why).
OX_EXPORT bool make_private_folder(const QString& path, mode_t mode = 0700);

} // namespace Orrery
