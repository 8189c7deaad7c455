/*
 * Ties the plug-in's life cycle to one queue. The database handler is created and its schema
 * prepared before the queue is initialised on it, and a step that fails ends the start by
 * returning false.
 */
#include "ox_monitor_main.h"

#include "ox_monitor_db.h"
#include "ox_monitor_session.h"

#include <iapplication.h>
#include <vdb.h>

#include <VLogger.h>

namespace Monitor {

Extension::Extension()
    : ExtensionFrame("Orrery Monitoring Event Queue", &Args::load, &Args::print_config),
      m_queue(std::make_unique<Queue>(&m_args))
{
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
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
    VLOG(VLogger::Notice, "{} initialised", name());
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    if (!m_queue->postInit(app))
        return false;
    // The reader starts last, once the queue has joined its event sources and the session follows
    // stored events.
    if (Session* session = m_queue->session())
        session->start_reader();
    return true;
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    m_queue->preFinalize(app);
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    m_queue->finalise(app);
    // Dropped after the queue has finalised, because the queue's parts were initialised with this
    // handler.
    m_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalised", name());
}

} // namespace Monitor
