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
    // A character takes at most three bytes in UTF-8 (a surrogate pair four, for two).
    if (text.size() * 3 < POOL_BYTES)
        return false;
    bool batch = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('[')) {
            batch = true;
            break;
        }
        // The blanks JSON allows before a value.
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            return false;
    }
    if (!batch || text.size() >= POOL_BYTES)
        return batch;
    qsizetype bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        bytes += u < 0x80 ? 1 : (u < 0x800 || c.isSurrogate()) ? 2 : 3;
        if (bytes >= POOL_BYTES)
            return true;
    }
    return false;
}

qint64 MessageParser::memory_of(const QString& text)
{
    qint64 containers = 0;
    qint64 slots_ = 0;
    qint64 strings = 0;
    bool in_string = false;
    bool escaped = false;
    char16_t last = 0; // the last character outside strings other than a blank
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (u == u'\\')
                escaped = true;
            else if (u == u'"')
                in_string = false;
            continue;
        }
        switch (u) {
        case u'"':
            in_string = true;
            ++strings;
            break;
        case u'[':
        case u'{':
            // Its first value; an empty one holds nothing of its own.
            ++containers;
            ++slots_;
            break;
        case u']':
        case u'}':
            if (last == u'[' || last == u'{') {
                --containers;
                --slots_;
            }
            break;
        case u',':
        case u':':
            ++slots_;
            break;
        case u' ':
        case u'\t':
        case u'\n':
        case u'\r':
            continue;
        default:
            break;
        }
        last = u;
    }
    return text.size() + containers * CONTAINER_BYTES + slots_ * SLOT_BYTES + strings * STRING_BYTES;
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

void MessageParser::parse_later(quint64 id, const QString& text, Done done)
{
    auto pending = std::make_shared<Pending>();
    // Shared, not copied: the main thread does not change it.
    pending->text = text;
    m_pending[id] = pending;
    m_pool.start([this, id, pending, done = std::move(done)]() mutable {
        QString taken;
        {
            const QMutexLocker lock(&pending->mutex);
            taken = std::move(pending->text);
        }
        if (taken.isNull())
            return;
        Parsed parsed = parse(taken);
        if (parsed.valid())
            parsed.memory = memory_of(taken);
        else
            parsed.text = std::move(taken);
        QMetaObject::invokeMethod(
            &m_answers,
            [this, id, done = std::move(done), parsed = std::move(parsed)]() mutable {
                // None when it was cancelled meanwhile.
                if (m_pending.erase(id) > 0)
                    done(std::move(parsed));
            },
            Qt::QueuedConnection);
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
        it->second->text = QString();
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
