#include "ox_jq_main.h"

#include "ox_jq_db.h"
#include "ox_jq_manager.h"

#include <iapplication.h>
#include <vdb.h>

#include <VLogger.h>

namespace JQ {

Extension::Extension() : ExtensionFrame("Orrery Job Queue", &Args::load, &Args::print)
{
    // The records travel in queued signals between the queues' threads and the main thread.
    qRegisterMetaType<QueueAttr>("JQ::QueueAttr");
    qRegisterMetaType<JobDef>("JQ::JobDef");
    qRegisterMetaType<Task>("JQ::Task");
    m_manager = std::make_unique<Manager>(m_args);
}

// The manager goes before the frame logs the end and before the directives it reads.
Extension::~Extension() = default;

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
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
    VLOG(VLogger::Notice, "{} initialized", name());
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
    VLOG(VLogger::Notice, "{} finalized", name());
}

} // namespace JQ
