#pragma once
// JSON-RPC messages parsed off the main thread: a batch of thousands of requests takes milliseconds
// to parse, and many connections sending such batches at once would hold the main thread for all
// of them back to back. A small pool of threads parses; each document comes back on the main thread
// in a later turn of its event loop, and none comes after the parser is gone. The pool also frees
// the batches once answered, which costs about as much. What a message holds, parsed or being
// parsed, is costed before the parse (RpcWire::MessageCost).

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QObject>
#include <QByteArray>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <unordered_map>

namespace Session {

class MessageParser
{
public:
    struct Parsed {
        QJsonDocument document;
        QJsonParseError error{};
        // From the pool, for one that did not parse: its bytes, for the log.
        QByteArray bytes;
        // Parsed as an object or an array: a JSON-RPC message.
        bool valid() const
        {
            return error.error == QJsonParseError::NoError && (document.isObject() || document.isArray());
        }
    };
    using Done = std::function<void(Parsed)>;

    // A message whose parse takes this much or more (RpcWire::MessageCost::held_bytes, about a
    // millisecond of parsing) is parsed on the pool, whatever its shape; a smaller one costs less
    // than the hand-over and is parsed in place.
    static constexpr qint64 POOL_COST = 256 * 1024;

    // Parses the UTF-8 bytes as they came: Qt's parser reads them in place.
    static Parsed parse(const QByteArray& utf8);

    explicit MessageParser(int threads = default_threads());
    // Parses not started are dropped and the running ones waited for; neither answers.
    ~MessageParser();
    MessageParser(const MessageParser&) = delete;
    MessageParser& operator=(const MessageParser&) = delete;

    // Called on the main thread; `done` runs there later, from the event loop, unless the parse
    // `id` is cancelled first. `held` is what the message holds until its document is handed over
    // (its bytes and the parse): counted in the process's tally of what waits for
    // readers for as long as the pool holds it, so that the memory of a burst goes back to the
    // system after the last of it is freed, also where its connection went mid-parse.
    void parse_later(quint64 id, const QByteArray& utf8, qint64 held, Done done);
    // Drops the parse `id`, and its bytes at once when it has not started (one under way goes on
    // and its document is freed on the pool when done); its `done` is not called. False when no
    // such parse was waiting for its answer.
    bool cancel(quint64 id);
    // Frees a parsed batch of DISPOSE_SIZE requests or more on the pool, then calls `freed` on the
    // main thread, and answers true; a smaller one is freed at once (false, and `freed` is not
    // called). The caller holds no other reference to the batch.
    bool dispose(QJsonArray batch, std::function<void()> freed = {});
    static constexpr qsizetype DISPOSE_SIZE = 256;

    // One thread, or two where the machine has cores to spare beside the main thread.
    static int default_threads();

private:
    // A parse's bytes until the pool takes them up or the parse is cancelled.
    struct Pending {
        QMutex mutex;
        QByteArray bytes;
        bool cancelled = false;
    };

    // The parses whose answer is awaited, on the main thread.
    std::unordered_map<quint64, std::shared_ptr<Pending>> m_pending;
    QThreadPool m_pool;
    // Lives on the main thread; the answers are queued to it and go with it.
    QObject m_answers;
};

} // namespace Session
