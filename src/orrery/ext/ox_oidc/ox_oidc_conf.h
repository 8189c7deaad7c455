#pragma once
// A provider's discovery values (authorization and token endpoints, key-set URI, issuer) and its
// RSA signing keys by key id. Both come from directives, a local file, a fresh cache file or a
// download; downloads are cached with their time, fetched again shortly before their lifetime ends
// and retried after failures, all on one timer that only ever moves earlier.

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QJsonObject>
#include <QUrl>

#include <memory>
#include <optional>
#include <ostream>

typedef struct evp_pkey_st EVP_PKEY;
class QNetworkReply;
class QTimer;

namespace VornPHPX {
class IAppConfig;
}

namespace OIDC {

class Extension;
class Provider;

class Conf : public QObject
{
    Q_OBJECT
public:
    enum Source : quint8 { None = 0, Remote = 1, LocalFile = 2 };
    // The two documents: the discovery document and the key set.
    enum Document : int { Discovery = 0, Keys = 1 };

    explicit Conf(Provider* provider);
    ~Conf() override;

    // Cache file names, the discovery URI and the endpoint directives; false (logged) for a bad one.
    bool configure(VornPHPX::IAppConfig* config);
    // False when a local document cannot be read or no key source is usable; true does not mean
    // that the keys are there yet.
    bool init();
    void finalize() {}
    void print_conf(std::ostream& out) const;

    // Null when no key of that id is loaded.
    EVP_PKEY* find_key(const QString& kid) const;
    // A key set has been accepted.
    bool initialized() const { return m_initialized; }

    quint8 conf_source() const { return m_conf_source; }
    quint8 keys_source() const { return m_keys_source; }
    const QUrl& authorization_endpoint() const { return m_authorization_endpoint; }
    const QUrl& token_endpoint() const { return m_token_endpoint; }
    const QUrl& jwks_uri() const { return m_jwks_uri; }
    const QString& issuer() const { return m_issuer; }
    const QString& cache_file(Document document) const { return m_cache_file[document]; }
    const std::optional<QDateTime>& loaded_at(Document document) const { return m_time[document]; }
    int retries(Document document) const { return m_retries[document]; }
    int key_count() const { return int(m_keys.size()); }
    // Shared by expiry and retries.
    QTimer* invalidation_timer() const { return m_timer; }

    // Milliseconds until a document loaded at `time` needs fetching again, capped to the timer's range.
    static qint64 ms_until_expiry(const QDateTime& time, const QDateTime& now, int ttl);

    // Parse a document (public for the tests of hostile documents); true when it was accepted.
    bool parse_conf(const QJsonObject& document);
    bool parse_keys(const QJsonObject& document);

public slots:
    // Asks for fresh keys after an unknown key id or a bad signature: true when a download started or
    // is under way. The keys in force stay until a new set is accepted, and at most one download per
    // minute is started this way.
    bool invalidate();
    // The timer's handler: fetches again what expires within a minute, or repeats a failed download.
    void expire();

signals:
    void conf_loaded();
    void conf_load_failed(int retries);
    void keys_loaded();
    void keys_load_failed(int retries);

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    using KeyMap = QHash<QString, std::shared_ptr<EVP_PKEY>>;

    bool load_keys();
    bool load_local(Document document);
    bool load_cached(Document document);
    // A file's JSON object; each failure logged with its text, at its level.
    std::optional<QJsonObject> read_object(const QString& path, std::pair<int, const char*> missing, int level,
                                           const char* open_failed, const char* not_object) const;
    bool parse(Document document, const QJsonObject& object);
    bool download(Document document);
    void on_reply(Document document, QNetworkReply* reply);
    void retry(Document document);
    bool save_cached(Document document, const QJsonObject& object);
    void invalidate_cache();
    void start_timer(qint64 ms, const char* reason);
    QDateTime now() const;

    quint8 m_conf_source = None;
    quint8 m_keys_source = None;
    Provider* m_provider;
    Extension* m_extension;
    QString m_app_name;
    QString m_name;
    bool m_initialized = false;
    bool m_in_flight[2] = {false, false};
    std::optional<QUrl> m_config_uri;
    QTimer* m_timer;
    QString m_cache_file[2];
    std::optional<QDateTime> m_time[2];
    int m_retries[2] = {0, 0};
    // When the last download began, and the last one that invalidate started.
    std::optional<QDateTime> m_last_download;
    std::optional<QDateTime> m_last_invalidate;
    QUrl m_authorization_endpoint;
    std::optional<QString> m_authorization_endpoint_text;
    QUrl m_token_endpoint;
    std::optional<QString> m_token_endpoint_text;
    QUrl m_jwks_uri;
    std::optional<QString> m_jwks_uri_text;
    QString m_issuer;
    std::optional<QString> m_issuer_text;
    KeyMap m_keys;
};

} // namespace OIDC
