#pragma once
// JSON-RPC messages parsed off the main thread: a batch of thousands of requests takes milliseconds
// to parse, and many connections sending such batches at once would hold the main thread for all
// of them back to back. A small pool of threads parses; each document comes back on the main thread
// in a later turn of its event loop, and none comes after the parser is gone. The pool also frees
// the batches once answered, which costs about as much.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>

namespace Session {

class MessageParser
{
public:
    struct Parsed {
        QJsonDocument document;
        QJsonParseError error{};
        // Parsed as an object or an array: a JSON-RPC message.
        bool valid() const
        {
            return error.error == QJsonParseError::NoError && (document.isObject() || document.isArray());
        }
    };
    using Done = std::function<void(Parsed)>;

    // A batch this large or larger is parsed on the pool; a smaller one costs less than a batch's
    // time slice and is parsed in place.
    static constexpr qsizetype POOL_BYTES = 64 * 1024;

    static Parsed parse(const QString& text);
    // Whether the message goes to the pool: a batch (its first character past blanks opens an
    // array) of POOL_BYTES or more.
    static bool for_pool(const QString& text);

    explicit MessageParser(int threads = default_threads());
    // Parses not started are dropped and the running ones waited for; neither answers.
    ~MessageParser();
    MessageParser(const MessageParser&) = delete;
    MessageParser& operator=(const MessageParser&) = delete;

    // Called on the main thread; `done` runs there later, from the event loop.
    void parse_later(const QString& text, Done done);
    // Frees a parsed batch of DISPOSE_SIZE requests or more on the pool (a smaller one at once);
    // the caller holds no other reference to it.
    void dispose(QJsonArray batch);
    static constexpr qsizetype DISPOSE_SIZE = 256;

    // One thread, or two where the machine has cores to spare beside the main thread.
    static int default_threads();

private:
    QThreadPool m_pool;
    // Lives on the main thread; the answers are queued to it and go with it.
    QObject m_answers;
};

} // namespace Session
