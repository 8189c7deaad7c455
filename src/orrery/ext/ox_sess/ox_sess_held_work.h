#pragma once
// What one API connection sent that waits its turn, in the order it is answered: whole messages
// (parsed, or still being parsed on the pool) in the order they came, then, once a batch comes to
// the front, its requests one by one and its array of replies. A message parsed on the pool keeps
// its place: nothing behind it runs before it. What waits is bounded while a login is pending (and
// in bytes behind a batch answered in slices), and what it holds in memory is counted here for the
// bound on all readers. The session manager runs it (dispatch, slices, logins); this type holds the
// order and the memory, and nothing of the dispatch.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <deque>
#include <vector>

namespace Session {

class HeldWork
{
public:
    struct Message {
        // A null document stands for one that did not parse.
        QJsonDocument document;
        // The number of its parse on the pool while it is being parsed there, else 0.
        quint64 parsing = 0;
        // What it holds (RpcWire::MessageCost): its text and parse until parsed, then the document.
        qint64 memory = 0;
    };

    // A batch answered: its requests (freed by the caller, on the pool when large), its replies as
    // compact JSON ("[]" when none), and what it held.
    struct Answered {
        QJsonArray batch;
        QByteArray replies;
        qint64 memory = 0;
    };

    // What the connection's pass does next.
    enum class Step {
        Idle,      // nothing waits
        Parsing,   // the front message is still on the pool: the pass stops until it comes back
        Message,   // take_message()
        Request,   // take_request() from the batch under way
        BatchDone, // finish_batch()
    };

    // Bounds of what one connection may send while its login is pending.
    static constexpr qsizetype MAX_MESSAGES = 64;
    static constexpr qsizetype MAX_BYTES = 10 * 1024 * 1024;

    // Nothing waits and no pass is posted: a message may be answered at once.
    bool idle() const { return !m_in_batch && m_messages.empty() && !m_pass_posted; }
    // Something waits (messages or a batch), whatever the passes.
    bool waiting() const { return m_in_batch || !m_messages.empty(); }
    // A later pass is posted (a batch's next slice, or a parse awaited) and no login holds it: the
    // connection's further messages wait their turn, bounded only in bytes (the transport hands over
    // no more than one read's messages before it waits for the pass).
    bool behind_slices(bool login_pending) const { return m_pass_posted && !login_pending; }
    // Whether a message of `bytes` that comes now passes the bounds of what waits.
    bool past_bounds(qsizetype bytes, bool login_pending) const;

    // A message of `bytes` of text takes its place at the end.
    void add(Message message, qsizetype bytes);
    // The parse `parse` came back: its message holds `document` and `memory` from now on. False when
    // no such message waits (it was dropped meanwhile).
    bool parsed(quint64 parse, const QJsonDocument& document, qint64 memory);
    // The parses of the messages that wait, for cancelling them.
    std::vector<quint64> parses() const;

    Step next() const;
    // The front message (Step::Message). An object's memory leaves with it; an array's stays as the
    // batch's until it is answered: start it with start_batch.
    Message take_message();
    void start_batch(QJsonArray batch, qint64 memory);
    // The batch's next request (Step::Request), by index: taking each off the front would shift
    // the rest every time.
    QJsonValue take_request();
    // The batch's replies so far, as compact JSON ("[" and the replies with their commas).
    QByteArray& replies() { return m_replies; }
    // The batch is answered (Step::BatchDone): what it was and held, its memory no longer counted.
    Answered finish_batch();
    // Nothing waits (Step::Idle): the bounds start again from nothing.
    void settle();

    // The connection's later pass: posted, and whether it waits for a parse rather than a slice.
    bool pass_posted() const { return m_pass_posted; }
    void post_pass(bool for_parse);
    // The posted pass runs now; false when none was posted.
    bool run_posted_pass();
    // The parse that the pass waits for came back: true when the pass waited for it (it goes on now).
    bool take_parse_wait();

    // Whether the overflow of the bounds was told for this login yet; true the first time.
    bool tell_overflow();

    // What the messages and the batch hold.
    qint64 memory() const { return m_memory; }
    qsizetype bytes() const { return m_bytes; }
    qsizetype size() const { return qsizetype(m_messages.size()); }

private:
    std::deque<Message> m_messages;
    qsizetype m_bytes = 0;
    // What the messages and the batch hold, and of that the batch's.
    qint64 m_memory = 0;
    qint64 m_batch_memory = 0;
    bool m_in_batch = false;
    QJsonArray m_batch;
    qsizetype m_batch_next = 0;
    QByteArray m_replies;
    bool m_pass_posted = false;
    bool m_parse_waiting = false;
    bool m_overflow_told = false;
};

} // namespace Session
