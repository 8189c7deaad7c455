#include "orrery_db.h"

#include <vdbmanager.h>

namespace Orrery {

bool db_init(const VornPHPX::ConfigFile& config)
{
    return VDb::Manager::init(config, QString(), nullptr);
}

void db_done()
{
    VDb::Manager::done();
}

void db_print_conf(std::ostream& out, const QString& application, const VornPHPX::ConfigFile& config)
{
    VDb::Manager::print_conf(out, application, config);
}

} // namespace Orrery
