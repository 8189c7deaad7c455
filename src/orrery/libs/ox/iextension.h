#pragma once
// The entry interface of every plug-in: identity, option and configuration hooks, and the
// four life-cycle hooks that the daemon calls on its main thread.
//
// A plug-in is a MODULE built with orrery_extension(); its root object is a class named
// Extension in the plug-in's namespace, built on VornPHPX::ExtensionFrame (ox_extension_frame.h),
// which implements what every plug-in shares and answers the cast below.
//
// The daemon accepts it by the cast to VornPHPX_IExtension_iid and by apiVersion() returning
// ORRERY_PLUGIN_API_VERSION; the metadata IID is not read.

#include "ox_version.h"

#include <QtPlugin>

#include <VCmdLine.h>
#include <ostream>
#include <string>

namespace VornPHPX {

class IAppConfig;
class IApplication;

class IExtension
{
public:
    virtual ~IExtension() = default;

    // Must be ORRERY_PLUGIN_API_VERSION for the daemon to keep the plug-in.
    virtual std::string apiVersion() const = 0;
    // Display name, used in the daemon's and the plug-in's own log lines.
    virtual std::string name() const = 0;
    // The plug-in's own options, in the daemon's usage layout (help text from column 28).
    virtual void printUsage(std::ostream& out) const = 0;
    // The plug-in's effective directives, one per line, with their full names.
    virtual void printConfig(std::ostream& out) const = 0;
    // Right after loading: read directives and own options; false ends the start-up.
    virtual bool parseArgs(int argc, char** argv, IAppConfig* config) = 0;
    virtual bool init(IApplication* app) = 0;
    virtual bool postInit(IApplication* app) = 0;
    virtual void preFinalize(IApplication* app) = 0;
    // Also called after a failed init or postInit: must cope with objects never created.
    virtual void finalize(IApplication* app) = 0;

    // The plug-in's own command-line options, so that the daemon lets them (and their
    // arguments) pass; a table ended by an entry whose letter is 0, or null for none.
    // Asked right after loading; the table must live as long as the plug-in.
    virtual const VCmdLine::Option* commandLineOptions() const { return nullptr; }
};

} // namespace VornPHPX

#define VornPHPX_IExtension_iid ORRERY_IID_PREFIX "VornPHPX.IExtension/1.2"
Q_DECLARE_INTERFACE(VornPHPX::IExtension, VornPHPX_IExtension_iid)
