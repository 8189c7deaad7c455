/*
 * Runs the plug-in's life cycle around its identity providers. Loading the directives creates and
 * configures them, initialization drops those that fail and connects the others to the user
 * manager, and finalization takes them down before the session and the user manager. The ordered
 * list and the index by name hold the same providers and must change together. A provider that
 * fails costs a warning and its own logins, not the start of the plug-in.
 */
#include "ox_oidc_main.h"

#include "ox_oidc_http.h"
#include "ox_oidc_jwt.h"
#include "ox_oidc_provider.h"
#include "ox_oidc_session.h"
#include "ox_oidc_usermanager.h"

#include <iapplication.h>
#include <ox_utils.h>

#include <QTimer>

#include <memory>

#include <VLogger.h>

namespace OIDC {

namespace {

constexpr int SweepIntervalMs = 60000;

} // namespace

Extension::Extension()
    : ExtensionFrame("Orrery OIDC authentication and authorization", &Args::parse, &Args::print),
      m_session(std::make_unique<Session>(this)), m_user_manager(std::make_unique<UserManager>(this)),
      m_http(new Http(this)), m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // Queued connections copy their arguments by meta type, so the types are registered before a
    // provider exists that could emit them.
    qRegisterMetaType<VornPHPX::Session>();
    qRegisterMetaType<VornPHPX::Auth::Failure>();
    qRegisterMetaType<JWT::Token>("OIDC::JWT::Token");
    m_args.loaded = [this](VornPHPX::IAppConfig* config) { return create_providers(config); };
    m_args.print_more = [this](std::ostream& out) { print_providers(out); };
}

// Deleted here rather than left to the QObject base, which destroys children only after this
// class's members, session and user manager included, are gone.
Extension::~Extension()
{
    // Providers are children; they go before the network they use.
    qDeleteAll(m_providers);
    m_providers.clear();
    m_index.clear();
}

bool Extension::create_providers(VornPHPX::IAppConfig* config)
{
    // Set before the first provider exists, since each request copies the TLS configuration in
    // force when it is made.
    m_http->set_ca_certificates(m_args.ca_certificates);
    for (const QString& name : m_args.providers) {
        // The index holds configured providers only: for "a, b, a" the second "a" is skipped if
        // the first was configured, and tried again if it was not.
        if (m_index.contains(name)) {
            VLOG(VLogger::Warning, "Duplicate OIDC provider '{}'", Orrery::log_text(name));
            continue;
        }
        // A VException of the provider's directives leaves parseArgs and fails the start.
        auto provider = std::make_unique<Provider>(this, name);
        if (!provider->configure(config)) {
            VLOG(VLogger::Warning, "Failed to configure OIDC provider '{}'", Orrery::log_text(name));
            continue;
        }
        // Both containers hold plain pointers; until the release on the next line the provider is
        // freed by its unique_ptr, as it is when configure fails or throws.
        m_index.insert(name, provider.get());
        m_providers.append(provider.release());
    }
    if (m_providers.isEmpty())
        VLOG(VLogger::Warning, "No OIDC providers configured");
    VLOG(VLogger::Info, "{} configured", name());
    return true;
}

void Extension::print_providers(std::ostream& out) const
{
    for (const Provider* provider : m_providers) {
        out << fmt::format("{}.oidc.provider='{}'\n", m_args.app_name, provider->name());
        provider->print_conf(out);
    }
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    // The one step here whose failure stops the plug-in; it comes first because the loop below
    // connects providers to the user manager.
    if (!m_user_manager->init(app))
        return false;
    m_session->init(app);
    for (auto it = m_providers.begin(); it != m_providers.end();) {
        Provider* provider = *it;
        if (provider->init()) {
            m_user_manager->connect_provider(provider);
            ++it;
            continue;
        }
        VLOG(VLogger::Warning, "Failed to initialize OIDC provider '{}'", Orrery::log_text(provider->name()));
        // The name is read from the provider, so the index entry goes before the delete; erase
        // returns the next position, which keeps the loop valid.
        m_index.remove(provider->name());
        it = m_providers.erase(it);
        delete provider;
    }
    m_sweep = new QTimer(this);
    m_sweep->setInterval(SweepIntervalMs);
    connect(m_sweep, &QTimer::timeout, this, &Extension::sweep);
    m_sweep->start();
    VLOG(VLogger::Notice, "{} initialized", name());
    return true;
}

// As it runs once per interval, a stale entry can outlast its limit by up to a minute.
void Extension::sweep()
{
    for (Provider* provider : m_providers)
        provider->expire_pending();
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    return !m_session || m_session->post_init(app);
}

void Extension::preFinalize(VornPHPX::IApplication* /*app*/)
{
    if (m_session)
        m_session->pre_finalize();
}

// Providers are finalized while session and user manager still exist, and deleted later from the
// event loop, so a provider's slot still on the call stack can return.
void Extension::finalize(VornPHPX::IApplication* app)
{
    for (Provider* provider : m_providers) {
        provider->finalize();
        provider->deleteLater();
    }
    // Emptied at once, so that lookups by name give null, a late sweep finds nothing and the
    // destructor does not delete the providers a second time.
    m_providers.clear();
    m_index.clear();
    if (m_session) {
        m_session->finalize();
        m_session.reset();
    }
    if (m_user_manager) {
        m_user_manager->finalize(app);
        m_user_manager.reset();
    }
    VLOG(VLogger::Notice, "{} finalized", name());
}

} // namespace OIDC
