#include "ox_rate_warning.h"

#include "ox_log_text.h"
#include "ox_utils.h"

#include <VUtils.h>

#include <QHashFunctions>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The hash of a warning's tables: seeded by the warning, from the system's random source, so that
// nobody outside the process can choose keys that fall together (std::hash<QString> seeds every
// process alike).
struct KeyHash {
    std::size_t seed = 0;
    std::size_t operator()(const QString& key) const noexcept { return qHash(key, seed); }
};

// One interval's count past its lines, with the count of each key and the keys that have the most.
// Each key is counted exactly, by a 64-bit hash of it, while the interval's different keys fit
// RateWarning::COUNTED_KEYS; a key that first comes after them is in the total only, and is named
// only with a count known whole (its first piece of the interval, which a filter of the keys seen
// past the table tells, and what comes after it while it is named). Slots are allocated only for an
// interval that has such a count.
class Tally
{
public:
    explicit Tally(KeyHash hash) : m_hash(hash) {}

    void add(const QString& key, std::int64_t count)
    {
        m_total += count;
        if (m_slots.empty())
            m_slots.resize(SLOTS);
        // 0 marks a free slot.
        const std::uint64_t hash = std::max<std::uint64_t>(1, m_hash(key));
        for (std::size_t i = hash & (SLOTS - 1);; i = (i + 1) & (SLOTS - 1)) {
            Slot& slot = m_slots[i];
            if (slot.hash == 0 && m_keys < RateWarning::COUNTED_KEYS) {
                slot.hash = hash;
                ++m_keys;
            }
            if (slot.hash == hash) {
                slot.count += count;
                name(key, slot.count);
                return;
            }
            if (slot.hash == 0)
                break;
        }
        // Past the table.
        m_over = true;
        if (m_seen_past.empty())
            m_seen_past.assign(FILTER_BITS / 64, 0);
        bool seen = true;
        for (const std::uint64_t bit : {(hash >> 16) & (FILTER_BITS - 1), (hash >> 40) & (FILTER_BITS - 1)}) {
            seen = seen && (m_seen_past[bit / 64] >> (bit % 64) & 1);
            m_seen_past[bit / 64] |= std::uint64_t(1) << (bit % 64);
        }
        if (const auto named = find(key); named != m_most.end())
            named->second += count;
        else if (!seen)
            name(key, count);
    }

    bool empty() const { return m_total == 0; }
    std::int64_t total() const { return m_total; }

    std::string keys_text() const
    {
        const std::string count = grouped(m_keys);
        return m_over ? "more than " + count + " keys" : count + (m_keys == 1 ? " key" : " keys");
    }

    // The keys named, the most first.
    std::vector<std::pair<QString, std::int64_t>> most() const
    {
        std::vector<std::pair<QString, std::int64_t>> sorted = m_most;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return sorted;
    }

    void clear()
    {
        std::vector<Slot>().swap(m_slots);
        std::vector<std::uint64_t>().swap(m_seen_past);
        m_total = 0;
        m_keys = 0;
        m_over = false;
        m_most.clear();
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::int64_t count = 0;
    };
    // At most half full, a power of two.
    static constexpr std::size_t SLOTS = std::bit_ceil(std::size_t(2 * RateWarning::COUNTED_KEYS));
    static constexpr std::uint64_t FILTER_BITS = 1 << 16;

    std::vector<std::pair<QString, std::int64_t>>::iterator find(const QString& key)
    {
        return std::find_if(m_most.begin(), m_most.end(), [&](const auto& named) { return named.first == key; });
    }

    // `key` has `whole` in the interval: it takes the place of the one named with least when it has
    // more. Counts only grow, so the keys named are always those with the most.
    void name(const QString& key, std::int64_t whole)
    {
        if (const auto same = find(key); same != m_most.end()) {
            same->second = whole;
        } else if (int(m_most.size()) < RateWarning::NAMED_KEYS) {
            m_most.emplace_back(key, whole);
        } else {
            const auto least = std::min_element(m_most.begin(), m_most.end(),
                                                [](const auto& a, const auto& b) { return a.second < b.second; });
            if (whole > least->second)
                *least = {key, whole};
        }
    }

    KeyHash m_hash;
    std::vector<Slot> m_slots;
    std::vector<std::uint64_t> m_seen_past;
    std::int64_t m_total = 0;
    std::int64_t m_keys = 0;
    bool m_over = false;
    std::vector<std::pair<QString, std::int64_t>> m_most;
};

} // namespace

struct RateWarning::State {
    // Lowest first: how often the table has seen a key, then when it saw it last.
    using Rank = std::pair<std::int64_t, std::uint64_t>;
    struct Key {
        Clock::time_point told; // its interval's start: its line in full, or its last count line
        std::int64_t untold = 0;
        Rank rank;
        Rank placed; // its place in `ranks`, at most its rank: it moves only when a key must leave
    };
    using Keys = std::unordered_map<QString, Key, KeyHash>;
    using Entry = Keys::value_type;

    // Outside text names a key in the interval's count line: a short prefix.
    static constexpr std::size_t NAME_BYTES = 128;

    explicit State(KeyHash hash) : keys(0, hash), pooled(hash) {}

    std::string what;
    Clock::duration interval;
    int level;
    mutable std::mutex mutex;
    Keys keys;
    // The keys by rank: a full table lets the lowest go. A newcomer to a full table takes on the count
    // of the one it replaces, so that a key that keeps coming outranks the many that come and go
    // (Space-Saving): it leaves only when each other key has been seen as often.
    std::map<Rank, Entry*> ranks;
    std::uint64_t seen = 0;
    std::int64_t suppressed = 0;

    // This interval's lines, and its count past them with the keys that have the most in it.
    Clock::time_point interval_start;
    int lines = 0;
    Tally pooled;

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

    void tell_pooled()
    {
        if (pooled.empty())
            return;
        std::string names;
        for (const auto& [key, count] : pooled.most())
            names += (names.empty() ? "" : ", ") + quoted(key, NAME_BYTES) + " (" + grouped(count) + ")";
        if (what.empty())
            VLOG(level, "Warnings of {}: {} more since the last warning; most {}", pooled.keys_text(),
                 grouped(pooled.total()), names);
        else
            VLOG(level, "{}: {} more since the last warning, from {}; most from {}", what, grouped(pooled.total()),
                 pooled.keys_text(), names);
        pooled.clear();
    }

    // A new interval once the last one has passed: its count told, its lines all left.
    void roll(Clock::time_point now)
    {
        if (now - interval_start < interval)
            return;
        tell_pooled();
        interval_start = now;
        lines = 0;
    }

    // A key's count in a line of its own while the interval has lines left, else in its count.
    void tell_untold(Entry& entry)
    {
        if (entry.second.untold == 0)
            return;
        if (lines < MAX_LINES) {
            ++lines;
            tell(entry.first, entry.second.untold);
        } else {
            pooled.add(entry.first, entry.second.untold);
        }
        entry.second.untold = 0;
    }

    // Whether this one is told in full: while the interval has lines left. Else it is counted.
    bool in_full(Key& k)
    {
        if (lines < MAX_LINES) {
            ++lines;
            return true;
        }
        ++k.untold;
        ++suppressed;
        return false;
    }

    void touch(Entry& entry) { entry.second.rank = {entry.second.rank.first + 1, ++seen}; }

    // The key of the lowest rank. Ranks only grow: the first placed at its own rank is the lowest,
    // and one placed lower moves up to its rank first (once for all the times it was seen since).
    Entry& lowest()
    {
        for (;;) {
            const auto first = ranks.begin();
            Entry& entry = *first->second;
            if (entry.second.placed == entry.second.rank)
                return entry;
            ranks.erase(first);
            entry.second.placed = entry.second.rank;
            ranks.emplace(entry.second.placed, &entry);
        }
    }

    void erase(Entry& entry)
    {
        ranks.erase(entry.second.placed);
        keys.erase(keys.find(entry.first));
    }

    // The keys that have counts untold, the most first: they take the interval's lines left.
    std::vector<Entry*> untold_by_count(Clock::time_point now, bool due_only)
    {
        std::vector<Entry*> found;
        for (auto it = keys.begin(); it != keys.end();) {
            if (due_only && now - it->second.told < interval) {
                ++it;
            } else if (it->second.untold > 0) {
                found.push_back(&*it);
                ++it;
            } else if (due_only) {
                // Quiet for an interval: it leaves the table.
                ranks.erase(it->second.placed);
                it = keys.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Entry* a, const Entry* b) { return a->second.untold > b->second.untold; });
        return found;
    }
};

RateWarning::RateWarning(std::string what, std::int64_t interval_ms, int level)
    : m_state(std::make_unique<State>(KeyHash{std::size_t(QRandomGenerator::system()->generate64())}))
{
    m_state->what = std::move(what);
    m_state->interval = std::chrono::milliseconds(std::max<std::int64_t>(1, interval_ms));
    m_state->level = level;
    m_state->interval_start = Clock::now();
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
    s.roll(now);
    QString key = key_view.toString();
    const auto found = s.keys.find(key);
    if (found == s.keys.end()) {
        std::int64_t weight = 0;
        if (qsizetype(s.keys.size()) >= MAX_KEYS) {
            // The key seen least leaves with its own count (or in the interval's, past its lines).
            State::Entry& least = s.lowest();
            weight = least.second.rank.first;
            s.tell_untold(least);
            s.erase(least);
        }
        const State::Rank rank{weight + 1, ++s.seen};
        State::Entry& entry = *s.keys.emplace(std::move(key), State::Key{now, 0, rank, rank}).first;
        s.ranks.emplace(rank, &entry);
        return s.in_full(entry.second);
    }
    State::Entry& entry = *found;
    s.touch(entry);
    State::Key& k = entry.second;
    if (now - k.told < s.interval) {
        ++k.untold;
        ++s.suppressed;
        return false;
    }
    // Its interval has passed: its count first, then this one.
    s.tell_untold(entry);
    k.told = now;
    return s.in_full(k);
}

void RateWarning::tell_due()
{
    State& s = *m_state;
    const auto now = Clock::now();
    std::lock_guard lock(s.mutex);
    s.roll(now);
    for (State::Entry* entry : s.untold_by_count(now, true)) {
        // The count stands for this interval's warning: the next one is counted into the next.
        s.tell_untold(*entry);
        entry->second.told = now;
    }
}

void RateWarning::flush()
{
    State& s = *m_state;
    const auto now = Clock::now();
    std::lock_guard lock(s.mutex);
    s.roll(now);
    for (State::Entry* entry : s.untold_by_count(now, false))
        s.tell_untold(*entry);
    s.tell_pooled();
}

std::int64_t RateWarning::suppressed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->suppressed;
}

std::size_t RateWarning::key_hash(const QString& key) const
{
    return m_state->keys.hash_function()(key);
}

} // namespace Orrery
