#pragma once
// The daemon's one place that talks to the process-wide database manager.

#include <vconfigfile.h>

#include <QString>

#include <ostream>

namespace Orrery {

bool db_init(const VornPHPX::ConfigFile& config);
// Arms the stop's bound of every database user ("database.stop_timeout" from now on).
void db_begin_stop();
void db_done();
void db_print_conf(std::ostream& out, const QString& application, const VornPHPX::ConfigFile& config);

} // namespace Orrery
