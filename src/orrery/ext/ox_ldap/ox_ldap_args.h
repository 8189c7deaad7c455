#pragma once
// The directives of the LDAP login and the groups map that turns LDAP group texts into system
// groups. Written once while the daemon reads its configuration; afterwards only read, from the
// main thread and from the worker thread.

#include <QString>

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace VornPHPX {
class ConfigFile;
class IAppConfig;
} // namespace VornPHPX

namespace VLdap {

// One line of the groups map: an LDAP group text matching `regex` as a whole yields `group`.
struct GroupRule {
    std::shared_ptr<const re2::RE2> regex;
    QString group;
};

class Args
{
public:
    Args();
    ~Args();
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // The frame's directive hook: a fault in the directives or the map never stops the daemon, it
    // only leaves `configured` false, which disables the plug-in. Always true.
    bool load(VornPHPX::IAppConfig* config);

    // Takes the application name, then configure, validate and load_groups_map; false at the
    // first fault, which is logged.
    bool parse(VornPHPX::IAppConfig* config);
    // Reads the directives; throws VException on a bad value.
    void configure(const VornPHPX::ConfigFile& config);
    // Completes user_auth_dn and checks the required directives; logs the first missing one.
    bool validate();
    // Reads the groups map file into group_rules; logs what fails.
    bool load_groups_map();
    void print_conf(std::ostream& out) const;

    // The system group of the first rule whose pattern matches the whole text (raw bytes as the
    // directory sent them); none when no rule does.
    std::optional<QString> find_group(std::string_view text) const;
    // Splits a map line at its first run of two or more blanks or tabs; false without such a run
    // or without a group after it.
    static bool split_map_line(const QString& line, QString& pattern, QString& group);

    QString application_name;
    bool configured = false;

    QString server_url;
    std::unique_ptr<re2::RE2> valid_user_regex;
    bool lookup_user_dn = false;
    std::optional<QString> service_user_dn;
    std::optional<QString> service_user_psw;
    std::optional<QString> user_auth_dn;
    QString group_lookup_base;
    QString group_lookup_filter;
    QString group_lookup_attribute;
    std::optional<QString> user_lookup_base;
    std::optional<QString> user_lookup_filter;
    bool local_rbac_fallback = false;
    QString groups_map;
    // The session plug-in's first pause after a failed login (session.initial_throttle_delay),
    // which directory logins follow too; that plug-in checks its range.
    qint64 initial_throttle_ms = 500;

    std::vector<GroupRule> group_rules;
};

} // namespace VLdap
