#include "orrery_db.h"

// TODO(vdb): until the database library is in the build, the daemon starts without one.
// Every call into VDb::Manager goes through this file.

namespace Orrery {

bool db_init(const VornPHPX::ConfigFile&)
{
    return true;
}

void db_done() {}

void db_print_conf(std::ostream&, const QString&, const VornPHPX::ConfigFile&) {}

} // namespace Orrery
