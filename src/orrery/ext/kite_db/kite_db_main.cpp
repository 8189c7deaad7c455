#include "kite_db_main.h"

#include "kite_db_cleanup.h"
#include "kite_db_queue.h"
#include "kite_db_schema.h"
#include "kite_db_session.h"

#include <iapplication.h>
#include <ox_version.h>
#include <vdb.h>

#include <VLogger.h>

namespace KiteDB {

namespace {

const char* const k_display_name = "Kite Historical Data";

} // namespace

Extension::Extension()
{
    VLOG(VLogger::Notice, "{} extension created", k_display_name);
}

Extension::~Extension()
{
    VLOG(VLogger::Notice, "{} extension destroyed", k_display_name);
    delete m_session;
    delete m_cleanup;
    delete m_queue;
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
    m_handler = manager ? manager->create_handler(QStringLiteral("k_ite"), m_args.database_prefix) : nullptr;
    if (!m_handler) {
        VLOG(VLogger::Error, "Failed to create database handler");
        return false;
    }
    if (m_handler->type() == VDb::Type::Sqlite && !m_args.check_obsolete_database_path(m_handler->get_db_name()))
        return false;
    if (!Schema::create(m_handler))
        return false;

    // The first retention pass runs now; a failure stops the start.
    delete m_cleanup;
    m_cleanup = new Cleanup(m_args);
    if (!m_cleanup->start(m_handler))
        return false;

    // Registered during init, so that the node link finds the ids in its postInit whatever the
    // load order.
    delete m_queue;
    m_queue = new Queue(m_args);
    if (!m_queue->init(app, m_handler))
        return false;

    delete m_session;
    m_session = new Session(&m_args);
    if (!m_session->init(app, m_handler))
        return false;

    VLOG(VLogger::Notice, "{} initialised", k_display_name);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    if (m_session && !m_session->postInit(app))
        return false;
    return m_queue ? m_queue->postInit(app) : true;
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    if (m_queue)
        m_queue->preFinalize(app);
    if (m_session)
        m_session->preFinalize(app);
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    if (m_session) {
        m_session->finalize(app);
        delete m_session;
        m_session = nullptr;
    }
    if (m_queue) {
        m_queue->finalize(app);
        delete m_queue;
        m_queue = nullptr;
    }
    if (m_cleanup) {
        m_cleanup->stop();
        delete m_cleanup;
        m_cleanup = nullptr;
    }
    m_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalised", k_display_name);
}

} // namespace KiteDB
