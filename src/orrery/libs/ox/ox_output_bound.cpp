#include "ox_output_bound.h"

#include "ox_burst_trim.h"
#include "vconfigfile.h"
#include "vexception.h"

#include <VLogger.h>
#include <fmt/format.h>

#include <atomic>

namespace VornPHPX {

namespace {

std::atomic<qint64> g_unsent{0};
Orrery::BurstTrim g_unsent_trim;

} // namespace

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

OutputBound::OutputBound(const Settings& settings) : m_max_bytes(settings.max_bytes) {}

OutputBound::Verdict OutputBound::judge(qint64 unsent, qint64 size, ISession::Delivery delivery)
{
    if (delivery == ISession::Delivery::Reply) {
        // A reply goes out behind whatever waits, up to the bound; at it the reader has stopped
        // reading what it asked for, and nothing but closing it keeps the reply from being lost
        // unseen.
        return unsent < m_max_bytes ? Verdict::Send : Verdict::Close;
    }
    if (unsent + size <= m_max_bytes)
        return Verdict::Send;
    ++m_dropped;
    ++m_untold;
    return Verdict::Drop;
}

void OutputBound::tell(Verdict verdict, qint64 unsent, const QString& client)
{
    if (verdict == Verdict::Close) {
        VLOG(VLogger::Warning, "{} does not read its replies: {} bytes wait for it (the bound is {} MiB); closing it",
             client, unsent, m_max_bytes >> 20);
        return;
    }
    if (verdict != Verdict::Drop)
        return;
    if (!m_last_warning.isValid() || m_last_warning.elapsed() >= WARNING_INTERVAL_MS) {
        VLOG(VLogger::Warning,
             "{} does not read: {} bytes wait for it (the bound is {} MiB); {} notifications dropped since the last "
             "warning",
             client, unsent, m_max_bytes >> 20, m_untold);
        m_last_warning.start();
        m_untold = 0;
    }
}

} // namespace VornPHPX
