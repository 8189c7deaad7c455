#pragma once
// The installation's folders, as the build configured them (CMAKE_INSTALL_PREFIX and the
// ORRERY_INSTALL_*DIR settings): the defaults of the configuration file, the plug-ins, the
// default data files and the state. A folder given relative to the prefix is taken below the
// prefix the running program lies in (the folder above its bin folder), so that an installation
// copied elsewhere as a whole, and the build tree, use their own files; one given absolute is
// used as it is.

#include "ox_export.h"

#include <QString>

namespace VornPHPX {

class ConfigFile;

// The prefix of the running program, or the configured one when the program does not lie in a
// bin folder of a prefix.
OX_EXPORT QString install_prefix();
// The configuration file and the default data files (default_monitor_rules.json, ...).
OX_EXPORT QString etc_dir();
// The state: databases, cache, code traces, the local socket.
OX_EXPORT QString var_dir();
// The folder of the SQLite databases, and of the state that plug-ins keep beside them: the
// directive database.path, by default "db" in the state.
OX_EXPORT QString database_dir(const ConfigFile& config);
// The plug-ins.
OX_EXPORT QString extensions_dir();

} // namespace VornPHPX
