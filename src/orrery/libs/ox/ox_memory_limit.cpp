/*
 * A timer samples the process's memory and hands each sample to the judge, whose verdict is
 * carried out in a fixed order: the allocator is asked to trim, a change of level is announced,
 * then holders are let go. What was really let go is reported back to the judge, which needs it
 * for its next verdicts. The registries and the stop flag are plain statics for the main thread,
 * while the level, the refusing flag and the refusal count are atomics that other threads use.
 * These statics outlive a MemoryLimit, so its destructor puts them back.
 */
#include "ox_memory_limit.h"

#include "ox_burst_trim.h"
#include "ox_rate_warning.h"
#include "vconfigfile.h"
#include "vexception.h"

#include <QTimer>

#include <VLogger.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace Orrery {

namespace {

// The registries live on the main thread and are never destroyed, so that an object that outlives
// the library's statics at the exit still finds them.
std::vector<MemoryLimit::Input*>& g_inputs = *new std::vector<MemoryLimit::Input*>;
std::vector<MemoryLimit::Holders*>& g_holders = *new std::vector<MemoryLimit::Holders*>;
bool g_stopped = false;
// Read by the node link's threads.
std::atomic<MemoryLimit::Level> g_level{MemoryLimit::Level::Below};
std::atomic<bool> g_refusing{false};
// Refusals since the soft limit was last passed: zeroed on the way up, told in the message on the
// way back.
std::atomic<qint64> g_refused{0};

qint64 mib(qint64 bytes)
{
    return bytes >> 20;
}

// Steady time, so that a change of the wall clock does not distort the seconds told.
qint64 now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void MemoryLimit::Settings::read(const VornPHPX::ConfigFile& config)
{
    const qint64 soft =
        config.int_value(QStringLiteral("memory_soft_limit"), int(soft_bytes >> 20), MIN_MIB, MAX_MIB);
    const qint64 hard =
        config.int_value(QStringLiteral("memory_hard_limit"), int(hard_bytes >> 20), MIN_MIB, MAX_MIB);
    // Checked before either member is assigned, so a throw leaves the settings as they were. Equal
    // limits are accepted.
    if (hard < soft)
        throw VException(fmt::format("memory_hard_limit ({} MiB) is below memory_soft_limit ({} MiB)", hard, soft));
    soft_bytes = soft << 20;
    hard_bytes = hard << 20;
}

void MemoryLimit::Settings::print(std::ostream& out, const QString& application) const
{
    out << fmt::format("{}.memory_soft_limit={}\n", application, soft_bytes >> 20);
    out << fmt::format("{}.memory_hard_limit={}\n", application, hard_bytes >> 20);
}

// The callback is not called here, even while input is stopped: the owner has to ask stopped() for
// its starting state.
MemoryLimit::Input::Input(std::function<void(bool stop)> stop) : m_stop(std::move(stop)), m_index(g_inputs.size())
{
    g_inputs.push_back(this);
}

MemoryLimit::Input::~Input()
{
    // The last one takes this one's place.
    g_inputs.back()->m_index = m_index;
    // With three inputs, destroying index 0 moves the one at 2 into 0 and shortens the list. The
    // moved one needs its new index first, or its own destructor would later remove another. For
    // the last input both assignments change nothing.
    g_inputs[m_index] = g_inputs.back();
    g_inputs.pop_back();
}

bool MemoryLimit::Input::stopped()
{
    return g_stopped;
}

MemoryLimit::Holders::Holders() : m_index(g_holders.size())
{
    g_holders.push_back(this);
}

MemoryLimit::Holders::~Holders()
{
    g_holders.back()->m_index = m_index;
    g_holders[m_index] = g_holders.back();
    g_holders.pop_back();
}

MemoryLimit::MemoryLimit(const Settings& settings, QObject* parent)
    : QObject(parent),
      m_judge(settings.soft_bytes, settings.hard_bytes),
      m_timer(new QTimer(this)),
      m_warnings(std::make_unique<RateWarning>(std::string(), WARNING_INTERVAL_MS))
{
    m_statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (m_statm < 0 || read_resident(m_statm) < 0) {
        VLOG(VLogger::Warning, "The daemon's memory cannot be read from /proc/self/statm ({}): its memory limits are off",
             m_statm < 0 ? std::strerror(errno) : "unexpected contents");
        // The timer never starts, so the level stays Below and nothing is refused or let go.
        return;
    }
    m_timer->setInterval(READING_MS);
    connect(m_timer, &QTimer::timeout, this, &MemoryLimit::take_reading);
    m_timer->start();
}

MemoryLimit::~MemoryLimit()
{
    if (m_statm >= 0)
        ::close(m_statm);
    // A later MemoryLimit starts with a judge at Below, and cross() takes the level before from
    // g_level: the two have to agree.
    g_refusing.store(false);
    g_level.store(Level::Below);
    if (g_stopped)
        tell_inputs(false);
}

bool MemoryLimit::refuses_new_data()
{
    if (!g_refusing.load(std::memory_order_relaxed))
        return false;
    // Asking counts: a caller should ask once for each message, or the number told later is too
    // high.
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

MemoryLimit::Level MemoryLimit::level()
{
    return g_level.load(std::memory_order_relaxed);
}

qint64 MemoryLimit::read_resident(int statm)
{
    // "size resident shared text lib data dt", in pages; shared holds what is file-backed.
    char text[128];
    // Reading at offset 0 lets one descriptor serve every sample without a seek. One byte is kept
    // for the terminator.
    const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    long long size = 0;
    long long resident = 0;
    long long shared = 0;
    if (std::sscanf(text, "%lld %lld %lld", &size, &resident, &shared) != 3)
        return -1;
    static const long page = ::sysconf(_SC_PAGESIZE);
    // For example, 5000 resident and 1000 shared pages of 4096 bytes give 16384000 bytes. The
    // floor of 0 keeps negative results for failures.
    return std::max<qint64>(0, qint64(resident - shared) * page);
}

void MemoryLimit::take_reading()
{
    const qint64 bytes = read_resident(m_statm);
    // A failed sample is skipped: the level and the judge's state stay as they are.
    if (bytes < 0)
        return;
    // The trims stay empty unless the trimming thread runs, and then the judge waits for no pass.
    // With a soft limit of 2048 MiB the thread is first wanted at 1920 MiB, before the limit is
    // reached.
    MemoryJudge::Reading reading{bytes, {}};
    // The trimming thread is made when it is first needed, if no burst made it before.
    if (BurstTrim::running() || (bytes >= m_judge.resume() && BurstTrim::start()))
        reading.trims = BurstTrim::passes();
    const MemoryJudge::Verdict verdict = m_judge.judge(reading);
    if (verdict.trim)
        BurstTrim::trim();
    // Comes before the letting go, because entering Hard resets m_told_nothing_held, which
    // let_go() tests.
    if (verdict.changed)
        cross(verdict, bytes);
    if (verdict.let_go > 0)
        let_go(verdict.let_go, bytes);
}

void MemoryLimit::cross(const MemoryJudge::Verdict& verdict, qint64 bytes)
{
    const Level before = g_level.load();
    g_level.store(verdict.level);
    const bool stop = verdict.level != Level::Below;
    g_refusing.store(stop);
    // One sample can jump from Below to Hard, which logs both crossings; a fall from Hard to Below
    // likewise logs both ways back.
    if (before == Level::Below) {
        m_soft_since_ms = now_ms();
        g_refused.store(0);
        m_soft_told = m_warnings->warn("Crossings of the soft memory limit");
        VLOG(m_soft_told ? VLogger::Warning : VLogger::Info,
             "The daemon holds {} MiB, past its soft memory limit of {} MiB (memory_soft_limit): TCP and WebSocket "
             "clients are not read and new node data is refused until it holds less than {} MiB",
             mib(bytes), mib(m_judge.soft()), mib(m_judge.resume()));
    }
    if (verdict.level == Level::Hard) {
        m_told_nothing_held = false;
        VLOG(m_warnings->warn("Crossings of the hard memory limit") ? VLogger::Warning : VLogger::Info,
             "The daemon holds {} MiB, past its hard memory limit of {} MiB (memory_hard_limit): the largest holders "
             "of memory are let go until it holds less",
             mib(bytes), mib(m_judge.hard()));
    } else if (before == Level::Hard) {
        VLOG(VLogger::Info, "The daemon holds {} MiB, back under its hard memory limit of {} MiB", mib(bytes),
             mib(m_judge.hard()));
    }
    if (verdict.level == Level::Below) {
        VLOG(m_soft_told ? VLogger::Notice : VLogger::Info,
             "The daemon holds {} MiB, back under its soft memory limit of {} MiB: TCP and WebSocket clients are read "
             "and node data is taken again ({} node messages refused in {} s)",
             mib(bytes), mib(m_judge.soft()), g_refused.load(), (now_ms() - m_soft_since_ms) / 1000);
    }
    // Moves between Soft and Hard leave the inputs stopped, so they are not told again.
    if ((before == Level::Below) != (verdict.level == Level::Below))
        tell_inputs(stop);
    // A holder that goes in its callback takes the last one's place: the walk goes from the end.
    for (size_t i = g_holders.size(); i-- > 0;)
        if (i < g_holders.size())
            g_holders[i]->level_changed(verdict.level);
}

void MemoryLimit::let_go(qint64 bytes, qint64 reading)
{
    const std::string why = fmt::format("the daemon holds {} MiB, past its hard memory limit of {} MiB",
                                        mib(reading), mib(m_judge.hard()));
    qint64 gone = 0;
    // Whole holders go, so the sum can overshoot: for 100 bytes wanted and tallies of 60 and 50,
    // both go and 110 is reported. Every round asks all holders anew, since letting one go changes
    // the tallies and may change the registry.
    for (int count = 0; gone < bytes && count < MAX_LET_GO; ++count) {
        Holders* largest = nullptr;
        qint64 most = 0;
        for (Holders* holders : g_holders)
            if (const qint64 held = holders->largest(); held > most) {
                most = held;
                largest = holders;
            }
        if (!largest)
            break;
        const qint64 held = largest->let_go_largest(why);
        // A holder that frees nothing would be chosen again in every round, so the loop ends.
        if (held <= 0)
            break;
        gone += held;
    }
    // Reports the sum of the tallies, not the amount asked for, so that the judge counts what is
    // really on its way out.
    m_judge.let_go(gone);
    // Told once for each stay past the hard limit, not at every sample.
    if (gone == 0 && !m_told_nothing_held) {
        m_told_nothing_held = true;
        VLOG(VLogger::Warning,
             "The daemon holds {} MiB, past its hard memory limit of {} MiB, and no holder holds anything by its "
             "tally: nothing is let go",
             mib(reading), mib(m_judge.hard()));
    }
}

void MemoryLimit::tell_inputs(bool stop)
{
    // Set before the callbacks run, so that a callback asking stopped() gets the new state.
    g_stopped = stop;
    // Walks by index because a callback may register another input, which can reallocate the
    // vector; the new one is then told too.
    for (size_t i = 0; i < g_inputs.size(); ++i)
        g_inputs[i]->m_stop(stop);
}

} // namespace Orrery
