#pragma once
// JSON-RPC messages parsed off the main thread: a batch of thousands of requests takes milliseconds
// to parse, and many connections sending such batches at once would hold the main thread for all
// of them back to back. A small pool of threads parses; each document comes back on the main thread
// in a later turn of its event loop, and none comes after the parser is gone. The pool also frees
// the batches once answered, which costs about as much. What a message holds, parsed or being
// parsed, is estimated here, for the bound on what all readers hold.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QObject>
#include <QString>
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
        // What the document holds (memory_of); 0 for one that did not parse.
        qint64 memory = 0;
        // From the pool, for one that did not parse: its text, for the log.
        QString text;
        // Parsed as an object or an array: a JSON-RPC message.
        bool valid() const
        {
            return error.error == QJsonParseError::NoError && (document.isObject() || document.isArray());
        }
    };
    using Done = std::function<void(Parsed)>;

    // A batch this large or larger (in UTF-8, as the parser reads it) is parsed on the pool; a
    // smaller one costs less than a batch's time slice and is parsed in place.
    static constexpr qsizetype POOL_BYTES = 64 * 1024;

    static Parsed parse(const QString& text);
    // Whether the message goes to the pool: a batch (its first character past blanks opens an
    // array) of POOL_BYTES or more.
    static bool for_pool(const QString& text);

    // What the parsed document of `text` holds, estimated from the text in one pass (a document
    // does not tell its size). Measured on Qt 6's JSON containers: an array or object that holds
    // anything costs about CONTAINER_BYTES, each of its values (and each member's key) SLOT_BYTES,
    // each string STRING_BYTES besides its characters, for which the text's length stands. It errs
    // high: 3 to 21 % above the measure for batches of calls and for shapes of many small
    // containers (which cost up to 58 times their text).
    static qint64 memory_of(const QString& text);
    static constexpr qint64 CONTAINER_BYTES = 144;
    static constexpr qint64 SLOT_BYTES = 28;
    static constexpr qint64 STRING_BYTES = 28;
    // What a message being parsed on the pool holds until its document comes back: the text
    // (UTF-16, 2 bytes a character), the UTF-8 copy the parser reads (1) and the document as it
    // grows, taken as a batch of calls' (about 10, measured). An estimate until the parse tells
    // memory_of.
    static qint64 parsing_memory(const QString& text) { return qint64(text.size()) * PARSING_BYTES_PER_CHARACTER; }
    static constexpr qint64 PARSING_BYTES_PER_CHARACTER = 13;

    explicit MessageParser(int threads = default_threads());
    // Parses not started are dropped and the running ones waited for; neither answers.
    ~MessageParser();
    MessageParser(const MessageParser&) = delete;
    MessageParser& operator=(const MessageParser&) = delete;

    // Called on the main thread; `done` runs there later, from the event loop, unless the parse
    // `id` is cancelled first.
    void parse_later(quint64 id, const QString& text, Done done);
    // Drops the parse `id`, and its text at once when it has not started (one under way goes on
    // and its document is dropped when done); its `done` is not called. False when no such parse
    // was waiting for its answer.
    bool cancel(quint64 id);
    // Frees a parsed batch of DISPOSE_SIZE requests or more on the pool, then calls `freed` on the
    // main thread, and answers true; a smaller one is freed at once (false, and `freed` is not
    // called). The caller holds no other reference to the batch.
    bool dispose(QJsonArray batch, std::function<void()> freed = {});
    static constexpr qsizetype DISPOSE_SIZE = 256;

    // One thread, or two where the machine has cores to spare beside the main thread.
    static int default_threads();

private:
    // A parse's text until the pool takes it up or the parse is cancelled.
    struct Pending {
        QMutex mutex;
        QString text;
    };

    // The parses whose answer is awaited, on the main thread.
    std::unordered_map<quint64, std::shared_ptr<Pending>> m_pending;
    QThreadPool m_pool;
    // Lives on the main thread; the answers are queued to it and go with it.
    QObject m_answers;
};

} // namespace Session
