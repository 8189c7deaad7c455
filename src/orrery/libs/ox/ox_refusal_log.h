#pragma once
// Refused calls told at their boundary (the JSON-RPC dispatcher, the version-3 node services), once
// per interval for each method and reason, with the count of the others: a caller may repeat a
// refused call as fast as it likes. A handler only states why it refuses; the boundary that
// called it tells it, under the method it called.
//
//     Orrery::RefusalLog::Call call(m_refusals, method);   // the boundary, around the handler
//     VLOG_REFUSED("No monitoring event with ID {}", id);   // a handler, somewhere below it
//
// The line is the reason in full; the count line names the method and the reason in the handler's
// own text, each value of the caller's as "…" ("mon.delete_event: No monitoring event with ID …:
// 1,234 more since the last warning"). A value given as a C string (`const char*`, such as a
// member's name) is the handler's own text and keys with it: "Missing '{}' element" stated with
// "issue_id" and with "event_id" are two reasons. A call carried to another thread (a read thread
// that answers it later) keeps its method there (Carried). A reason stated outside any call is keyed
// by its text alone through the newest live log, and told in full when none lives (a tool, a lone
// unit).

#include "ox_export.h"
#include "ox_rate_warning.h"

#include <QString>

#include <VLogger.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Orrery {

class OX_EXPORT RefusalLog
{
public:
    // A caller's mistake, not a loss: a warning at most.
    static constexpr int LEVEL = VLogger::Warning;
    // The part of a method's name that keys its refusals.
    static constexpr qsizetype MAX_METHOD_CHARS = 96;

    explicit RefusalLog(std::int64_t interval_ms = RateWarning::DEFAULT_INTERVAL_MS);
    // The counts not told yet are told here (the daemon's stop).
    ~RefusalLog();
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // The call in progress on a thread, taken to another thread that goes on with it.
    struct Carried {
        RefusalLog* log = nullptr;
        QString method;
    };

    // One call at its boundary, on the thread that runs its handler: the reasons stated while it
    // lives are told, under its method, when it ends.
    class OX_EXPORT Call
    {
    public:
        Call(RefusalLog& log, QString method);
        // The call carried from another thread, on the thread that goes on with it (none: reasons
        // are told as outside any call). Its log may have gone meanwhile: its reasons then go
        // through the newest live log.
        explicit Call(const Carried& carried);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // The method is none that the boundary serves (a caller may name any): its reasons are
        // keyed by `scope` (its namespace or service) instead.
        void unknown(QString scope) { m_method = std::move(scope); }

    private:
        friend class RefusalLog;
        // More in one call add nothing: the first states the cause.
        static constexpr std::size_t MAX_REASONS = 4;

        RefusalLog* m_log;
        bool m_carried;
        QString m_method;
        Call* m_outer;
        // Each reason's key (the handler's text, the caller's values as "…") and line.
        std::vector<std::pair<QString, std::string>> m_reasons;
    };

    // The call in progress on this thread, for the thread that goes on with it (none outside a call).
    static Carried carried();

    // Tells a refusal of `method` (empty: the boundary's own check, before any method, keyed by
    // `reason` alone) for `reason` (its format or name, without the caller's values), in full as
    // `line` when it is the first of its key in the interval, else counted.
    void tell(const QString& method, std::string_view reason, const std::string& line);

    // States why the call in progress on this thread is refused (see above); `line` is `reason`
    // with its values, each escaped and cut by the caller; the key shows each value as "…".
    static void refused(std::string_view reason, std::string line);
    template <typename... Args> static void refused_with(std::string_view reason, const Args&... args)
    {
        if (!VLogger::admits(LEVEL))
            return;
        std::string line;
        try {
            line = fmt::vformat(reason, fmt::make_format_args(args...));
        } catch (const fmt::format_error&) {
            line = std::string(reason);
        }
        const std::initializer_list<const char*> own{own_text(args)...};
        refused_key(key_of(reason, own.begin(), own.size()), std::move(line));
    }

    // The key of a reason: its text with each value (`{}`) shown as "…", but for the i-th of
    // `own` that is not null, which stands as it is.
    static QString key_of(std::string_view reason, const char* const* own = nullptr, std::size_t own_count = 0);

    // Tells every count not told yet, now.
    void flush() { m_warning.flush(); }
    // The refusals counted and not told in full, since the start.
    std::int64_t suppressed() const { return m_warning.suppressed(); }

private:
    // A C string is the handler's own text; any other value is the caller's.
    static const char* own_text(const char* text) { return text; }
    template <typename T> static const char* own_text(const T&) { return nullptr; }

    static void refused_key(QString key, std::string line);
    void tell_key(const QString& method, const QString& key, const std::string& line);

    RateWarning m_warning;
};

} // namespace Orrery

// States the reason why the call in progress is refused; the boundary tells it (see RefusalLog).
#define VLOG_REFUSED(...) Orrery::RefusalLog::refused_with(__VA_ARGS__)
