#pragma once
// The neighbours that the job queue's `jq` namespace looks up in its post_init: a user manager
// that grants per-test bits on "jq", a session manager that keeps the handler and records what is
// sent, and an in-memory configuration store with its system UUID.

#include "../kite_db/kite_db_application.h"
#include "../kite_db/kite_neighbours.h"
#include "../test_plugins/memory_config.h"

#include <ox_session.h>

namespace jqtest {

struct Neighbours {
    kitetest::UserManager users;
    kitetest::SessionManager sessions;
    TestPlugins::MemoryConfig config;

    Neighbours()
    {
        users.service = QStringLiteral("jq");
        users.bits = VornPHPX::IUserManager::Read | VornPHPX::IUserManager::Write | VornPHPX::IUserManager::Execute;
    }

    void register_with(kitetest::Application& app)
    {
        app.registerInterface("IUserManager", &users);
        app.registerInterface("ISession", &sessions);
        app.registerInterface("IConfig", &config);
    }
};

// A logged-in session with its own id.
inline VornPHPX::Session user_session(const QByteArray& sid)
{
    VornPHPX::Session session;
    session->sid = sid;
    auto* user = new VornPHPX::Auth::UserData;
    user->kind = VornPHPX::Auth::UserData::Local;
    user->uid = 1;
    user->name = QStringLiteral("tester");
    session->user = VornPHPX::Auth::User(user);
    return session;
}

} // namespace jqtest
