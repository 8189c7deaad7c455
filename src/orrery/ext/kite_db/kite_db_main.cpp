/*
 * Brings the request history up in steps that build on one another and takes it down in reverse.
 * Init opens the database handler and schema, then starts cleanup, queue and session on that one
 * handler; the first step to fail ends the start. Later phases check each pointer, so they also
 * cope with parts that were never made.
 */
#include "kite_db_main.h"

#include "kite_db_schema.h"

#include <iapplication.h>
#include <vdb.h>

#include <VLogger.h>

namespace KiteDB {

Extension::Extension() : ExtensionFrame("Kite Historical Data", &Args::load, &Args::print_config) {}

bool Extension::initPlugin(VornPHPX::IApplication* app)
{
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
    m_cleanup = std::make_unique<Cleanup>(m_args);
    if (!m_cleanup->start(m_handler))
        return false;

    // Registered during init, so that the node link finds the ids in its postInit whatever the
    // load order.
    m_queue = std::make_unique<Queue>(m_args);
    if (!m_queue->init(app, m_handler))
        return false;

    m_session = std::make_unique<Session>(&m_args);
    // The callback keeps a bare pointer to the queue, so the session must be gone before the queue
    // is destroyed.
    m_session->set_dropped([queue = m_queue.get()] { return queue->dropped(); });
    if (!m_session->init(app, m_handler))
        return false;

    VLOG(VLogger::Notice, "{} initialised", name());
    return true;
}

bool Extension::postInit(VornPHPX::IApplication* app)
{
    if (m_session && !m_session->postInit(app))
        return false;
    if (m_session)
        m_session->start_reader();
    return m_queue ? m_queue->postInit(app) : true;
}

void Extension::preFinalize(VornPHPX::IApplication* app)
{
    // The queue lets go of its feed first, so no further requests are collected while the session
    // winds down.
    if (m_queue)
        m_queue->preFinalize(app);
    if (m_session)
        m_session->preFinalize(app);
}

void Extension::finalize(VornPHPX::IApplication* app)
{
    if (m_session) {
        m_session->finalize(app);
        m_session.reset();
    }
    if (m_queue) {
        // Stores what is still queued and writes back the next request id, so it needs the handler
        // still set up.
        m_queue->finalize(app);
        m_queue.reset();
    }
    if (m_cleanup) {
        m_cleanup->stop();
        m_cleanup.reset();
    }
    m_handler = nullptr;
    VLOG(VLogger::Notice, "{} finalised", name());
}

} // namespace KiteDB
