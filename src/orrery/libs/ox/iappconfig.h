#pragma once
// The daemon's command line and configuration as a plug-in sees it in its option hook.

#include "ox_export.h"
#include "ox_version.h"
#include "vconfigfile.h"

#include <QObject>
#include <QString>

namespace VornPHPX {

class OX_EXPORT IAppConfig : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The application name (option -a, default the program name), the prefix of every directive.
    virtual const QString& applicationName() const = 0;
    // The merged configuration built so far, keys without the application prefix.
    virtual const ConfigFile& configFile() const = 0;
};

} // namespace VornPHPX

#define VornPHPX_IAppConfig_iid ORRERY_IID_PREFIX "VornPHPX.IAppConfig/2.0"
Q_DECLARE_INTERFACE(VornPHPX::IAppConfig, VornPHPX_IAppConfig_iid)
