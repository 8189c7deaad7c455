#pragma once
// A plug-in's JSON-RPC namespace over a service of the user manager: the user manager that answers
// its permission tests, the service's id, the session manager, and the namespace's registration.

#include "iapplication.h"
#include "isession.h"
#include "iusermanager.h"
#include "ox_rate_warning.h"
#include "ox_utils.h"

#include <optional>
#include <vector>

#include <VLogger.h>

namespace VornPHPX {

// One method of a JSON-RPC namespace and the permission bit that it needs on the namespace's
// service (0: none). Each namespace lists its methods so; the API reference is checked against them.
struct NamespaceMethod {
    const char* name;
    unsigned bit;
};
using NamespaceMethods = std::vector<NamespaceMethod>;

class NamespaceService
{
public:
    // In this order, each failure logged and answered false: the user manager, the id of the service
    // (never created here), the session manager, the registration of the namespace for logged-in
    // users with their permissions listed (or the flags given). A namespace that another plug-in
    // holds fails too: its handler would answer our users.
    bool register_handler(IApplication* app, const char* service, const char* ns, ISession::Handler handler,
                          int flags = ISession::RequiresUser | ISession::HasPermissions)
    {
        users = find_interface<IUserManager>(app, "IUserManager");
        if (!users) {
            VLOG(VLogger::Error, "No IUserManager interface");
            return false;
        }
        service_id = users->serviceId(QString::fromLatin1(service));
        if (!service_id) {
            VLOG(VLogger::Error, "Failed to register service");
            return false;
        }
        sessions = find_interface<ISession>(app, "ISession");
        if (!sessions) {
            VLOG(VLogger::Error, "No ISession interface");
            return false;
        }
        registered = sessions->registerHandler(QString::fromLatin1(ns), *service_id, std::move(handler), flags);
        if (!registered) {
            VLOG(VLogger::Error, "Failed to register the session handler for the namespace '{}'", ns);
            return false;
        }
        return true;
    }

    // Unregisters the namespace only when it was registered here, and forgets the interfaces: a
    // request that still arrives finds no user manager.
    void unregister(const char* ns)
    {
        if (registered && sessions)
            sessions->unregisterHandler(QString::fromLatin1(ns));
        registered = false;
        sessions = nullptr;
        users = nullptr;
        service_id.reset();
    }

    // Whether the session's user holds the permission bit on the service.
    bool authorize(const Session& session, unsigned bit) const
    {
        return users && service_id && users->authorize(session, *service_id, bit);
    }

    // The permission test of one call of the namespace `ns`; a refusal is logged with the user and
    // the method, once per interval for each method, the others counted.
    bool authorize_call(const Session& session, unsigned bit, const char* ns, QStringView method) const
    {
        if (authorize(session, bit))
            return true;
        const std::string name = std::string(ns) + '.' + Orrery::log_text(method);
        VLOG_RATED(warnings, "Authorization failed for " + name, VLogger::Warning,
                   "Authorization failed; user {}, method: {}", session.user_as_string(), name);
        return false;
    }

    // The warnings a logged-in client can repeat with every call of the namespace.
    mutable Orrery::RateWarning warnings{std::string()};

    IUserManager* users = nullptr;
    std::optional<unsigned> service_id;
    ISession* sessions = nullptr;
    bool registered = false;
};

} // namespace VornPHPX
