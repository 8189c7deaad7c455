#pragma once
// One OpenID Connect identity provider of the oidc.provider list: its settings, read once from its
// directives with the built-in defaults and the "microsoft" preset, its discovery component and
// roles map, and at run time the authorization code flow with PKCE for API clients and the checks
// of the ID tokens they log in with.

#include "ox_oidc_jsonptr.h"
#include "ox_oidc_jwt.h"
#include "ox_oidc_pending.h"
#include "ox_oidc_roles.h"

#include <ox_auth.h>
#include <ox_rate_warning.h>
#include <ox_session.h>

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <ostream>

namespace VornPHPX {
class IAppConfig;
}

namespace OIDC {

class Conf;
class Extension;

class Provider : public QObject
{
    Q_OBJECT
public:
    Provider(Extension* extension, const QString& name);
    ~Provider() override;

    // Reads every setting; false (logged) for a bad one. A bad use_pkce value or an unreadable
    // client_secret source throws VException.
    bool configure(VornPHPX::IAppConfig* config);
    void print_conf(std::ostream& out) const;
    // Loads the discovery values and keys (or starts their download); false drops the provider.
    bool init();
    void finalize();
    // Drops the pending authorizations older than oidc.session_timeout.
    void expire_pending();

    // The oauth2 steps: a reply object, or null when the answer follows from the token endpoint.
    using Reply = std::unique_ptr<QJsonObject>;
    Reply authorize(const VornPHPX::Session& caller, const QJsonObject& request, const QJsonObject& params);
    Reply grant_access(const VornPHPX::Session& caller, const QJsonObject& request, const QJsonObject& params);
    Reply refresh_access(const VornPHPX::Session& caller, const QJsonObject& request, const QJsonObject& params);
    // A new record with a fresh state, nonce and PKCE pair, replacing any earlier one of the session.
    const PendingAuthorization& add_pending(const VornPHPX::Session& session, const QString& redirect_uri);
    int pending_count() const { return int(m_pending.size()); }

    // Parses the ID token and checks its header and claims (not its signature); VException
    // "Invalid OIDC token" (or "OIDC provider is not initialized").
    JWT::Token verify_token(const QByteArray& id_token) const;
    // The signature against the keys in force: false for an unknown key or a mismatch; VException
    // for a token without a key id or a failing library.
    bool check_signature(const JWT::Token& token, bool quiet = false) const;
    // Answers with token_ok or token_error, at once or once fresh keys have arrived. At most
    // MAX_WAITING checks holding MAX_WAITING_BYTES of tokens wait; past that the login fails at once.
    void verify_signature(const VornPHPX::Session& session, const JWT::Token& token);
    static constexpr int MAX_WAITING = 64;
    static constexpr qsizetype MAX_WAITING_BYTES = 1024 * 1024;
    int waiting_count() const { return int(m_waiting.size()); }

    // An ID token logs in once, and once more for each time a token response of this daemon
    // handed it out again (a refresh may answer with the same bytes), on the session that received
    // that response: a token seen before (without such a login left for `session`), or one whose
    // nonce no token response of this provider carried, throws VException "Invalid OIDC token";
    // otherwise the token is remembered until it expires.
    void use_once(const JWT::Token& token, const VornPHPX::Session& session);
    // An ID token that the token endpoint gave this daemon for the session `receiver` (its id): its
    // nonce is kept and, when it was handed out or logged in before, it may log in once more on
    // that session, until the token expires.
    void handed_out(const QByteArray& id_token, const QByteArray& receiver);
    // Whether a token response of this provider carried the nonce, and its token has not expired.
    bool issued(const QByteArray& nonce) const;
    // The user of a verified token with the bits of its roles; VException "Invalid OIDC ID token".
    VornPHPX::Auth::User user_from_id_token(const JWT::Token& token) const;

    // The text with the provider's template variables ({provider}, {client}, {realm}, {tenant}).
    QString expand(const QString& text) const;
    const Roles& roles() const { return m_roles; }

    Extension* extension() const { return m_extension; }
    Conf* conf() const { return m_conf; }

    const QString& name() const { return m_name; }
    const QString& display_name() const { return m_display_name; }
    // The display name as it may enter a log line.
    const std::string& log_name() const { return m_log_name; }
    const std::optional<QString>& icon() const { return m_icon; }
    const QString& client_id() const { return m_client_id; }
    const std::optional<QString>& realm() const { return m_realm; }
    bool preset() const { return m_preset; }
    const std::optional<QString>& effective_secret() const { return m_effective_secret; }
    const std::optional<QUrl>& config_uri() const { return m_config_uri; }
    const QString& redirect_uri() const { return m_redirect_uri; }
    bool use_pkce() const { return m_use_pkce; }
    int discovery_cache_ttl() const { return m_discovery_cache_ttl; }
    const QString& scopes() const { return m_scopes; }
    const QString& audience() const { return m_audience; }
    int clock_skew() const { return m_clock_skew; }
    const std::optional<QString>& extra_auth_params() const { return m_extra_auth_params; }
    const VornPHPX::JsonPtr& username_claim() const { return m_username_claim; }
    const VornPHPX::JsonPtr& roles_claim() const { return m_roles_claim; }

    // Where the defaults point before an operator sets them.
    static const QString PLACEHOLDER_CLIENT_ID;
    static const QString PLACEHOLDER_REDIRECT_URI;
    static const QString MICROSOFT_HOST;

signals:
    void token_ok(VornPHPX::Session sid, OIDC::JWT::Token token) const;
    void token_error(VornPHPX::Session sid, VornPHPX::Auth::Failure error) const;

private slots:
    void keys_loaded();
    void keys_load_failed(int retries);

private:
    // The second after which the token is refused as expired.
    qint64 expiry(const JWT::Token& token) const;
    // Takes one of the logins that token responses left for the session; false when none is left.
    bool take_handed_login(const QByteArray& digest, const VornPHPX::Session& session);
    // The next check waiting for keys, off the list.
    std::pair<VornPHPX::Session, JWT::Token> next_waiting();
    // False, after the warning, while no key set has been accepted.
    bool ready(const char* spelling) const;
    // The key of a warning kind in `m_warnings`: the text with %1 as the provider's name.
    QString kind(const char* text) const;
    Reply send_token_request(const VornPHPX::Session& caller, const QJsonObject& request,
                             const QList<std::pair<QString, QString>>& form, const QByteArray& nonce);
    void apply_defaults();
    // Logs "{app}.oidc.{name}<suffix>" style errors and answers false.
    template <typename... Args> bool error(const char* format, const Args&... args) const;
    // A duration directive; false (logged) for a bad value.
    bool read_duration(const VornPHPX::IAppConfig* config, const char* directive, int& value);
    // A required text directive that is expanded, with its current value as default.
    bool read_required(const VornPHPX::IAppConfig* config, const char* directive, QString& value, bool expanded);

    Extension* m_extension;
    QString m_app_name;
    bool m_preset;
    const QString m_name;
    QString m_display_name;
    std::string m_log_name;
    std::optional<QString> m_icon;
    QString m_client_id;
    std::optional<QString> m_realm;
    std::optional<QString> m_client_secret;
    std::optional<QString> m_effective_secret;
    std::optional<QUrl> m_config_uri;
    std::optional<QString> m_config_template;
    QString m_redirect_uri;
    bool m_use_pkce = true;
    int m_discovery_cache_ttl = 86400;
    QString m_scopes;
    QString m_audience;
    int m_clock_skew = 120;
    std::optional<QString> m_extra_auth_params;
    VornPHPX::JsonPtr m_username_claim;
    QString m_username_claim_text;
    VornPHPX::JsonPtr m_roles_claim;
    QString m_roles_claim_text;
    Conf* m_conf;
    // Pending authorizations by their state, the one-time key their caller gets back.
    QHash<QByteArray, PendingAuthorization> m_pending;
    // Signature checks waiting for a fresh key set, oldest first, and the bytes of their tokens.
    QQueue<std::pair<VornPHPX::Session, JWT::Token>> m_waiting;
    qsizetype m_waiting_bytes = 0;
    // What a client can make this provider warn about once per login or call (a claim, a token, a
    // session): told once per kind and interval, with the count of the others. The quiet checks'
    // lines (INFO) apart.
    mutable Orrery::RateWarning m_warnings{std::string()};
    mutable Orrery::RateWarning m_notes{std::string(), Orrery::RateWarning::DEFAULT_INTERVAL_MS, VLogger::Info};
    // Digests of the ID tokens that logged in, and the nonces of token responses, each with the
    // second (since the epoch) after which its token is refused anyway.
    QHash<QByteArray, qint64> m_used_tokens;
    QHash<QByteArray, qint64> m_issued_nonces;
    // Digests of the ID tokens that token responses handed out, with the logins they still allow
    // by the id of the session that received them: a token that another connection got hold of
    // cannot spend them.
    struct HandedOut {
        QHash<QByteArray, int> logins;
        qint64 until = 0;
    };
    QHash<QByteArray, HandedOut> m_handed_out;
    Roles m_roles;
    QHash<QString, QString> m_variables;
};

} // namespace OIDC
