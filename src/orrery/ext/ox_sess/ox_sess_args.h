#pragma once
// The directives of the session section: read and checked once at start-up, printed on request.

#include <vconfigfile.h>

#include <QByteArray>
#include <QString>

#include <VTime.h>
#include <optional>
#include <ostream>

namespace VornPHPX {
class IAppConfig;
}

namespace Session {

class Args
{
public:
    Args();

    // False (after logging the reason) when a directive has a bad value.
    bool load(VornPHPX::IAppConfig* config);
    // Throws VException on the first bad value.
    void read(const VornPHPX::ConfigFile& config);
    void dump(std::ostream& out) const;
    // False (after logging how to fix it) when the obsolete path directive names another file.
    bool check_obsolete_database_path(const QString& expected) const;

    QString application_name;
    QString product_description;
    std::optional<QByteArray> auth_token_hash;
    int timeout;
    QString user_database_path;
    QString table_prefix;
    int max_failed_login_attempts;
    VTime::Duration initial_throttle_delay;
};

} // namespace Session
