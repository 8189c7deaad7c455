/*
 * Brings code tracing up and down in the order its parts need. initPlugin makes the catalogue
 * handler, then the trace folder and the schema, and only then starts the queue on that handler; a
 * failure of any of these but the folder ends the start. postInit connects the queue to its
 * sources, preFinalize ends that intake, and finalize takes the queue down before the handler
 * pointer is cleared, as the queue was built on it.
 */
#include "ox_ct_main.h"

#include "ox_ct_db_schema.h"
#include "ox_ct_session.h"

#include <ox_private_folder.h>
#include <vdb.h>

#include <VLogger.h>

#include <cerrno>
#include <cstring>

namespace CT {

Extension::Extension()
    : ExtensionFrame("Orrery Code Tracing", &Args::load, &Args::dump), m_queue(std::make_unique<Queue>(m_args))
{
}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
    VDb::Manager* manager = VDb::Manager::instance();
    m_handler = manager ? manager->create_handler(QStringLiteral("codetracing"), m_args.database_prefix) : nullptr;
    if (!m_handler) {
        VLOG(VLogger::Error, "Failed to create database handler");
        return false;
    }
    if (m_handler->type() == VDb::Type::Sqlite && !m_args.checkObsoleteDbPath(m_handler->get_db_name()))
        return false;
    // The dumps hold request bodies and variables: a folder made for them is owner-only. One that
    // cannot be made only fails each dump (the error names it).
    if (!m_args.path.isEmpty() && !Orrery::make_private_folder(m_args.path))
        VLOG(VLogger::Warning, "Failed to create the Code Trace folder '{}': {}", m_args.path, std::strerror(errno));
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
    // The reader starts last, once the queue's postInit has set the intake limits and connected
    // the signals.
    if (Session* session = m_queue->session())
        session->startReader();
    return true;
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    m_queue->preShutdown(app);
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    m_queue->finalize(app);
    m_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalised", name());
}

} // namespace CT
