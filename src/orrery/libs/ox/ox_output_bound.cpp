#include "ox_output_bound.h"

#include "ox_burst_trim.h"
#include "ox_memory_limit.h"
#include "ox_rate_warning.h"
#include "vconfigfile.h"
#include "vexception.h"

#include <VLogger.h>
#include <fmt/format.h>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

namespace VornPHPX {

namespace {

std::atomic<qint64> g_unsent{0};
Orrery::BurstTrim g_unsent_trim;

// The transports' bounds and the connections' readers, all on the main thread; never destroyed, so
// that a holder that outlives the library's statics at the exit still finds them.
std::vector<const OutputBound*>& g_bounds = *new std::vector<const OutputBound*>;
std::vector<OutputBound::Reader*>& g_readers = *new std::vector<OutputBound::Reader*>;
// The readers by the connection object the session manager knows them by.
std::unordered_map<const QObject*, OutputBound::Reader*>& g_attached =
    *new std::unordered_map<const QObject*, OutputBound::Reader*>;
// What all readers hold: what waits for them, what their batches hold and their input; and of that
// what the readers that have not logged in hold.
qint64 g_readers_holding = 0;
qint64 g_anonymous_holding = 0;
// The let-go warning: the first of an interval, then its count at the interval's end. It lives with
// the transports' bounds, so that the last count is told at the stop.
Orrery::RateWarning* g_let_go = nullptr;

// The readers as holders at the daemon's hard memory limit, while a transport's bound exists.
class ReadersAtTheLimit final : public Orrery::MemoryLimit::Holders
{
public:
    qint64 largest() override { return OutputBound::Reader::largest_holding(); }
    qint64 let_go_largest(const std::string& why) override { return OutputBound::Reader::let_go_largest(why); }
};
ReadersAtTheLimit* g_at_the_limit = nullptr;

Orrery::RateWarning& let_go_warning()
{
    if (!g_let_go)
        g_let_go = new Orrery::RateWarning("Readers let go", OutputBound::WARNING_INTERVAL_MS);
    return *g_let_go;
}

} // namespace

OutputBound::Reader::Reader(std::function<void()> let_go, QString client)
    : m_let_go(std::move(let_go)), m_client(std::move(client)), m_index(g_readers.size())
{
    g_readers.push_back(this);
}

OutputBound::Reader::~Reader()
{
    release();
    if (const auto it = g_attached.find(m_connection); m_connection && it != g_attached.end() && it->second == this)
        g_attached.erase(it);
    // The last reader takes this one's place.
    g_readers.back()->m_index = m_index;
    g_readers[m_index] = g_readers.back();
    g_readers.pop_back();
}

qint64 OutputBound::Reader::total()
{
    return g_readers_holding;
}

qint64 OutputBound::Reader::anonymous_total()
{
    return g_anonymous_holding;
}

qint64 OutputBound::Reader::anonymous_max()
{
    return total_max() / ANONYMOUS_DIVISOR;
}

void OutputBound::Reader::account(qint64 change)
{
    g_readers_holding += change;
    if (!m_logged_in)
        g_anonymous_holding += change;
    m_unsent.set(holding());
}

void OutputBound::Reader::set_logged_in(bool logged_in)
{
    if (logged_in == m_logged_in)
        return;
    g_anonymous_holding += logged_in ? -holding() : holding();
    m_logged_in = logged_in;
}

void OutputBound::Reader::set_logged_in(const QObject* connection, bool logged_in)
{
    if (const auto it = g_attached.find(connection); it != g_attached.end())
        it->second->set_logged_in(logged_in);
}

bool OutputBound::Reader::set_input(qint64 bytes)
{
    if (m_released)
        return false;
    bytes = std::max<qint64>(0, bytes);
    // Every read tells it; most reads change nothing.
    if (bytes == m_input)
        return true;
    const qint64 more = bytes - m_input;
    if (more > 0 && !make_room(more)) {
        if (m_let_go)
            m_let_go();
        return false;
    }
    m_input = bytes;
    account(more);
    return true;
}

qint64 OutputBound::Reader::total_max()
{
    qint64 largest = qint64(DEFAULT_MIB) << 20;
    if (!g_bounds.empty()) {
        largest = 0;
        for (const OutputBound* bound : g_bounds)
            largest = std::max(largest, bound->max_bytes());
    }
    return TOTAL_FACTOR * largest;
}

void OutputBound::Reader::set_waiting(qint64 bytes)
{
    if (m_released)
        bytes = 0;
    const qint64 change = bytes - m_waiting;
    m_waiting = bytes;
    account(change);
}

void OutputBound::Reader::attach(const QObject* connection)
{
    m_connection = connection;
    if (connection)
        g_attached[connection] = this;
}

bool OutputBound::Reader::hold(const QObject* connection, qint64 bytes)
{
    const auto it = g_attached.find(connection);
    if (it == g_attached.end())
        return true;
    Reader& reader = *it->second;
    if (reader.m_released)
        return false;
    bytes = std::max<qint64>(0, bytes);
    const qint64 more = bytes - reader.m_held;
    if (more > 0 && !reader.make_room(more)) {
        // Its batches made it the one to go: unlike a message it is given, nobody else closes it.
        if (reader.m_let_go)
            reader.m_let_go();
        return false;
    }
    reader.m_held = bytes;
    reader.account(more);
    return true;
}

void OutputBound::Reader::queued(qint64 bytes)
{
    m_queued += bytes;
    if (m_next_reply) {
        m_next_reply = false;
        m_reply_end = m_queued;
    }
    if (m_next_apart) {
        m_next_apart = false;
        m_apart_end = m_queued;
        m_apart_size = bytes;
    }
}

qint64 OutputBound::Reader::apart_waiting() const
{
    if (m_apart_size == 0)
        return 0;
    const qint64 gone = m_queued - m_waiting;
    return std::clamp(m_apart_end - gone, qint64(0), std::min(m_apart_size, m_waiting));
}

int OutputBound::Reader::tick()
{
    const qint64 gone = m_queued - m_waiting;
    // Only bytes that left while more waited tell that the peer reads: with nothing waiting the
    // kernel takes what comes (a ping too) whether the peer reads or not.
    if (m_waiting == 0 || gone > m_gone_mark)
        m_quiet_ticks = 0;
    else
        ++m_quiet_ticks;
    m_gone_mark = std::max(m_gone_mark, gone);
    return m_quiet_ticks;
}

void OutputBound::Reader::release()
{
    set_waiting(0);
    const qint64 held = m_held + m_input;
    m_held = 0;
    m_input = 0;
    account(-held);
    m_released = true;
    m_next_apart = false;
    m_next_reply = false;
}

OutputBound::Verdict OutputBound::Reader::judge(OutputBound& bound, qint64 size, ISession::Delivery delivery)
{
    m_next_apart = false;
    m_next_reply = false;
    if (m_released)
        return Verdict::Close;
    const qint64 apart = apart_waiting();
    if (apart == 0)
        m_apart_size = 0;
    // What waits besides the message held apart: a reader that reads takes what follows it as it
    // would without it.
    const qint64 besides = m_waiting - apart;
    const qint64 max = bound.max_bytes();
    Verdict verdict = Verdict::Drop;
    if (delivery == ISession::Delivery::Reply) {
        verdict = besides < max ? Verdict::Send : Verdict::Close;
    } else if (besides + size <= max) {
        verdict = Verdict::Send;
    } else if (size > max && apart == 0 && besides <= IDLE_BYTES) {
        // One larger than the bound at a time, to a reader that has taken (nearly) everything.
        verdict = Verdict::Send;
        m_next_apart = true;
    }
    if (verdict == Verdict::Drop)
        ++bound.m_dropped;
    if (verdict != Verdict::Send) {
        bound.tell(verdict, besides, size, m_client);
        return verdict;
    }
    if (!make_room(size)) {
        m_next_apart = false;
        return Verdict::Close;
    }
    m_next_reply = delivery == ISession::Delivery::Reply;
    return Verdict::Send;
}

bool OutputBound::Reader::room_for(OutputBound& bound, qint64 bytes)
{
    if (m_released)
        return false;
    const qint64 waiting = m_waiting - apart_waiting() + bytes;
    if (waiting >= bound.max_bytes()) {
        bound.tell(Verdict::Close, waiting, 0, m_client);
        return false;
    }
    return make_room(bytes);
}

OutputBound::Reader* OutputBound::Reader::largest(bool anonymous)
{
    Reader* found = nullptr;
    for (Reader* reader : g_readers)
        if (!reader->m_released && reader->holding() > 0 && (!anonymous || !reader->m_logged_in) &&
            (!found || reader->holding() > found->holding()))
            found = reader;
    return found;
}

void OutputBound::Reader::tell_let_go(const std::string& why) const
{
    // The others of the interval are counted, and each is still told at info level.
    const bool warn = let_go_warning().warn();
    std::string holds;
    if (m_held > 0)
        holds += fmt::format(" and its batches hold {} bytes", m_held);
    if (m_input > 0)
        holds += fmt::format(" and its input read {} bytes", m_input);
    VLOG(warn ? VLogger::Warning : VLogger::Info, "{} let go: {} bytes wait for it{}, the most of any reader{}; closing it",
         m_client, m_waiting, holds, why);
}

qint64 OutputBound::Reader::largest_holding()
{
    const Reader* reader = largest(false);
    return reader ? reader->holding() : 0;
}

qint64 OutputBound::Reader::let_go_largest(const std::string& why)
{
    Reader* reader = largest(false);
    if (!reader)
        return 0;
    const qint64 held = reader->holding();
    reader->tell_let_go(", and " + why);
    reader->release();
    if (reader->m_let_go)
        reader->m_let_go();
    return held;
}

bool OutputBound::Reader::make_room(qint64 more)
{
    return (m_logged_in || make_room_within(more, true)) && make_room_within(more, false);
}

bool OutputBound::Reader::make_room_within(qint64 more, bool anonymous)
{
    const qint64 max = anonymous ? anonymous_max() : total_max();
    const qint64& holding_now = anonymous ? g_anonymous_holding : g_readers_holding;
    while (holding_now + more > max) {
        Reader* largest = Reader::largest(anonymous);
        // This reader goes only for bytes that it holds already: not for the message or the batch it
        // is given.
        if (!largest || (largest == this && holding() <= IDLE_BYTES))
            return true;
        largest->tell_let_go(fmt::format("{}, and {} together hold {} bytes with {} more to come (their bound is {} "
                                         "MiB)",
                                         anonymous ? " that has not logged in" : "",
                                         anonymous ? "such readers" : "all readers", holding_now, more, max >> 20));
        largest->release();
        if (largest == this)
            return false;
        if (largest->m_let_go)
            largest->m_let_go();
    }
    return true;
}

void OutputBound::Unsent::set(qint64 bytes)
{
    const qint64 change = bytes - m_bytes;
    if (change == 0)
        return;
    m_bytes = bytes;
    const qint64 total = g_unsent.fetch_add(change, std::memory_order_relaxed) + change;
    if (change > 0)
        g_unsent_trim.grew(total, BURST_BYTES);
    else
        g_unsent_trim.fell(total, CALM_BYTES);
}

void OutputBound::Settings::read(const ConfigFile& config, const QString& section)
{
    const QString key = section + QLatin1String(".max_unsent_size");
    max_bytes = qint64(config.int_value(key, int(max_bytes >> 20), MIN_MIB, MAX_MIB)) << 20;
}

void OutputBound::Settings::print(std::ostream& out, const QString& application, const QString& section) const
{
    out << fmt::format("{}.{}.max_unsent_size={}\n", application, section, max_bytes >> 20);
}

OutputBound::OutputBound(const Settings& settings, QString clients, qint64 interval_ms)
    : m_max_bytes(settings.max_bytes), m_clients(std::move(clients)), m_interval_ms(interval_ms)
{
    if (g_bounds.empty())
        g_at_the_limit = new ReadersAtTheLimit;
    g_bounds.push_back(this);
}

OutputBound::~OutputBound()
{
    tell_untold();
    g_bounds.erase(std::find(g_bounds.begin(), g_bounds.end(), this));
    if (g_bounds.empty()) {
        delete g_let_go;
        g_let_go = nullptr;
        delete g_at_the_limit;
        g_at_the_limit = nullptr;
    }
}

OutputBound::Verdict OutputBound::judge(qint64 unsent, qint64 size, ISession::Delivery delivery)
{
    if (delivery == ISession::Delivery::Reply) {
        // A reply goes out behind whatever waits, up to the bound; at it the reader has stopped
        // reading what it asked for, and nothing but closing it keeps the reply from being lost
        // unseen.
        return unsent < m_max_bytes ? Verdict::Send : Verdict::Close;
    }
    // The bound is on what waits: a notification larger than it still reaches a reader that has
    // taken (nearly) everything, else no reader would ever see it.
    if (unsent + size <= m_max_bytes || (size > m_max_bytes && unsent <= IDLE_BYTES))
        return Verdict::Send;
    ++m_dropped;
    return Verdict::Drop;
}

void OutputBound::tell(Verdict verdict, qint64 unsent, qint64 size, const QString& client)
{
    if (verdict == Verdict::Close) {
        VLOG(VLogger::Warning, "{} does not read its replies: {} bytes wait for it (the bound is {} MiB); closing it",
             client, unsent, m_max_bytes >> 20);
        return;
    }
    if (verdict != Verdict::Drop)
        return;
    ++m_untold;
    if (size > m_max_bytes)
        ++m_untold_too_large;
    m_last_client = client;
    m_last_unsent = unsent;
    if (!m_last_warning.isValid() || m_last_warning.elapsed() >= m_interval_ms) {
        warn();
        return;
    }
    // The drops of the rest of this interval are told at its end, whether more come or not.
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
            if (m_untold > 0)
                warn();
        });
    }
    if (!m_timer->isActive())
        m_timer->start(int(std::max<qint64>(0, m_interval_ms - m_last_warning.elapsed())));
}

void OutputBound::tell_untold()
{
    if (m_timer)
        m_timer->stop();
    if (m_untold > 0)
        warn();
}

void OutputBound::warn()
{
    // The count is the transport's: the reader named is only the last one a drop was for.
    const std::string too_large =
        m_untold_too_large > 0 ? fmt::format(", {} of them larger than the bound by themselves", m_untold_too_large)
                               : std::string();
    VLOG(VLogger::Warning,
         "{} that do not read: {} notifications dropped since the last warning (the bound is {} MiB{}); the last "
         "for {}, {} bytes wait for it",
         m_clients, m_untold, m_max_bytes >> 20, too_large, m_last_client, m_last_unsent);
    m_last_warning.start();
    m_untold = 0;
    m_untold_too_large = 0;
}

} // namespace VornPHPX
