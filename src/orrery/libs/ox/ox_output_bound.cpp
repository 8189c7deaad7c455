#include "ox_output_bound.h"

#include "ox_burst_trim.h"
#include "vconfigfile.h"
#include "vexception.h"

#include <VLogger.h>
#include <fmt/format.h>

#include <QTimer>

#include <algorithm>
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

OutputBound::OutputBound(const Settings& settings, QString clients, qint64 interval_ms)
    : m_max_bytes(settings.max_bytes), m_clients(std::move(clients)), m_interval_ms(interval_ms)
{
}

OutputBound::~OutputBound()
{
    tell_untold();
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
