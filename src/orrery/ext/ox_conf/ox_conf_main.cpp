/*
 * Builds the configuration extension in stages and takes it down again in the opposite direction.
 * initPlugin() goes from database handler to schema, store and service and gives up at the first
 * failure; postInit() then opens the `conf` namespace and offers the service to nodes.
 * preFinalize() withdraws both from callers before finalize() destroys the service and releases
 * the store.
 */
#include "ox_conf_main.h"

#include "ox_conf_db.h"
#include "ox_conf_store.h"

#include <iapplication.h>
#include <vdb.h>

#include <VLogger.h>

namespace Conf {

Extension::Extension() : ExtensionFrame("Orrery Config", &Args::load, &Args::print_config) {}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    VDb::Manager* manager = VDb::Manager::instance();
    m_handler = manager ? manager->create_handler(QStringLiteral("conf"), m_args.database_prefix) : nullptr;
    if (!m_handler) {
        VLOG(VLogger::Error, "Failed to create database handler");
        return false;
    }
    // Only SQLite keeps its database in a file of its own that the obsolete path could name, so
    // other types skip the check.
    if (m_handler->type() == VDb::Type::Sqlite && !m_args.check_obsolete_database_path(m_handler->get_db_name()))
        return false;
    if (!DbSchema::upgrade(m_handler))
        return false;

    m_store = std::make_shared<ConfigImpl>(m_handler);
    if (!m_store->load())
        return false;
    app->registerInterface("IConfig", m_store.get());

    m_rpc = std::make_unique<rpc::Config>(m_store.get());
    if (!m_rpc->init())
        return false;

    connect(app, &VornPHPX::IApplication::ready, this, [this] {
        // The connection lasts as long as the extension, but finalize() resets the store, hence
        // the test.
        if (m_store)
            m_store->started();
    });
    // Writes from the node link's worker reach the service queued, on this thread.
    connect(m_store.get(), &VornPHPX::IConfig::changed, this, [this](VornPHPX::IConfig::ConfID_t) {
        if (m_rpc)
            m_rpc->confChanged();
    });

    VLOG(VLogger::Notice, "{} initialised", name());
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    m_session = std::make_unique<Session>(&m_args, m_store);
    if (!m_session->init(app))
        return false;
    if (m_rpc && !m_rpc->registerService(app))
        return false;
    VLOG(VLogger::Info, "{} post-initialized", name());
    return true;
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    if (m_rpc)
        m_rpc->unregisterService();
    if (m_session) {
        m_session->preFinalize(app);
        m_session.reset();
    }
    VLOG(VLogger::Info, "{} pre-finalized", name());
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    // The service holds a bare pointer to the store and so has to go first.
    if (m_rpc) {
        m_rpc->finalize();
        m_rpc.reset();
    }
    if (m_store) {
        app->unregisterInterface("IConfig", m_store.get());
        m_store.reset();
    }
    // The handler came from the database manager and is only forgotten here, not deleted.
    m_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalized", name());
}

} // namespace Conf
