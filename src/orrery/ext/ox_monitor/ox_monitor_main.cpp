#include "ox_monitor_main.h"

#include "ox_monitor_db.h"
#include "ox_monitor_queue.h"

#include <iapplication.h>
#include <ox_version.h>
#include <vdb.h>

#include <VLogger.h>

namespace Monitor {

namespace {

const char* const k_display_name = "Orrery Monitoring Event Queue";

} // namespace

Extension::Extension() : m_queue(std::make_unique<Queue>(&m_args))
{
    VLOG(VLogger::Notice, "{} extension created", k_display_name);
}

Extension::~Extension()
{
    m_queue.reset();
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
    m_handler = manager ? manager->create_handler(QStringLiteral("monitor"), m_args.database_prefix) : nullptr;
    if (!m_handler) {
        VLOG(VLogger::Error, "Failed to create database handler");
        return false;
    }
    if (m_handler->type() == VDb::Type::Sqlite && !m_args.check_obsolete_database_path(m_handler->get_db_name()))
        return false;
    if (!DbSchema::init(m_handler))
        return false;
    if (!m_queue->init(app, m_handler))
        return false;

    VLOG(VLogger::Notice, "{} initialised", k_display_name);
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    return m_queue->postInit(app);
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    m_queue->preFinalize(app);
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    m_queue->finalise(app);
    m_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalised", k_display_name);
}

} // namespace Monitor
