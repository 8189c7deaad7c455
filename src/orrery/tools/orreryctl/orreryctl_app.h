#pragma once
// The control tool's application object: environment and defaults, the colour decision, the
// pre-split arguments, the global options, the registered modules and their dispatch, and the
// daemon's configuration file and socket, both made on first use.

#include "orreryctl_handler.h"

#include <vconfigfile.h>

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace OrreryCtl {

class Module;
class Socket;

class App : public QObject
{
    Q_OBJECT

public:
    App(int argc, char** argv);
    ~App() override;

    Result run();
    Result parse_global_options();
    Result dispatch_module();
    void print_usage() const;
    void print_version() const;

    // Becomes the module's parent and registers it under its name, replacing an earlier one.
    void add_module(Module* module);
    Module* find_module(const QString& name) const;
    QStringList module_names() const;
    const QMap<QString, Module*>& modules() const { return m_modules; }

    // Loaded with the application name as the directive prefix; throws what loading throws and
    // tries again on the next call.
    const VornPHPX::ConfigFile& config_file();
    // Connected and identified; throws VException and tries again on the next call.
    Socket& socket();
    // True while a daemon holds the socket: connected, or accepting without answering the
    // handshake in time (which is said on standard error).
    bool try_connect();

    const QString& program_name() const { return m_program_name; }
    QStringList& arguments() { return m_arguments; }
    const QString& application_name() const { return m_application_name; }
    const QString& config_file_path() const { return m_config_file_path; }
    bool color() const { return m_color; }

private:
    void split_argument(const QString& argument);
    // Writes the message to standard error and the usage to standard output.
    Result usage_error(const std::string& message) const;

    QString m_program_name;
    QStringList m_arguments;
    QString m_application_name;
    QString m_config_file_path;
    std::optional<VornPHPX::ConfigFile> m_config_file;
    std::unique_ptr<Socket> m_socket;
    bool m_color = true;
    QMap<QString, Module*> m_modules;
};

} // namespace OrreryCtl
