#pragma once
// The local user database: tables, statements, the create-or-upgrade procedure and the seeding
// of the default services, user and group.

#include <QString>

namespace VDb {
class Handler;
}

namespace Session {

class UserDbSchema
{
public:
    static constexpr const char* k_version = "2.1";
    static constexpr const char* k_default_user = "admin";
    static constexpr const char* k_default_group = "admin";
    static constexpr const char* k_password_env = "ORRERY_DEFAULT_PASSWORD";

    // True when the database is at the current version and seeded; logs and answers false otherwise.
    static bool create(VDb::Handler* handler);
};

} // namespace Session
