#pragma once
// The plug-in entry of ox_ldap: the directives and groups map, and the LDAP user manager on top
// of the chain of user managers. A configuration fault leaves the plug-in loaded but disabled.

#include "ox_ldap_args.h"
#include "ox_ldap_usermanager.h"

#include <ox_extension_frame.h>

#include <memory>

namespace VLdap {

class Extension : public VornPHPX::ExtensionFrame<Args>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ORRERY_IID_PREFIX "Orrery.Ldap")
public:
    Extension();

    void finalize(VornPHPX::IApplication* app) override;

private:
    bool initPlugin(VornPHPX::IApplication* app) override;

    std::unique_ptr<UserManager> m_user_manager;
};

} // namespace VLdap
