#pragma once
// The arguments of the request-inspection live feed: it has no directives and no options, and keeps
// only the daemon's application name.

#include <QString>

#include <ostream>

namespace VornPHPX {
class IAppConfig;
}

namespace KiteMQ {

class Args
{
public:
    // Takes the application name; a VException of the configuration is logged and gives false.
    bool load(VornPHPX::IAppConfig* config);
    // Writes nothing: there are no directives.
    void print_config(std::ostream& out) const;

    QString application_name;
};

} // namespace KiteMQ
