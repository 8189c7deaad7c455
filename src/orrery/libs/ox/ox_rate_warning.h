#pragma once
// A warning that a peer can repeat (one per message, login, frame or record) told once per interval:
// the first of each key (the kind, and the peer where that helps an operator) is told in full by its
// caller, the others are counted, and their count is told in one line once the interval has passed,
// by a timer when nothing else comes, and at the end (the destruction, a daemon's stop). Thread-safe.
//
//     VLOG_RATED(m_warnings, "Invalid method", VLogger::Warning, "Invalid method {}", Orrery::quoted(method));
//
// One object may serve many kinds: with an empty `what`, the key is the kind and names the count
// line ("Invalid method: 1,234 more since the last warning").
//
// Whatever the number of keys, a warning tells at most MAX_LINES lines per interval in full or as one
// key's count. Past them its occurrences are only counted, and the interval ends with one line that
// tells how many there were, from how many keys, and names the keys with the most of them, each with
// its exact count in that line: "Client authentication failed: 21,345 more since the last warning,
// from 5,001 keys; most from '127.9.9.9' (200), '127.10.0.7' (9)".

#include "ox_export.h"
#include "ox_log_text.h"

#include <QAnyStringView>
#include <QString>

#include <VLogger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Orrery {

class OX_EXPORT RateWarning
{
public:
    static constexpr std::int64_t DEFAULT_INTERVAL_MS = 10000;
    // Keys counted under their names at once. Past them, the one seen least (the least recently
    // seen of those) leaves with its own count line, or in the interval's count past MAX_LINES:
    // a key that keeps coming stays, however many others come and go.
    static constexpr int MAX_KEYS = 1024;
    // Lines told per interval in full or as one key's count.
    static constexpr int MAX_LINES = 100;
    // Keys named in the interval's count line past MAX_LINES: those with the most in it.
    static constexpr int NAMED_KEYS = 5;
    // Different keys that the interval's count line counts, each exactly; past them it says "more
    // than", and a key that first comes after them is named only with a count known whole.
    static constexpr int COUNTED_KEYS = 8 * MAX_KEYS;

    // `what` names the warning in its count line: "<what> from <key>: 1,234 more since the last
    // warning"; empty, the key alone names it.
    explicit RateWarning(std::string what, std::int64_t interval_ms = DEFAULT_INTERVAL_MS,
                         int level = VLogger::Warning);
    ~RateWarning();
    RateWarning(const RateWarning&) = delete;
    RateWarning& operator=(const RateWarning&) = delete;

    // Whether the caller tells this one now: the first of `key` in an interval, while the interval
    // has lines left. Any other is counted.
    bool warn(QAnyStringView key = {});
    // Tells every count not told yet, now.
    void flush();

    // Every occurrence counted and not told in full, since the start.
    std::int64_t suppressed() const;
    // The hash its tables file `key` under: each warning seeds it from the system's random source.
    std::size_t key_hash(const QString& key) const;

    // The count lines due by now (the timer's work, public for tests).
    void tell_due();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace Orrery

// The line when `warning` lets this one of `key` be told; else it is only counted.
#define VLOG_RATED(warning, key, level, ...)                                                                         \
    do {                                                                                                             \
        if (VLogger::admits(level) && (warning).warn(key))                                                           \
            VLOG((level), __VA_ARGS__);                                                                              \
    } while (0)
