#include "ox_conf_main.h"

#include "ox_conf_db.h"
#include "ox_conf_rpc.h"
#include "ox_conf_session.h"
#include "ox_conf_store.h"

#include <iapplication.h>
#include <ox_version.h>
#include <vdb.h>

#include <VLogger.h>

namespace Conf {

namespace {

const char* const k_display_name = "Orrery Config";

} // namespace

Extension::Extension()
{
    VLOG(VLogger::Notice, "{} extension created", k_display_name);
}

Extension::~Extension()
{
    VLOG(VLogger::Notice, "{} extension destroyed", k_display_name);
    delete m_rpc;
    delete m_session;
    m_store.reset();
}

std::string Extension::apiVersion() const
{
    return ORRERY_PLUGIN_API_VERSION;
}

std::string Extension::name() const
{
    return k_display_name;
}

void Extension::printUsage(std::ostream& /*out*/) const {}

void Extension::printConfig(std::ostream& out) const
{
    m_args.print_config(out);
}

bool Extension::parseArgs(int /*argc*/, char** /*argv*/, VornPHPX::IAppConfig* config)
{
    return m_args.load(config);
}

bool Extension::init(VornPHPX::IApplication* app)
{
    if (!VornPHPX::accepts_api_version(*app))
        return false;

    VDb::Manager* manager = VDb::Manager::instance();
    m_handler = manager ? manager->create_handler(QStringLiteral("conf"), m_args.database_prefix) : nullptr;
    if (!m_handler) {
        VLOG(VLogger::Error, "Failed to create database handler");
        return false;
    }
    if (m_handler->type() == VDb::Type::Sqlite && !m_args.check_obsolete_database_path(m_handler->get_db_name()))
        return false;
    if (!DbSchema::upgrade(m_handler))
        return false;

    m_store = std::make_shared<ConfigImpl>(m_handler);
    if (!m_store->load())
        return false;
    app->registerInterface("IConfig", m_store.get());

    delete m_rpc;
    m_rpc = new rpc::Config(m_store.get());
    if (!m_rpc->init())
        return false;

    // Writes from the node link's worker reach the service queued, on this thread.
    connect(m_store.get(), &VornPHPX::IConfig::changed, this, [this](VornPHPX::IConfig::ConfID_t) {
        if (m_rpc)
            m_rpc->confChanged();
    });

    VLOG(VLogger::Notice, "{} initialised", k_display_name);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    delete m_session;
    m_session = new Session(&m_args, m_store);
    if (!m_session->init(app))
        return false;
    if (m_rpc && !m_rpc->registerService(app))
        return false;
    VLOG(VLogger::Info, "{} post-initialized", k_display_name);
    return true;
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    if (m_rpc)
        m_rpc->unregisterService();
    if (m_session) {
        m_session->preFinalize(app);
        delete m_session;
        m_session = nullptr;
    }
    VLOG(VLogger::Info, "{} pre-finalized", k_display_name);
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    if (m_rpc) {
        m_rpc->finalize();
        delete m_rpc;
        m_rpc = nullptr;
    }
    if (m_store) {
        app->unregisterInterface("IConfig", m_store.get());
        m_store.reset();
    }
    m_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalized", k_display_name);
}

} // namespace Conf
