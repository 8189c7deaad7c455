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

#include "ox_export.h"
#include "ox_log_text.h"

#include <QAnyStringView>

#include <VLogger.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Orrery {

class OX_EXPORT RateWarning
{
public:
    static constexpr std::int64_t DEFAULT_INTERVAL_MS = 10000;
    // Keys kept at once: past them, the least recently used one leaves with its own count line.
    static constexpr int MAX_KEYS = 1024;

    // `what` names the warning in its count line: "<what> from <key>: 1,234 more since the last
    // warning"; empty, the key alone names it.
    explicit RateWarning(std::string what, std::int64_t interval_ms = DEFAULT_INTERVAL_MS,
                         int level = VLogger::Warning);
    ~RateWarning();
    RateWarning(const RateWarning&) = delete;
    RateWarning& operator=(const RateWarning&) = delete;

    // Whether the caller tells this one now: the first of `key` in an interval. Any other is counted.
    bool warn(QAnyStringView key = {});
    // Tells every count not told yet, now.
    void flush();

    // Every occurrence counted and not told in full, since the start.
    std::int64_t suppressed() const;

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
