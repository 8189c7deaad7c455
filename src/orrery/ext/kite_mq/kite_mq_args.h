#pragma once
// The arguments of the request-inspection live feed: it has no directives of its own. It keeps the
// daemon's application name and the history's bound on request data, at which it cuts the bodies it
// sends as the history cuts those it stores.

#include <QString>

#include <ox_data_bound.h>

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
    qsizetype max_request_data_chars = Orrery::DataBound::chars(Orrery::DataBound::DefaultMiB);
};

} // namespace KiteMQ
