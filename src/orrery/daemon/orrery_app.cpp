/*
 * Runs the daemon's Qt application for one pass: it starts the database manager, drives the event
 * loop and holds the object that plug-ins talk to. App owns that object, an AppImpl, from init()
 * to finalize(), so impl() is null outside that span. exec() brackets the event loop with the
 * ready and terminating signals; slots of the first see isRunning() true, slots of the second see
 * it false. init() has to come before exec(), which uses the AppImpl without a null check.
 */
#include "orrery_app.h"

#include "orrery_args.h"
#include "orrery_db.h"

#include <ox_memory_limit.h>

#include <VLogger.h>

namespace Orrery {

namespace {

const void* addr(const QObject* o)
{
    return static_cast<const void*>(o);
}

} // namespace

AppImpl::AppImpl(Args* args) : m_args(args)
{
    // Queued, so that the caller's current work returns before the event loop ends.
    connect(this, &AppImpl::restart, this, &AppImpl::do_restart, Qt::QueuedConnection);
}

bool AppImpl::isInitOnly() const
{
    return m_args && m_args->initOnly();
}

std::string AppImpl::apiVersion() const
{
    return ORRERY_PLUGIN_API_VERSION;
}

void AppImpl::requestRestart()
{
    emit restart();
}

void AppImpl::do_restart()
{
    // The code ends the event loop and comes back as the result of App::exec(), so a requested
    // restart returns -1 where a plain quit returns 0.
    QCoreApplication::exit(-1);
}

bool AppImpl::registerInterface(const std::string& name, QObject* object)
{
    // The old entry goes first because emplace() leaves an existing key untouched. The registry
    // holds bare pointers and deletes none of the objects.
    if (const auto it = m_registry.find(name); it != m_registry.end()) {
        VLOG(VLogger::Info, "Unregistering previous interface '{}' implementation {}", name, addr(it->second));
        m_registry.erase(it);
    }
    m_registry.emplace(name, object);
    VLOG(VLogger::Info, "Registered interface '{}' implementation {}", name, addr(object));
    return true;
}

void AppImpl::unregisterInterface(const std::string& name, QObject* object)
{
    if (const auto it = m_registry.find(name); it != m_registry.end()) {
        m_registry.erase(it);
        VLOG(VLogger::Info, "Unregistered interface '{}' implementation {}", name, addr(object));
    } else {
        VLOG(VLogger::Info, "Unregistering interface '{}' implementation {} failed : interface not found", name,
             addr(object));
    }
}

QObject* AppImpl::getInterface(const std::string& name)
{
    const auto it = m_registry.find(name);
    return it == m_registry.end() ? nullptr : it->second;
}

App::App(int& argc, char** argv) : QCoreApplication(argc, argv)
{
    VLOG(VLogger::Info, "Orrery application created");
}

App::~App()
{
    VLOG(VLogger::Info, "Orrery application destroyed");
    m_impl.reset();
}

bool App::init(Args* args)
{
    m_args = args;
    m_impl = std::make_unique<AppImpl>(args);
    if (!db_init(args->configFile()))
        return false;
    m_memoryLimit = std::make_unique<MemoryLimit>(args->memoryLimit());
    VLOG(VLogger::Info, "Orrery application initialized");
    return true;
}

int App::exec()
{
    m_impl->setRunning(true);
    emit m_impl->ready();
    int result = 0;
    if (m_args && !m_args->initOnly()) {
        result = QCoreApplication::exec();
    } else {
        VLOG(VLogger::Notice, "Request to initialize the application and quit detected");
        QCoreApplication::quit();
    }
    // Before anything of the stop waits for a database: the bound holds from the signal on.
    beginStop();
    m_impl->setRunning(false);
    emit m_impl->terminating();
    return result;
}

void App::beginStop()
{
    db_begin_stop();
}

void App::finalize()
{
    // Takes down in the reverse of the order in which init() builds; resetting a pointer that
    // init() never filled does nothing.
    m_memoryLimit.reset();
    db_done();
    m_impl.reset();
    VLOG(VLogger::Info, "Orrery application finalized");
}

} // namespace Orrery
