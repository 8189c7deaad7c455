#include "ox_rate_warning.h"

#include "ox_log_text.h"
#include "ox_utils.h"

#include <VUtils.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace Orrery {

namespace {

using Clock = std::chrono::steady_clock;

// One thread for all the warnings alive: it tells the counts whose interval has passed when nothing
// else comes to tell them. It runs while one warning lives.
class Ticker
{
public:
    static Ticker& instance()
    {
        // Never destroyed: warnings that live in statics may go after it would have.
        static Ticker* ticker = new Ticker();
        return *ticker;
    }

    void add(RateWarning* warning, std::int64_t interval_ms)
    {
        std::lock_guard lock(m_mutex);
        m_warnings.insert(warning);
        m_tick_ms = std::clamp<std::int64_t>(std::min(m_tick_ms, interval_ms / 2), 10, 1000);
        if (!m_thread.joinable())
            m_thread = std::thread([this, run_of = m_run] { run(run_of); });
        m_wake.notify_all();
    }

    void remove(RateWarning* warning)
    {
        std::thread done;
        {
            std::lock_guard lock(m_mutex);
            m_warnings.erase(warning);
            if (!m_warnings.empty() || std::this_thread::get_id() == m_thread.get_id())
                return;
            // Ends this thread's run only: a warning made meanwhile starts a run of its own, so the
            // join below never waits for that one's end.
            ++m_run;
            m_tick_ms = 1000;
            done = std::move(m_thread);
        }
        m_wake.notify_all();
        if (done.joinable())
            done.join();
    }

private:
    void run(std::uint64_t run_of)
    {
        std::unique_lock lock(m_mutex);
        while (m_run == run_of) {
            m_wake.wait_for(lock, std::chrono::milliseconds(m_tick_ms));
            if (m_run != run_of)
                break;
            // Told under the lock: a warning cannot go while its counts are told.
            for (RateWarning* warning : m_warnings)
                warning->tell_due();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<RateWarning*> m_warnings;
    std::int64_t m_tick_ms = 1000;
    std::uint64_t m_run = 0;
    std::thread m_thread;
};

} // namespace

struct RateWarning::State {
    struct Key {
        QString key;
        Clock::time_point told;
        std::int64_t untold = 0;
    };
    // Most recently used first: when the table is full, the last one leaves it.
    using Keys = std::list<Key>;

    std::string what;
    Clock::duration interval;
    int level;
    mutable std::mutex mutex;
    Keys keys;
    std::unordered_map<QString, Keys::iterator> index;
    std::int64_t suppressed = 0;

    void tell(const QString& key, std::int64_t count) const
    {
        // A key is a kind or an address, not free text: escaped, but its quotes left as they are.
        const QByteArray utf8 = key.toUtf8();
        const std::string shown = VUtils::log_escape(std::string_view(utf8.constData(), std::size_t(utf8.size())));
        if (key.isEmpty())
            VLOG(level, "{}: {} more since the last warning", what, grouped(count));
        else if (what.empty())
            VLOG(level, "{}: {} more since the last warning", shown, grouped(count));
        else
            VLOG(level, "{} from {}: {} more since the last warning", what, shown, grouped(count));
    }

    Keys::iterator erase(Keys::iterator it)
    {
        index.erase(it->key);
        return keys.erase(it);
    }
};

RateWarning::RateWarning(std::string what, std::int64_t interval_ms, int level) : m_state(std::make_unique<State>())
{
    m_state->what = std::move(what);
    m_state->interval = std::chrono::milliseconds(std::max<std::int64_t>(1, interval_ms));
    m_state->level = level;
    Ticker::instance().add(this, interval_ms);
}

RateWarning::~RateWarning()
{
    Ticker::instance().remove(this);
    flush();
}

bool RateWarning::warn(QAnyStringView key_view)
{
    State& s = *m_state;
    const auto now = Clock::now();
    std::lock_guard lock(s.mutex);
    QString key = key_view.toString();
    const auto found = s.index.find(key);
    if (found == s.index.end()) {
        // A full table lets its least recently used key go, with that key's own count: a flood of
        // new keys cannot hide an older one in a count without a name.
        if (qsizetype(s.keys.size()) >= MAX_KEYS) {
            const auto last = std::prev(s.keys.end());
            if (last->untold > 0)
                s.tell(last->key, last->untold);
            s.erase(last);
        }
        s.keys.push_front(State::Key{key, now, 0});
        s.index.emplace(std::move(key), s.keys.begin());
        return true;
    }
    s.keys.splice(s.keys.begin(), s.keys, found->second);
    State::Key& k = *found->second;
    if (now - k.told < s.interval) {
        ++k.untold;
        ++s.suppressed;
        return false;
    }
    if (k.untold > 0)
        s.tell(k.key, std::exchange(k.untold, 0));
    k.told = now;
    return true;
}

void RateWarning::tell_due()
{
    State& s = *m_state;
    const auto now = Clock::now();
    std::lock_guard lock(s.mutex);
    for (auto it = s.keys.begin(); it != s.keys.end();) {
        State::Key& k = *it;
        if (now - k.told < s.interval) {
            ++it;
        } else if (k.untold > 0) {
            // The count stands for this interval's warning: the next one is counted into the next.
            s.tell(k.key, std::exchange(k.untold, 0));
            k.told = now;
            ++it;
        } else {
            it = s.erase(it);
        }
    }
}

void RateWarning::flush()
{
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    for (State::Key& k : s.keys)
        if (k.untold > 0)
            s.tell(k.key, std::exchange(k.untold, 0));
}

std::int64_t RateWarning::suppressed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->suppressed;
}

} // namespace Orrery
