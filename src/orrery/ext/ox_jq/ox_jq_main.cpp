#include "ox_jq_main.h"

#include "ox_jq_db.h"
#include "ox_jq_manager.h"

#include <iapplication.h>
#include <ox_version.h>
#include <vdb.h>

#include <VLogger.h>

namespace JQ {

namespace {

const char* const k_display_name = "Orrery Job Queue";

} // namespace

Extension::Extension()
{
    // The records travel in queued signals between the queues' threads and the main thread.
    qRegisterMetaType<QueueAttr>("JQ::QueueAttr");
    qRegisterMetaType<JobDef>("JQ::JobDef");
    qRegisterMetaType<Task>("JQ::Task");
    m_manager = new Manager(m_args);
    VLOG(VLogger::Notice, "{} extension created", k_display_name);
}

Extension::~Extension()
{
    Manager* manager = m_manager;
    m_manager = nullptr;
    delete manager;
    VLOG(VLogger::Notice, "{} extension destroyed", k_display_name);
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
    m_args.print(out);
}

bool Extension::parseArgs(int /*argc*/, char** /*argv*/, VornPHPX::IAppConfig* config)
{
    return m_args.load(config);
}

bool Extension::init(VornPHPX::IApplication* app)
{
    if (!VornPHPX::accepts_api_version(*app))
        return false;
    VDb::Manager* databases = VDb::Manager::instance();
    m_db_handler = databases ? databases->create_handler(QStringLiteral("jobqueue"), m_args.database_prefix) : nullptr;
    if (!m_db_handler) {
        VLOG(VLogger::Error, "Failed to create database handler");
        return false;
    }
    if (m_db_handler->type() == VDb::Type::Sqlite && !m_args.check_obsolete_db_path(m_db_handler->get_db_name()))
        return false;
    if (!Db::init_schema(m_db_handler))
        return false;
    if (!m_manager->init(app, m_db_handler))
        return false;
    VLOG(VLogger::Notice, "{} initialized", k_display_name);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    return m_manager->post_init(app);
}

void Extension::preFinalize(VornPHPX::IApplication* /*app*/)
{
    m_manager->pre_finalize();
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    m_manager->finalize(app);
    m_db_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalized", k_display_name);
}

} // namespace JQ
