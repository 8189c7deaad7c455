#include "ox_sess_message_parser.h"

#include <QThread>

#include <algorithm>

namespace Session {

MessageParser::Parsed MessageParser::parse(const QString& text)
{
    Parsed parsed;
    parsed.document = QJsonDocument::fromJson(text.toUtf8(), &parsed.error);
    return parsed;
}

bool MessageParser::for_pool(const QString& text)
{
    if (text.size() < POOL_BYTES)
        return false;
    for (const QChar c : text) {
        if (c == QLatin1Char('['))
            return true;
        // The blanks JSON allows before a value.
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            return false;
    }
    return false;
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

void MessageParser::parse_later(const QString& text, Done done)
{
    // The text is shared, not copied: the main thread does not change it.
    m_pool.start([this, text, done = std::move(done)]() mutable {
        Parsed parsed = parse(text);
        QMetaObject::invokeMethod(
            &m_answers, [done = std::move(done), parsed = std::move(parsed)]() mutable { done(std::move(parsed)); },
            Qt::QueuedConnection);
    });
}

void MessageParser::dispose(QJsonArray batch)
{
    // A small one costs less than the hand-over.
    if (batch.size() < DISPOSE_SIZE)
        return;
    m_pool.start([batch = std::move(batch)]() mutable { batch = QJsonArray(); });
}

} // namespace Session
