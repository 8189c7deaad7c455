/*
 * Keeps the endpoints, issuer and RSA signing keys of one OpenID Connect provider up to date, from
 * directives, local files, a disk cache or the network. configure must run before init, which
 * picks the sources and either loads at once or starts a download. A download ends in on_reply,
 * which parses the answer, saves it, notes its time in m_time and, after a discovery document,
 * asks for the keys. One single-shot timer drives what follows: retry and invalidate_cache arm it,
 * and expire turns its timeout into a new download or a new wait. Until parse_keys accepts a new
 * set, find_key goes on answering from the old one.
 */
#include "ox_oidc_conf.h"
#include "ox_oidc_http.h"
#include "ox_oidc_main.h"
#include "ox_oidc_provider.h"
#include "ox_oidc_rsa.h"
#include "ox_oidc_values.h"

#include <iappconfig.h>
#include <ox_utils.h>
#include <vconfigfile.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTimer>

#include <VLogger.h>
#include <VUtils.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OIDC {

namespace {

// The log lines of one document, so that both go through the same steps.
struct Texts {
    // The members are format strings that share one argument order: first the provider's log name,
    // then the path or URL, last the error text. Those with fewer placeholders leave out what they
    // don't need, so download_failed takes the name and the error.
    const char* no_local_uri;
    const char* loading;
    const char* local_missing;
    const char* local_open;
    const char* local_not_object;
    const char* local_loaded;
    const char* cache_missing;
    const char* cache_open;
    const char* cache_not_object;
    const char* cache_expired;
    const char* cache_loaded;
    const char* save_open;
    const char* save_write;
    const char* saved;
    const char* already;
    const char* downloading;
    const char* downloading_insecure;
    const char* download_failed;
    const char* invalid_json;
    const char* downloaded;
    const char* invalidating;
};

// Indexed by Document, so the rows must follow the values of Discovery and Keys. The strings are
// matched to Texts by position alone, and since they share one type, a swapped pair would compile
// and log the wrong message.
const Texts DocumentTexts[2] = {
    {
        "No valid local file URI configured for {} OIDC configuration",
        "Loading {} OIDC configuration from '{}'",
        "{} local OIDC configuration file '{}' does not exist",
        "Failed to open {} local OIDC configuration file '{}': {}",
        "{} local OIDC configuration file '{}' does not contain a valid JSON object",
        "Loaded {} OIDC configuration from local file '{}'",
        "Cached {} OIDC configuration file '{}' not found",
        "Failed to open cached {} OIDC configuration file '{}' for reading: {}",
        "Cached {} OIDC configuration file '{}' does not contain a valid JSON object",
        "Cached {} OIDC configuration is expired",
        "Loaded cached {} OIDC configuration from file '{}'",
        "Failed to open {} OIDC cached configuration file '{}' for writing: {}",
        "Failed to write to the {} OIDC cached configuration file '{}': {}",
        "Saved {} OIDC configuration to cache file '{}'",
        "Already downloading {} OIDC configuration",
        "Downloading {} OIDC configuration from '{}'",
        "Downloading {} OIDC configuration from an insecure URL '{}'",
        "Failed to download {} OIDC configuration: {}; retrying...",
        "Invalid JSON response for {} OIDC configuration",
        "Downloaded {} OIDC configuration",
        "Invalidating {} OIDC configuration",
    },
    {
        "No valid local file URI configured for {} JWKS keys",
        "Loading {} JWKS keys from '{}'",
        "{} local JWKS keys file '{}' does not exist",
        "Failed to open {} local JWKS keys file '{}': {}",
        "{} local JWKS keys file '{}' does not contain a valid JSON object",
        "Loaded {} JWKS keys from local file '{}'",
        "Cached {} JWKS keys file '{}' not found",
        "Failed to open cached {} JWKS keys file '{}' for reading: {}",
        "Cached {} JWKS keys file '{}' does not contain a valid JSON object",
        "Cached {} JWKS keys are expired",
        "Loaded cached {} JWKS keys from file '{}'",
        "Failed to open cached {} JWKS keys file '{}' for writing: {}",
        "Failed to write to the cached {} JWKS keys file '{}': {}",
        "Saved {} JWKS keys to cache file '{}'",
        "Already downloading {} JWKS keys",
        "Downloading {} JWKS keys from '{}'",
        "Downloading {} JWKS keys from an insecure URL '{}'",
        "Failed to download {} JWKS keys: {}; retrying...",
        "Invalid JSON response for {} JWKS keys",
        "Downloaded {} JWKS keys",
        "Invalidating {} JWKS keys",
    },
};

// Member that save_cached adds to a cache file and load_cached reads back to work out its age. In
// a cached discovery document it sits beside the provider's own members, so it needs a name of its
// own.
const QString Timestamp = QStringLiteral("orrery_timestamp");
// Indexed by the number of failures in a row before this one; retry stays on the last entry once
// the list is used up.
constexpr int RetryDelaysMs[] = {1000, 10000, 60000, 600000, 3600000};
// Downloads for expiry, and those that refused tokens start, are at least this far apart.
constexpr qint64 MinDownloadGapMs = 60000;

std::string for_log(const QString& text)
{
    return Orrery::log_text(text);
}

} // namespace

// Keys come from OpenSSL, so the shared pointers in the key map must release them through
// EVP_PKEY_free and not through delete.
void Conf::KeyFree::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

// The extension and the name are read from the provider right here, so both must already be set in
// it. As a QObject child this object is deleted along with the provider, and the timer along with
// this object.
Conf::Conf(Provider* provider)
    : QObject(provider), m_provider(provider), m_extension(provider->extension()), m_name(provider->name()),
      m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Conf::expire);
}

Conf::~Conf() = default;

// Time stamps, expiry and the gaps between downloads all take the time from here, so they can be
// compared with each other.
QDateTime Conf::now() const
{
    return m_extension->now();
}

// Reads and checks the directives without loading anything. It returns false at the first value it
// refuses, after logging which one it was.
bool Conf::configure(VornPHPX::IAppConfig* config)
{
    // download uses this manager without checking it, so its absence has to stop the setup here.
    if (!m_extension->http()) {
        VLOG(VLogger::Error, "Network access manager is not set");
        return false;
    }
    const Args& args = m_extension->args();
    // The provider name and client ID are part of both file names, which keeps providers that
    // share a cache directory from reading each other's documents.
    m_cache_file[Discovery] = QStringLiteral("%1/oidc_conf_%2_%3.json").arg(args.cache_dir, m_name, m_provider->client_id());
    m_cache_file[Keys] = QStringLiteral("%1/oidc_keys_%2_%3.json").arg(args.cache_dir, m_name, m_provider->client_id());
    m_config_uri = m_provider->config_uri();
    m_app_name = config->applicationName();
    const VornPHPX::ConfigFile& file = config->configFile();

    m_conf_source = None;
    if (m_config_uri) {
        m_conf_source = quint8(url_kind(*m_config_uri));
        if (m_conf_source == None) {
            VLOG(VLogger::Error, "Invalid {}.oidc.{}.config_uri value '{}'", m_app_name, m_name,
                 for_log(m_config_uri->toString()));
            return false;
        }
    }

    // Values for the placeholders that read expands in the directives below. The realm is there
    // only if the provider has one, and a preset provider can also refer to it as the tenant.
    QHash<QString, QString> variables{{QStringLiteral("provider"), m_name},
                                      {QStringLiteral("client_id"), m_provider->client_id()}};
    if (const auto& realm = m_provider->realm()) {
        variables.insert(QStringLiteral("realm"), *realm);
        if (m_provider->preset())
            variables.insert(QStringLiteral("tenant"), *realm);
    }
    auto read = [&](const char* directive) -> std::optional<QString> {
        const auto value = file.opt_value(QStringLiteral("oidc.%1.%2").arg(m_name, QLatin1String(directive)));
        return value ? std::optional<QString>(expand_placeholders(*value, variables)) : std::nullopt;
    };
    // An absent directive counts as success and leaves url and text as they were; only a value
    // that is present and refused gives false. The text is kept next to the parsed URL because
    // print_conf shows it, and because its presence tells the check at the end of configure that
    // the directive was given.
    auto read_url = [&](const char* directive, int mask, QUrl& url, std::optional<QString>& text) {
        const auto value = read(directive);
        if (!value)
            return true;
        const QUrl parsed(*value, QUrl::TolerantMode);
        if (!url_allowed(parsed, mask)) {
            if (mask == AnyUrl)
                VLOG(VLogger::Error, "Invalid value '{}' for the directive {}.oidc.{}.{}", for_log(*value), m_app_name,
                     m_name, directive);
            else
                VLOG(VLogger::Error, "Invalid value '{}' for the directive '{}.oidc.{}.{}'", for_log(*value),
                     m_app_name, m_name, directive);
            return false;
        }
        text = *value;
        url = parsed;
        return true;
    };
    // These are checked even when a config_uri is set, although parse_conf then puts the endpoints
    // of the discovery document in their place. Only the key set may be a local file; the two
    // endpoints must be remote.
    if (!read_url("authorization_endpoint", RemoteUrl, m_authorization_endpoint, m_authorization_endpoint_text) ||
        !read_url("token_endpoint", RemoteUrl, m_token_endpoint, m_token_endpoint_text) ||
        !read_url("jwks_uri", AnyUrl, m_jwks_uri, m_jwks_uri_text))
        return false;
    if (m_jwks_uri_text)
        m_keys_source = quint8(url_kind(m_jwks_uri));
    if (const auto issuer = read("issuer")) {
        if (issuer->isEmpty()) {
            VLOG(VLogger::Error, "Invalid value '{}' for the directive '{}.oidc.{}.issuer'", "", m_app_name, m_name);
            return false;
        }
        m_issuer_text = *issuer;
        m_issuer = *issuer;
    }
    // With a config_uri the discovery document supplies whatever the directives leave out. Without
    // one there is no other source, so the four directives below become mandatory.
    if (m_conf_source != None)
        return true;

    const std::pair<const char*, bool> required[] = {
        {"authorization_endpoint", m_authorization_endpoint_text.has_value()},
        {"token_endpoint", m_token_endpoint_text.has_value()},
        {"jwks_uri", m_jwks_uri_text.has_value()},
        {"issuer", m_issuer_text.has_value()},
    };
    for (const auto& [directive, given] : required) {
        if (!given) {
            VLOG(VLogger::Error, "{0}.oidc.{1}.{2} must be set when {0}.oidc.{1}.config_uri is not set", m_app_name,
                 m_name, directive);
            return false;
        }
    }
    return true;
}

// True means that the documents are loaded or that a download is under way, so keys may still be
// missing on return; keys_loaded tells when they have arrived. Without a config_uri the endpoints
// are already known from the directives and just the keys are left to load.
bool Conf::init()
{
    switch (m_conf_source) {
    case LocalFile:
        return load_local(Discovery) && load_keys();
    case Remote:
        // Discovery has to come first, because parse_keys compares a key's issuer with the one it
        // sets. If either cached document is missing or expired, both are fetched again, as the
        // download of the configuration leads on to that of the keys.
        if (load_cached(Discovery) && load_cached(Keys))
            return true;
        return download(Discovery);
    default:
        return load_keys();
    }
}

// Needs m_jwks_uri and m_keys_source, which either configure or parse_conf has set by now. A
// remote key set is taken from the cache if that is fresh enough, and requested otherwise.
bool Conf::load_keys()
{
    if (m_keys_source == None || !m_jwks_uri.isValid()) {
        VLOG(VLogger::Error, "No valid source for {} JWKS keys configured", m_provider->log_name());
        return false;
    }
    if (m_keys_source == LocalFile)
        return load_local(Keys);
    return load_cached(Keys) || download(Keys);
}

bool Conf::load_local(Document document)
{
    const Texts& t = DocumentTexts[document];
    const QUrl url = document == Discovery ? m_config_uri.value_or(QUrl()) : m_jwks_uri;
    if (url_kind(url) != LocalFile) {
        VLOG(VLogger::Error, t.no_local_uri, m_provider->log_name());
        return false;
    }
    const QString path = url.toLocalFile();
    VLOG(VLogger::Notice, t.loading, m_provider->log_name(), for_log(path));
    const std::optional<QJsonObject> object = read_object(path, {VLogger::Error, t.local_missing}, VLogger::Error,
                                                          t.local_open, t.local_not_object);
    if (!object || !parse(document, *object))
        return false;
    VLOG(VLogger::Info, t.local_loaded, m_provider->log_name(), for_log(path));
    return true;
}

// Shared by local and cached files, which differ in how serious a failure is. A missing file has a
// log level of its own, since an absent cache is normal on a first start while an absent
// configured file is an error.
std::optional<QJsonObject> Conf::read_object(const QString& path, std::pair<int, const char*> missing, int level,
                                             const char* open_failed, const char* not_object) const
{
    QFile file(path);
    if (!file.exists()) {
        VLOG(missing.first, missing.second, m_provider->log_name(), for_log(path));
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        VLOG(level, open_failed, m_provider->log_name(), for_log(path), file.errorString());
        return std::nullopt;
    }
    std::optional<QJsonObject> object = json_object(file.readAll());
    if (!object)
        VLOG(level, not_object, m_provider->log_name(), for_log(path));
    return object;
}

// Uses a cached document only while it is younger than the provider's cache lifetime. False makes
// the caller fall back to a download.
bool Conf::load_cached(Document document)
{
    const Texts& t = DocumentTexts[document];
    const QString& path = m_cache_file[document];
    const std::optional<QJsonObject> object = read_object(path, {VLogger::Info, t.cache_missing}, VLogger::Warning,
                                                          t.cache_open, t.cache_not_object);
    if (!object)
        return false;
    const QDateTime saved = QDateTime::fromString(object->value(Timestamp).toString(), Qt::ISODate);
    // The end of the lifetime already counts as expired: with a lifetime of 3600 seconds, a file
    // saved at 12:00:00 is refused from 13:00:00 on. A missing or unreadable time stamp gives an
    // invalid date and is treated the same way.
    if (!saved.isValid() || saved.addSecs(m_provider->discovery_cache_ttl()) <= now()) {
        VLOG(VLogger::Info, t.cache_expired, m_provider->log_name());
        return false;
    }
    if (!parse(document, *object))
        return false;
    // The time of the original download, not of this load, so a restart doesn't extend the
    // lifetime. It must be set before invalidate_cache, which works out the next timeout from it.
    m_time[document] = saved;
    invalidate_cache();
    VLOG(VLogger::Info, t.cache_loaded, m_provider->log_name(), for_log(path));
    return true;
}

bool Conf::parse(Document document, const QJsonObject& object)
{
    return document == Discovery ? parse_conf(object) : parse_keys(object);
}

// Takes the issuer and the endpoints from a discovery document. The member names and masks are
// checked one after the other, and the first that is missing or refused ends the parsing with
// false.
bool Conf::parse_conf(const QJsonObject& document)
{
    const std::string& name = m_provider->log_name();
    if (!document.contains(QLatin1String("issuer"))) {
        VLOG(VLogger::Warning, "Missing 'issuer' in {} OIDC configuration", name);
        return false;
    }
    m_issuer = document.value(QLatin1String("issuer")).toString();

    // A document from the network may name remote endpoints only; a local discovery file may
    // point at a local key file as well.
    const int jwks_mask = m_conf_source == LocalFile ? AnyUrl : RemoteUrl;
    const std::tuple<const char*, QUrl*, int> endpoints[] = {
        {"authorization_endpoint", &m_authorization_endpoint, RemoteUrl},
        {"token_endpoint", &m_token_endpoint, RemoteUrl},
        {"jwks_uri", &m_jwks_uri, jwks_mask},
    };
    for (const auto& [member, target, mask] : endpoints) {
        if (!document.contains(QLatin1String(member))) {
            VLOG(VLogger::Warning, "Missing '{}' in {} OIDC configuration", member, name);
            return false;
        }
        const QString text = document.value(QLatin1String(member)).toString();
        const QUrl url(text);
        if (!url_allowed(url, mask)) {
            VLOG(VLogger::Warning, "Invalid '{}' in {} OIDC configuration: '{}'", member, name, for_log(text));
            return false;
        }
        *target = url;
    }
    // Follows the new key URI, because load_keys and expire decide by this value where the keys
    // come from and whether to refresh them.
    m_keys_source = quint8(url_kind(m_jwks_uri));

    VLOG(VLogger::Notice, "Loaded {} OIDC configuration", name);
    VLOG(VLogger::Info, "issuer: {}\nauthorization_endpoint: {}\ntoken_endpoint: {}\njwks_uri: {}", for_log(m_issuer),
         for_log(m_authorization_endpoint.toString()), for_log(m_token_endpoint.toString()),
         for_log(m_jwks_uri.toString()));
    emit conf_loaded();
    return true;
}

// One element that is not an object rejects the whole set, while a key that is unsuitable or can't
// be decoded is merely skipped, so that one odd key doesn't cost the others.
bool Conf::parse_keys(const QJsonObject& document)
{
    const std::string& name = m_provider->log_name();
    // Built apart: a rejected set leaves the keys in force untouched.
    KeyMap keys;
    if (!document.contains(QLatin1String("keys"))) {
        VLOG(VLogger::Warning, "Invalid JSON for {} JWKS keys: Missing 'keys' array", name);
        return false;
    }
    const QJsonArray array = document.value(QLatin1String("keys")).toArray();
    if (array.isEmpty()) {
        VLOG(VLogger::Warning, "Invalid JSON for {} JWKS keys: Empty 'keys' array", name);
        return false;
    }
    for (const QJsonValue& element : array) {
        if (!element.isObject()) {
            VLOG(VLogger::Warning, "Invalid JSON for {} JWKS keys: Invalid 'keys' array", name);
            return false;
        }
        const QJsonObject jwk = element.toObject();
        // A missing member reads as an empty string, so a key that doesn't state its use is
        // skipped too. The algorithm and issuer checks below are looser and apply only to keys
        // that have those members.
        if (jwk.value(QLatin1String("use")).toString() != QLatin1String("sig") ||
            jwk.value(QLatin1String("kty")).toString() != QLatin1String("RSA"))
            continue;
        // A key meant for another algorithm is never used for RS256.
        if (jwk.contains(QLatin1String("alg")) && jwk.value(QLatin1String("alg")).toString() != QLatin1String("RS256"))
            continue;
        if (jwk.contains(QLatin1String("issuer")) && jwk.value(QLatin1String("issuer")).toString() != m_issuer)
            continue;
        const QString kid = jwk.value(QLatin1String("kid")).toString();
        const std::optional<QByteArray> n = base64url_decode(jwk.value(QLatin1String("n")).toString().toLatin1());
        if (!n) {
            VLOG(VLogger::Warning, "Invalid JSON for {} JWKS keys: Invalid 'n' value", name);
            continue;
        }
        const std::optional<QByteArray> e = base64url_decode(jwk.value(QLatin1String("e")).toString().toLatin1());
        if (!e) {
            VLOG(VLogger::Warning, "Invalid JSON for {} JWKS keys: Invalid 'e' value", name);
            continue;
        }
        std::shared_ptr<EVP_PKEY> key;
        try {
            // Passing KeyFree here ties the release of the key to the shared pointer. When
            // rsa_public_key throws, the pointer stays empty and the loop moves on to the next
            // key.
            key.reset(ssl::rsa_public_key(*n, *e), KeyFree());
        } catch (const ssl::Error& error) {
            VLOG(VLogger::Warning, "Failed to create RSA public key for {} JWKS keys: {}", name, error.what());
            continue;
        }
        // The first key with a given ID wins; a later duplicate is dropped and freed.
        if (!keys.contains(kid))
            keys.insert(kid, std::move(key));
    }
    // Frees the previous keys that nothing else shares, so a raw pointer from find_key must not be
    // kept across a reload.
    m_keys = std::move(keys);
    VLOG(VLogger::Notice, "Loaded {} JWKS keys", name);
    m_initialized = true;
    emit keys_loaded();
    return true;
}

// Returns null for an unknown ID. The key still belongs to m_keys, so the caller must not free it.
EVP_PKEY* Conf::find_key(const QString& kid) const
{
    const auto found = m_keys.constFind(kid);
    return found == m_keys.cend() ? nullptr : found.value().get();
}

// Starts a request and returns at once; the outcome arrives in on_reply. True also covers a
// request already running, so callers can ask again without causing a second one.
bool Conf::download(Document document)
{
    const Texts& t = DocumentTexts[document];
    const std::string& name = m_provider->log_name();
    if (m_in_flight[document]) {
        VLOG(VLogger::Info, t.already, name);
        return true;
    }
    if (document == Keys && !m_jwks_uri.isValid()) {
        VLOG(VLogger::Warning, "{} JWKS URI is invalid!", name);
        return false;
    }
    const QUrl url = document == Discovery ? m_config_uri.value_or(QUrl()) : m_jwks_uri;
    if (is_secure_url(url))
        VLOG(VLogger::Notice, t.downloading, name, Orrery::url_for_log(url.toString().toStdString()));
    else
        VLOG(VLogger::Warning, t.downloading_insecure, name, Orrery::url_for_log(url.toString().toStdString()));
    m_in_flight[document] = true;
    m_last_download = now();
    // An unset time makes expire treat the document as due, which is how the timer set by retry
    // leads to another attempt. The keys' time is cleared for a discovery download as well, since
    // new keys are fetched after it. The keys in m_keys remain usable meanwhile.
    m_time[Keys].reset();
    if (document == Discovery)
        m_time[Discovery].reset();
    QNetworkReply* reply = m_extension->http()->get(url);
    // With this object as the context, Qt drops the connection when it is destroyed, so a late
    // reply can't call into a deleted Conf.
    connect(reply, &QNetworkReply::finished, this, [this, document, reply] { on_reply(document, reply); });
    return true;
}

// Every way out of here arms the timer or finds it set to fire sooner, through retry on failure or
// invalidate_cache on success, so refreshing never stops after an answer.
void Conf::on_reply(Document document, QNetworkReply* reply)
{
    const Texts& t = DocumentTexts[document];
    const std::string& name = m_provider->log_name();
    // The reply is still emitting its signal, so it can't be deleted directly. Deferring that to
    // the event loop also keeps its body readable below.
    reply->deleteLater();
    // Cleared before any of the returns, because a flag left set would make download report a
    // running request forever.
    m_in_flight[document] = false;
    if (reply->error() != QNetworkReply::NoError) {
        VLOG(VLogger::Warning, t.download_failed, name, for_log(reply->errorString()));
        return retry(document);
    }
    const std::optional<QByteArray> read = Http::body(reply);
    if (!read) {
        VLOG(VLogger::Warning, t.download_failed, name, "answer larger than 1 MiB");
        return retry(document);
    }
    const QByteArray& body = *read;
    if (document == Discovery)
        VLOG(VLogger::Debug, "Response from {}: {}", name, Orrery::log_text(body, 4096));
    const std::optional<QJsonObject> object = json_object(body);
    if (!object) {
        VLOG(VLogger::Warning, t.invalid_json, name);
        return retry(document);
    }
    if (!parse(document, *object))
        return retry(document);
    VLOG(VLogger::Info, t.downloaded, name);
    // Only a document that parse accepted gets this far, so a bad answer never overwrites a usable
    // cache file. A failed save is logged and otherwise ignored, as the document is already in
    // use.
    save_cached(document, *object);
    m_time[document] = now();
    invalidate_cache();
    m_retries[document] = 0;
    // Comes last because the key URI and the issuer used to filter the keys are those of the
    // configuration just parsed.
    if (document == Discovery)
        download(Keys);
}

// Sends no request itself: it arms the timer, and expire then picks the document whose time is
// unset. The signals carry the number of failures before this one, so the first failure reports 0.
void Conf::retry(Document document)
{
    const int retries = m_retries[document];
    if (document == Discovery)
        emit conf_load_failed(retries);
    else
        emit keys_load_failed(retries);
    ++m_retries[document];
    // The first failure waits 1 second, the second 10 seconds, and the fifth and later ones an
    // hour. A success sets the count back to 0 in on_reply.
    const int delay = RetryDelaysMs[std::min<int>(retries, int(std::size(RetryDelaysMs)) - 1)];
    // A timer that fires sooner is left alone, because the other document may be waiting for it.
    if (!m_timer->isActive() || m_timer->remainingTime() > delay) {
        VLOG(VLogger::Info, "Retrying in {}", VUtils::format_time_interval(delay / 1000));
        m_timer->start(delay);
    }
}

bool Conf::save_cached(Document document, const QJsonObject& object)
{
    const Texts& t = DocumentTexts[document];
    const std::string& name = m_provider->log_name();
    const QString& path = m_cache_file[document];
    QJsonObject saved;
    // A discovery document is stored whole, while of a key set just the member that parse_keys
    // needs is kept.
    if (document == Discovery)
        saved = object;
    else
        saved.insert(QStringLiteral("keys"), object.value(QLatin1String("keys")));
    saved.insert(Timestamp, now().toUTC().toString(Qt::ISODate));

    // Owner-only from its creation on, and again for a file that an older run left readable.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // The error text is taken before close, which may change errno.
        const QString error = qt_error_string(errno);
        if (fd >= 0)
            ::close(fd);
        VLOG(VLogger::Warning, t.save_open, name, for_log(path), error);
        return false;
    }
    QFile file;
    // From a successful open on, the QFile owns the descriptor and closes it on every return
    // below. Until then it has to be closed by hand.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        VLOG(VLogger::Warning, t.save_open, name, for_log(path), file.errorString());
        return false;
    }
    const QByteArray bytes = QJsonDocument(saved).toJson(QJsonDocument::Indented);
    // write may only fill the buffer of QFile, so without the flush a full disk would go unnoticed
    // until the file is closed.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        VLOG(VLogger::Warning, t.save_write, name, for_log(path), file.errorString());
        return false;
    }
    VLOG(VLogger::Info, t.saved, name, for_log(path));
    return true;
}

// Counts in whole seconds. Saved at 1000 with a lifetime of 3600, a document has 3000 seconds left
// at 1600, which gives 3000000 ms. A saved time that is not in the past, as after the clock was
// set back, gets the full lifetime. The cap keeps the result within the int that QTimer takes.
qint64 Conf::ms_until_expiry(const QDateTime& time, const QDateTime& now, int ttl)
{
    qint64 ms = 0;
    const qint64 saved = time.toSecsSinceEpoch();
    const qint64 current = now.toSecsSinceEpoch();
    if (saved >= current)
        ms = qint64(ttl) * 1000;
    else if (saved + ttl < current)
        ms = 0;
    else
        ms = (saved + ttl - current) * 1000;
    return std::min<qint64>(ms, INT_MAX);
}

// Discards nothing, despite its name: it schedules expire for the moment the first of the loaded
// documents runs out. Times that are unset, because a download is under way or failed, are left
// out.
void Conf::invalidate_cache()
{
    const QDateTime current = now();
    const int ttl = m_provider->discovery_cache_ttl();
    std::optional<qint64> timeout;
    for (const auto& time : m_time)
        if (time)
            timeout = std::min(timeout.value_or(INT_MAX), ms_until_expiry(*time, current, ttl));
    qint64 ms = timeout.value_or(0);
    // A short lifetime must not turn into a stream of downloads.
    if (m_last_download)
        ms = std::max(ms, MinDownloadGapMs - m_last_download->msecsTo(current));
    start_timer(ms, "Invalidating {} OIDC cache in {}");
}

// Can only bring the timeout forward: a running timer that fires no later than the new one is
// kept. A short retry delay therefore survives a call that asks for a longer wait.
void Conf::start_timer(qint64 ms, const char* reason)
{
    ms = std::clamp<qint64>(ms, 0, INT_MAX);
    if (m_timer->isActive() && ms >= m_timer->remainingTime())
        return;
    VLOG(VLogger::Info, reason, m_provider->log_name(), VUtils::format_time_interval(ms / 1000));
    m_timer->start(int(ms));
}

// Runs when the timer fires, whether for an expired document, a retry or a capped wait, and tells
// these apart by m_time alone. At most one download starts here; if it is the configuration, the
// keys follow from on_reply.
void Conf::expire()
{
    const QDateTime current = now();
    // What would expire within the next minute is renewed now, which spares a second timeout
    // shortly after this one.
    const QDateTime limit = current.addSecs(60);
    const int ttl = m_provider->discovery_cache_ttl();
    auto due = [&](Document document) { return !m_time[document] || m_time[document]->addSecs(ttl) < limit; };
    if (m_conf_source != None && due(Discovery)) {
        VLOG(VLogger::Info, DocumentTexts[Discovery].invalidating, m_provider->log_name());
        download(Discovery);
        return;
    }
    if (m_keys_source != None && due(Keys)) {
        VLOG(VLogger::Info, DocumentTexts[Keys].invalidating, m_provider->log_name());
        download(Keys);
        return;
    }
    // Nothing due yet: a lifetime beyond the timer's range was scheduled capped.
    invalidate_cache();
}

// Asks for fresh keys ahead of their expiry. True means that a download is running or was started,
// so waiting for its result makes sense; false means that no new keys are coming from this call.
bool Conf::invalidate()
{
    const std::string& name = m_provider->log_name();
    if (m_conf_source != Remote && m_keys_source != Remote) {
        VLOG(VLogger::Debug, "Cannot invalidate {} OIDC configuration or keys", name);
        return false;
    }
    // A download under way answers the tokens that wait for it.
    if (m_in_flight[Discovery] || m_in_flight[Keys])
        return true;
    const QDateTime current = now();
    // Measured from the last request that got past this check, not from the last download, so a
    // recent scheduled refresh doesn't block the first call. The time is noted before the download
    // starts and therefore counts even if that fails.
    if (m_last_invalidate && m_last_invalidate->msecsTo(current) < MinDownloadGapMs) {
        VLOG(VLogger::Info, "Not invalidating {} OIDC keys again within a minute", name);
        return false;
    }
    m_last_invalidate = current;
    // A new configuration may name another key URI, so it is fetched first where it is remote, and
    // the keys follow from on_reply.
    if (m_conf_source == Remote) {
        VLOG(VLogger::Info, "Invalidating {} OIDC configuration and keys", name);
        return download(Discovery);
    }
    VLOG(VLogger::Info, "Invalidating {} OIDC keys", name);
    return download(Keys);
}

// Prints the directives as configure read them, with placeholders expanded, and not the values
// that a discovery document put in their place. A directive that was not given appears as a
// commented line with an empty value.
void Conf::print_conf(std::ostream& out) const
{
    const std::pair<const char*, const std::optional<QString>*> lines[] = {
        {"authorization_endpoint", &m_authorization_endpoint_text},
        {"token_endpoint", &m_token_endpoint_text},
        {"jwks_uri", &m_jwks_uri_text},
        {"issuer", &m_issuer_text},
    };
    for (const auto& [directive, text] : lines) {
        if (*text)
            out << fmt::format("{}.oidc.{}.{}='{}'\n", m_app_name, m_name, directive, **text);
        else
            out << fmt::format(";{}.oidc.{}.{}=\n", m_app_name, m_name, directive);
    }
}

} // namespace OIDC
