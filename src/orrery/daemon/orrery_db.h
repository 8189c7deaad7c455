#pragma once
// The daemon's one place that talks to the process-wide database manager.

#include <vconfigfile.h>

#include <QString>

#include <ostream>

namespace Orrery {

bool db_init(const VornPHPX::ConfigFile& config);
void db_done();
void db_print_conf(std::ostream& out, const QString& application, const VornPHPX::ConfigFile& config);

} // namespace Orrery
