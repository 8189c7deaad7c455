#pragma once
// The node link's four feed objects without the node link: signals only, for test plug-ins and
// tests that emit request data themselves.

#include <icodetracingreal.h>
#include <ikitereal.h>
#include <imonitorreal.h>
#include <iphpreal.h>

namespace TestPlugins {

class PhpFeed : public VornPHPX::IPhpReal
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IPhpReal)
};

class KiteFeed : public VornPHPX::IKiteReal
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IKiteReal)
};

class MonitorFeed : public VornPHPX::IMonitorReal
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IMonitorReal)
};

class CodeTraceFeed : public VornPHPX::ICodeTracingReal
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::ICodeTracingReal)
};

} // namespace TestPlugins
