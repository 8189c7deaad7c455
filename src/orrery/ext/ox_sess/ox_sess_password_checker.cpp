/*
 * Runs each password check as a task on its own thread pool and posts the verdict to an object on
 * the main thread, whose event loop then runs the caller's callback. The tasks use members of the
 * checker, so the destructor waits for those still running.
 */
#include "ox_sess_password_checker.h"

#include <vcrypto.h>

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <string_view>

namespace Session {

int PasswordChecker::default_threads()
{
    return std::clamp(QThread::idealThreadCount() - 1, 1, 2);
}

bool PasswordChecker::verify_password(const QByteArray& stored, const QByteArray& candidate)
{
    return VCrypto::verify_password(std::string_view(stored.constData(), size_t(stored.size())),
                                    std::string_view(candidate.constData(), size_t(candidate.size())));
}

PasswordChecker::PasswordChecker(int threads, Verify verify) : m_verify(std::move(verify))
{
    m_pool.setMaxThreadCount(std::max(1, threads));
    // Logins come in bursts; a thread kept for a while spares starting one per login.
    m_pool.setExpiryTimeout(60000);
}

PasswordChecker::~PasswordChecker()
{
    // Clearing first matters: waiting alone would work through the whole queue.
    m_pool.clear();
    m_pool.waitForDone();
}

void PasswordChecker::check(const QByteArray& stored, const QByteArray& candidate, Done done)
{
    m_pool.start([this, stored, candidate, done = std::move(done)]() mutable {
        const bool verified = m_verify(stored, candidate);
        QMetaObject::invokeMethod(
            &m_answers, [done = std::move(done), verified] { done(verified); }, Qt::QueuedConnection);
    });
}

void PasswordChecker::deliver()
{
    // Once the pool is idle the verdicts are already queued, so sending the posted calls runs them
    // all.
    m_pool.waitForDone();
    QCoreApplication::sendPostedEvents(&m_answers, QEvent::MetaCall);
}

} // namespace Session
