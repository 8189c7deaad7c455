#pragma once
// A provider's roles map: turns the roles of an ID token into permission bits per service. A role
// named like "orrery.<service>[.<permission>]" applies directly; any other role is matched (whole
// text, RE2) against the rules of the provider's roles-map file, the first matching rule granting
// its system roles. Bits are only ever added.

#include <ox_rate_warning.h>

#include <QJsonArray>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

namespace re2 {
class RE2;
}

namespace VornPHPX {
class IAppConfig;
namespace Auth {
class User;
}
} // namespace VornPHPX

namespace OIDC {

class Provider;

class Roles
{
public:
    explicit Roles(Provider* provider);
    ~Roles();
    Roles(const Roles&) = delete;
    Roles& operator=(const Roles&) = delete;

    // Reads the oidc.<provider>.roles_map file when the directive is set; false (logged) for a
    // file that cannot be read or holds a bad entry.
    bool configure(VornPHPX::IAppConfig* config);
    bool init() { return true; }
    void clear();
    bool load_file(const QString& path);

    // Adds the bits of every role of the claim to the user.
    void apply_claims(VornPHPX::Auth::User& user, const QJsonArray& roles) const;
    void apply_role(VornPHPX::Auth::User& user, const QString& role) const;

    void print_conf(std::ostream& out) const;
    int rule_count() const { return int(m_rules.size()); }

    // The services a roles-map file may name.
    static const QSet<QString>& file_services();

private:
    struct Rule {
        std::unique_ptr<re2::RE2> pattern;
        QString pattern_text;
        QSet<QString> roles;
    };
    // The rule being read, with where it is.
    struct Entry {
        QString path;
        int line = 0;
        std::unique_ptr<re2::RE2> pattern;
        QString pattern_text;
        QSet<QString> roles;
    };

    bool parse_entry(Entry& entry, const QString& line);
    bool complete(Entry& entry);
    bool add_roles(Entry& entry, const QString& text);

    Provider* m_provider;
    // Roles that every login of a user repeats: told once per kind and interval, with their count.
    mutable Orrery::RateWarning m_warnings{std::string()};
    QString m_app_name;
    std::optional<QString> m_path;
    std::vector<Rule> m_rules;
};

} // namespace OIDC
