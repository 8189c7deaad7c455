#include "ox_sess_message_parser.h"

#include <ox_output_bound.h>

#include <QThread>

#include <algorithm>

namespace Session {

MessageParser::Parsed MessageParser::parse(const QByteArray& utf8)
{
    Parsed parsed;
    parsed.document = QJsonDocument::fromJson(utf8, &parsed.error);
    return parsed;
}

int MessageParser::default_threads()
{
    return std::clamp(QThread::idealThreadCount() - 1, 1, 2);
}

MessageParser::MessageParser(int threads)
{
    m_pool.setMaxThreadCount(std::max(1, threads));
    // Batches come in bursts; a thread kept for a while spares starting one per batch.
    m_pool.setExpiryTimeout(60000);
}

MessageParser::~MessageParser()
{
    m_pool.clear();
    m_pool.waitForDone();
}

void MessageParser::parse_later(quint64 id, const QByteArray& utf8, qint64 held, Done done)
{
    auto pending = std::make_shared<Pending>();
    // Shared, not copied: the main thread does not change it.
    pending->bytes = utf8;
    m_pending[id] = pending;
    auto tally = std::make_shared<VornPHPX::OutputBound::Unsent>();
    tally->set(held);
    m_pool.start([this, id, pending, tally, done = std::move(done)]() mutable {
        QByteArray taken;
        {
            const QMutexLocker lock(&pending->mutex);
            taken = std::move(pending->bytes);
        }
        if (!taken.isNull()) {
            Parsed parsed = parse(taken);
            if (parsed.valid())
                taken = QByteArray();
            else
                parsed.bytes = std::move(taken);
            bool cancelled = false;
            {
                const QMutexLocker lock(&pending->mutex);
                cancelled = pending->cancelled;
            }
            // A parse whose connection went meanwhile is freed here, off the main thread.
            if (!cancelled)
                QMetaObject::invokeMethod(
                    &m_answers,
                    [this, id, done = std::move(done), parsed = std::move(parsed)]() mutable {
                        // None when it was cancelled meanwhile.
                        if (m_pending.erase(id) > 0)
                            done(std::move(parsed));
                    },
                    Qt::QueuedConnection);
        }
        // Handed over or freed: the connection's charge, if any, holds it from here.
        tally->set(0);
    });
}

bool MessageParser::cancel(quint64 id)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return false;
    {
        // Its memory goes now, not when the pool comes to it.
        const QMutexLocker lock(&it->second->mutex);
        it->second->bytes = QByteArray();
        it->second->cancelled = true;
    }
    m_pending.erase(it);
    return true;
}

bool MessageParser::dispose(QJsonArray batch, std::function<void()> freed)
{
    // A small one costs less than the hand-over.
    if (batch.size() < DISPOSE_SIZE)
        return false;
    m_pool.start([this, batch = std::move(batch), freed = std::move(freed)]() mutable {
        batch = QJsonArray();
        if (freed)
            QMetaObject::invokeMethod(&m_answers, std::move(freed), Qt::QueuedConnection);
    });
    return true;
}

} // namespace Session
