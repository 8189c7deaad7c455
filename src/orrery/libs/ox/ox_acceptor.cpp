#include "ox_acceptor.h"

#include <QSocketNotifier>
#include <QTimer>

#include <VLogger.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace VornPHPX {

namespace {

// Connections taken per wake-up, so that one busy listener cannot starve the event loop.
constexpr int ACCEPT_BATCH = 64;

// Failures that concern only the one connection that went away while queued: take the next.
bool connection_failed(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

Acceptor::Acceptor(qintptr listening, const QString& name, QObject* parent)
    : QObject(parent),
      m_listening(listening),
      m_name(name),
      m_notifier(new QSocketNotifier(listening, QSocketNotifier::Read, this)),
      m_retry(new QTimer(this))
{
    m_notifier->setEnabled(false);
    connect(m_notifier, &QSocketNotifier::activated, this, &Acceptor::accept_pending);
    m_retry->setSingleShot(true);
    m_retry->setInterval(RETRY_MS);
    connect(m_retry, &QTimer::timeout, this, &Acceptor::update_notifier);
}

Acceptor::~Acceptor()
{
    m_notifier->setEnabled(false);
}

void Acceptor::set_accepting(bool on)
{
    m_accepting = on;
    update_notifier();
}

void Acceptor::follow_memory_limit()
{
    if (!m_memory_input)
        m_memory_input = std::make_unique<Orrery::MemoryLimit::Input>([this](bool) { update_notifier(); });
    update_notifier();
}

void Acceptor::update_notifier()
{
    const bool held = m_memory_input && Orrery::MemoryLimit::Input::stopped();
    m_notifier->setEnabled(m_accepting && !held && !m_retry->isActive());
}

void Acceptor::accept_pending()
{
    for (int i = 0; i < ACCEPT_BATCH && m_notifier->isEnabled(); ++i) {
        const int descriptor = ::accept4(int(m_listening), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            if (m_failing) {
                m_failing = false;
                VLOG(VLogger::Notice, "{} accepts connections again", m_name);
            }
            emit accepted(descriptor);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (connection_failed(error))
            continue;
        // Out of descriptors or memory: nothing changes until something is closed. Waiting keeps the
        // loop from spinning on the listener, which stays readable all the while.
        if (!m_failing) {
            m_failing = true;
            VLOG(VLogger::Warning, "{} cannot accept connections: {}; trying again every {} ms", m_name,
                 std::strerror(error), RETRY_MS);
        }
        m_notifier->setEnabled(false);
        m_retry->start();
        return;
    }
}

} // namespace VornPHPX
