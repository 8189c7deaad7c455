#pragma once
// The plug-in entry of ox_sess: directives, and the life cycle of the local user manager and the
// session manager.

#include "ox_sess_args.h"

#include <iextension.h>

#include <QObject>

#include <memory>

namespace Session {

class Manager;
class UserManager;

class Extension : public QObject, public VornPHPX::IExtension
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.orrery.Orrery.Session")
    Q_INTERFACES(VornPHPX::IExtension)
public:
    Extension();
    ~Extension() override;

    std::string apiVersion() const override;
    std::string name() const override;
    void printUsage(std::ostream& out) const override;
    void printConfig(std::ostream& out) const override;
    bool parseArgs(int argc, char** argv, VornPHPX::IAppConfig* config) override;
    bool init(VornPHPX::IApplication* app) override;
    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

    Manager* manager() const { return m_manager.get(); }
    UserManager* userManager() const { return m_user_manager.get(); }

private:
    Args m_args;
    std::unique_ptr<Manager> m_manager;
    std::unique_ptr<UserManager> m_user_manager;
};

} // namespace Session
