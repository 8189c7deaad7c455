#pragma once
// The plug-in entry of ox_sess: directives, and the life cycle of the local user manager and the
// session manager.

#include "ox_sess_args.h"
#include "ox_sess_manager.h"
#include "ox_sess_usermanager.h"

#include <ox_extension_frame.h>

#include <memory>

namespace Session {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Session")
public:
    Extension();

    Manager* manager() const { return m_manager.get(); }
    UserManager* userManager() const { return m_user_manager.get(); }

    bool postInit(VornPHPX::IApplication* app) override;
    void preFinalize(VornPHPX::IApplication* app) override;
    void finalize(VornPHPX::IApplication* app) override;

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    // Destroyed in reverse: the user manager first.
    std::unique_ptr<Manager> m_manager;
    std::unique_ptr<UserManager> m_user_manager;
};

} // namespace Session
