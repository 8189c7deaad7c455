#pragma once
// What every plug-in's entry object shares, written once: the QObject that answers the extension
// interface, the display name and its "extension created" and "extension destroyed" lines, the API
// version it reports and checks in init, and the option and directive hooks handed to the plug-in's
// Args. A plug-in keeps only its own objects, the work of its hooks and its usage text:
//
//   class Extension : public VornPHPX::ExtensionFrame<Args>
//   {
//       Q_OBJECT
//       Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Monitor")
//   public:
//       Extension(); // : ExtensionFrame("Orrery Monitor", &Args::load, &Args::print_config)
//       void finalize(VornPHPX::IApplication* app) override;
//
//   private:
//       bool initPlugin(VornPHPX::IApplication* app) override;
//       ... its objects
//   };

#include "iappconfig.h"
#include "iapplication.h"
#include "iextension.h"
#include "ox_export.h"

#include <QObject>
#include <QString>

#include <VCmdLine.h>
#include <functional>
#include <ostream>
#include <string>

namespace VornPHPX {

class OX_EXPORT ExtensionFrameBase : public QObject, public IExtension
{
    Q_OBJECT
    Q_INTERFACES(VornPHPX::IExtension)
public:
    ~ExtensionFrameBase() override;

    std::string apiVersion() const final;
    std::string name() const final;
    // Refuses an application that speaks another plug-in API, then runs initPlugin.
    bool init(IApplication* app) final;

    // Writes the usage text given to the constructor, if any.
    void printUsage(std::ostream& out) const override;
    // A plug-in without directives or work after init keeps these.
    void printConfig(std::ostream& out) const override;
    bool parseArgs(int argc, char** argv, IAppConfig* config) override;
    bool postInit(IApplication* app) override;
    void preFinalize(IApplication* app) override;

protected:
    // `usage`: the plug-in's own options in the daemon's usage layout, or null for none.
    explicit ExtensionFrameBase(std::string display_name, const char* usage = nullptr);

    // The plug-in's own init: create its objects, register the services it offers and look up
    // those it needs at once.
    virtual bool initPlugin(IApplication* app) = 0;

private:
    const std::string m_name;
    const char* const m_usage;
};

// A plug-in with an Args of its own: the frame holds it and hands it the option and directive
// hooks through the two member functions the plug-in names.
template <class Args>
class ExtensionFrame : public ExtensionFrameBase
{
public:
    void printConfig(std::ostream& out) const final { (m_args.*m_print)(out); }

    bool parseArgs(int argc, char** argv, IAppConfig* config) final
    {
        return m_parse ? (m_args.*m_parse)(argc, argv, config) : (m_args.*m_load)(config);
    }

    const VCmdLine::Option* commandLineOptions() const final { return m_options; }

protected:
    // Reads the directives only.
    using Load = bool (Args::*)(IAppConfig*);
    // Reads the directives, then the plug-in's own options of the table given with it.
    using Parse = bool (Args::*)(int, char**, IAppConfig*);
    using Print = void (Args::*)(std::ostream&) const;

    ExtensionFrame(std::string display_name, Load load, Print print)
        : ExtensionFrameBase(std::move(display_name)), m_load(load), m_print(print)
    {
    }

    ExtensionFrame(std::string display_name, Parse parse, Print print, const VCmdLine::Option* options,
                   const char* usage = nullptr)
        : ExtensionFrameBase(std::move(display_name), usage), m_parse(parse), m_print(print), m_options(options)
    {
    }

    Args m_args;

private:
    Load m_load = nullptr;
    Parse m_parse = nullptr;
    Print m_print;
    const VCmdLine::Option* m_options = nullptr;
};

// The two steps of every Args' option and directive hook.

// Runs `read`; a VException from it is logged at level 0 with its text and gives false.
OX_EXPORT bool read_directives(const std::function<void()>& read);

// Walks argv over `table` (ended by a zero letter), skipping every option outside it, and hands
// each option of the table with its argument to `take`. An option of the table without its
// argument writes "Command line option {} requires an argument.\n\n" to `err`; that, or `take`
// answering false, gives false.
OX_EXPORT bool read_options(const VCmdLine::Option* table, int argc, char** argv, std::ostream& err,
                            const std::function<bool(char letter, const char* argument)>& take);

// The check of an obsolete database path directive (`directive`, e.g. "conf.database_path", with
// its value `current`) against the file the database now lives in: false, after telling the user
// at level 0 how to move the file, when the two name different files.
OX_EXPORT bool check_obsolete_database_directive(const QString& application_name, const char* directive,
                                                 const QString& current, const QString& expected);

} // namespace VornPHPX
