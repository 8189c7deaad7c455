#include "vdbretentionthread.h"

#include "vdbexception.h"
#include "vdbwriter.h"

#include <VLogger.h>

namespace VDb {

RetentionThread::RetentionThread(Handler* handler, const QString& what, Pass pass, Ended ended, QObject* parent)
    : QObject(parent), m_what(what), m_pass(std::move(pass)), m_ended(std::move(ended))
{
    // One pass per transaction, at once: a pass is already a batch of deletions.
    m_writer = std::make_unique<Writer>(handler, Writer::Options{what, 0, 1, 16, 10000});
}

RetentionThread::~RetentionThread()
{
    stop();
}

void RetentionThread::start(std::function<void()> committed, std::function<void()> rolled_back)
{
    Writer::Hooks hooks;
    hooks.committed = std::move(committed);
    hooks.rolled_back = std::move(rolled_back);
    m_writer->start(std::move(hooks));
}

void RetentionThread::stop()
{
    m_writer->stop();
    m_pending = 0;
}

bool RetentionThread::post()
{
    return post(true);
}

std::optional<bool> RetentionThread::run()
{
    m_last.reset();
    if (!post(false))
        return std::nullopt;
    // Delivers the outcomes of this pass and of those before it.
    m_writer->flush();
    return m_last;
}

bool RetentionThread::post(bool notify)
{
    const bool posted = m_writer->post(
        [this, notify](Connection& connection) -> Writer::Done {
            std::optional<Outcome> outcome;
            try {
                outcome = m_pass(connection);
            } catch (const Retryable&) {
                // Not the pass's own failure: the writer runs it again.
                throw;
            } catch (const std::exception& e) {
                VLOG(VLogger::Error, "Failed the {}: {}", m_what, e.what());
            }
            if (!outcome) {
                // A pass that caught a failure of the connection or the server goes again.
                if (connection->take_retryable())
                    throw Retryable("The pass met a failure of the connection or the server");
                // The writer answers it as failed, in its place among the other outcomes.
                connection->spoil_batch();
                return {};
            }
            return [this, notify, outcome = std::move(*outcome)] {
                if (outcome.committed)
                    outcome.committed();
                end(outcome.more, notify);
            };
        },
        // The pass failed, or its commit did (told by the writer).
        [this, notify](const QString&) { end(std::nullopt, notify); }, Writer::Lane::Essential);
    if (posted)
        ++m_pending;
    return posted;
}

void RetentionThread::log_failure(std::string_view what, const std::exception& e)
{
    if (dynamic_cast<const Retryable*>(&e))
        VLOG(VLogger::Warning, "{}: {}; the cleanup runs again", what, e.what());
    else
        VLOG(VLogger::Error, "{}: {}", what, e.what());
}

void RetentionThread::end(std::optional<bool> more, bool notify)
{
    m_pending = std::max(0, m_pending - 1);
    m_last = more;
    if (notify && m_ended)
        m_ended(more);
}

} // namespace VDb
